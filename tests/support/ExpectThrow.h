#pragma once
// Checks that an action throws a given exception type whose what() is exactly a given text.
#include <functional>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace talvo::test
