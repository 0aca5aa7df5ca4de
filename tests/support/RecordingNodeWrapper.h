#pragma once
// A NodeWrapper that records every call as text, for checking what a module writes.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "nodes/NodeWrapper.h"

namespace talvo::test {

class RecordingNodeWrapper : public NodeWrapper {
  public:
    void setDouble(double value) override { record("double", value); }
    void setInteger(int64_t value) override { record("integer", value); }
    void setString(const std::string& text) override { record("string", text); }
    void setVector(const std::vector<uint8_t>& block) override {
        vectors.push_back(block);
        record("vector", block.size());
    }
    void requestValue() override { calls.push_back("request"); }

    std::vector<std::string> calls;  // "double 0.5", "integer 1", "string text", ...
    std::vector<std::vector<uint8_t>> vectors;

  private:
    template <typename T>
    void record(const char* kind, const T& value) {
        std::ostringstream text;
        text << kind << ' ' << value;
        calls.push_back(text.str());
    }
};

}  // namespace talvo::test
