#pragma once
// A NodeWrapper that records every call as text, for checking what a module writes. With a
// journal, every call is also appended there as "<path> <call>", so that the order of writes
// across several wrappers shows.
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
    void requestValue() override { note("request"); }

    std::vector<std::string> calls;  // "double 0.5", "integer 1", "string text", ...
    std::vector<std::vector<uint8_t>> vectors;
    std::string path;
    std::vector<std::string>* journal = nullptr;

  private:
    template <typename T>
    void record(const char* kind, const T& value) {
        std::ostringstream text;
        text << kind << ' ' << value;
        note(text.str());
    }
    void note(const std::string& call) {
        calls.push_back(call);
        if (journal != nullptr)
            journal->push_back(path + ' ' + call);
    }
};

}  // namespace talvo::test
