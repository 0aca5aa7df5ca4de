#pragma once
// Text node values. StringDeviceAll is the base of the texts that the device sends as words
// (IPv4 and MAC addresses, option sets) or that name another node (sweep); each subclass knows
// how many device words one value takes, how to read them and how to write the text back.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace talvo {

struct GlobalState;

class StringDeviceAll {
  public:
    StringDeviceAll() = default;
    explicit StringDeviceAll(std::string text) : value(std::move(text)) {}
    StringDeviceAll(uint64_t ts, std::string text) : timestamp(ts), value(std::move(text)) {}
    StringDeviceAll(const StringDeviceAll&) = default;
    StringDeviceAll(StringDeviceAll&&) noexcept = default;
    StringDeviceAll& operator=(const StringDeviceAll&) = default;
    StringDeviceAll& operator=(StringDeviceAll&&) noexcept = default;
    virtual ~StringDeviceAll();

    // Appends the device bytes of the value; a plain text has none.
    virtual void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
    // Sets the text from wordCount() device words; a plain text takes none.
    virtual void parseWords(const uint32_t* words);
    // Device words of one value.
    virtual uint32_t wordCount() const;

    uint64_t timestamp = 0;
    std::string value;
};

class Ip4DeviceAll : public StringDeviceAll {
  public:
    using StringDeviceAll::StringDeviceAll;
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const override;
    void parseWords(const uint32_t* words) override;
    uint32_t wordCount() const override { return 1; }
};

class MacDeviceAll : public StringDeviceAll {
  public:
    using StringDeviceAll::StringDeviceAll;
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const override;
    void parseWords(const uint32_t* words) override;
    uint32_t wordCount() const override { return 2; }
};

// Installed options of a Vorn instrument, one option code and a line feed per set bit.
class OptionDeviceVorn : public StringDeviceAll {
  public:
    using StringDeviceAll::StringDeviceAll;
    static OptionDeviceVorn fromOptionBits(uint64_t bits);
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const override;
    void parseWords(const uint32_t* words) override;
    uint32_t wordCount() const override { return 2; }
};

// Installed options of a Pell instrument.
class OptionDevicePellon : public StringDeviceAll {
  public:
    using StringDeviceAll::StringDeviceAll;
    static OptionDevicePellon fromOptionBits(uint64_t bits);
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const override;
    void parseWords(const uint32_t* words) override;
    uint32_t wordCount() const override { return 2; }
};

// Path of another node of the same device (written to the device as its address and type).
class SweepNodeDeviceAll : public StringDeviceAll {
  public:
    using StringDeviceAll::StringDeviceAll;
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const override;
    void parseWords(const uint32_t* words) override {}
    uint32_t wordCount() const override { return 2; }
};

// "%u.%u.%u.%u" with the least significant byte first: 0x0100A8C0 reads 192.168.0.1.
std::string ipv4WordText(uint32_t word);
// Six "%02X" groups joined by ":", least significant byte of word0 | word1 << 32 first;
// the two top bytes are not shown.
std::string macWordsText(uint32_t word0, uint32_t word1);
// b2 "." b1, and "." followed by the letter b0 + 64 when b0 is not 0: 0x00050201 reads 5.2.A.
std::string boardVersionText(uint32_t word);

}  // namespace talvo
