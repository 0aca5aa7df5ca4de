#pragma once
// Checks that an action throws a given exception type whose what() is exactly a given text.
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/throw_exception.hpp>

namespace talvo::test {

template <typename Exception>
void expectThrowText(const std::function<void()>& action, const std::string& text) {
    try {
        action();
        ADD_FAILURE() << "expected an exception with \"" << text << "\"";
    } catch (const Exception& e) {
        EXPECT_EQ(text, e.what());
    }
}

// The same for the exception as a worker thread hands it to its parent (through
// boost::current_exception): it keeps its type and text only when it was thrown with its site.
template <typename Exception>
void expectCarriedText(const std::function<void()>& action, const std::string& text) {
    boost::exception_ptr carried;
    try {
        action();
    } catch (...) {
        carried = boost::current_exception();
    }
    ASSERT_TRUE(carried) << "expected an exception with \"" << text << "\"";
    try {
        boost::rethrow_exception(carried);
    } catch (const Exception& e) {
        EXPECT_EQ(text, e.what());
        EXPECT_NE(nullptr, boost::get_error_info<boost::throw_file>(e));
    } catch (...) {
        ADD_FAILURE() << "carried as " << boost::current_exception_diagnostic_information();
    }
}

}  // namespace talvo::test
