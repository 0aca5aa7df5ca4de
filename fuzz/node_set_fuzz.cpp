// link: talvo_nodes
// Client sets into every node value type: byte 0 picks the type, bytes 1-8 are the double of a
// numeric set, the rest is the text of a text set. Any double and any text must give a defined
// value (no undefined conversion), and every node operation that follows must hold up.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "nodes/Node.h"

namespace {

template <class T>
void exercise(double number, const std::string& text) {
    talvo::Node<T> node("/dev1/FUZZ", 0x10, 0, 0, 0);
    node.setDouble(number, 1);
    (void)node.getDouble();
    try {
        node.setString(text, 2);
    } catch (const boost::bad_lexical_cast&) {
        // The scaling types refuse texts that are not numbers.
    }
    (void)node.getDouble();
    auto copy = node.cloneShared();
    node.moveDataTo(*copy);
    copy->assignFrom(node);
    auto detached = copy->detachValue();
    (void)detached->hasValue();
}

template <std::size_t... I>
void dispatch(std::size_t type, double number, const std::string& text, std::index_sequence<I...>) {
    ((type == I ? exercise<std::tuple_element_t<I, talvo::AllValueTypes>>(number, text) : void()),
     ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) {
        return 0;
    }
    constexpr std::size_t kTypes = std::tuple_size<talvo::AllValueTypes>::value;
    double number;
    std::memcpy(&number, data + 1, sizeof number);
    const std::string text(reinterpret_cast<const char*>(data + 9), size - 9);
    dispatch(data[0] % kTypes, number, text, std::make_index_sequence<kTypes>{});
    return 0;
}
