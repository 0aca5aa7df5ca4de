#pragma once
// Fills placeholders in node paths: with device set to dev8 and channel to 2,
// "/$device$/IMPS/$channel$/ENABLE" expands to "/dev8/IMPS/2/ENABLE". A placeholder is a dollar
// sign, at least one character (as few as possible) and a dollar sign; unknown placeholders stay.
// A template is used by one thread; the compiled pattern is shared by all.
#include <cstdint>
#include <map>
#include <string>

namespace talvo {

class NodePathTemplate {
  public:
    NodePathTemplate() = default;
    NodePathTemplate(const std::string& name, const std::string& value);

    // Stores value under "$" + name + "$" (the name is not checked), replacing an earlier one.
    void setParameter(const std::string& name, const std::string& value);
    // Numbers are stored as their decimal text.
    void setParameter(const std::string& name, uint32_t value);
    void setParameter(const std::string& name, int32_t value);
    void setParameter(const std::string& name, uint64_t value);

    // The path with every known placeholder replaced; values are not scanned again.
    std::string expand(const std::string& path) const;

    const std::map<std::string, std::string>& parameters() const { return parameters_; }

  private:
    std::map<std::string, std::string> parameters_;  // "$name$" -> value
};

}  // namespace talvo
