#pragma once
// The feature list: how an instrument describes itself (register blocks, revisions, serial,
// installed options). The one definition of its byte format, parser and writer.
//
// Little-endian 32-bit words. List header, 12 bytes:
//
//   offset  width  field
//   0       8      magic "FEATURE " (the eighth character is a blank)
//   8       u32    L: length of the whole list in bytes, these 12 header bytes included
//
// Records follow back to back from offset 12 up to offset L:
//
//   offset  width  field
//   0       u16    lowField   kept and written back, not interpreted
//   2       u16    version    version of the block (for example of the scope block)
//   4       u32    length     record length in bytes, its 16-byte head included; multiple of 4
//   8       8      name       ASCII, blank padded on the right
//   16      length - 16       body: m = length/4 - 4 words; m a multiple of 4: m/4 payload
//                             entries {baseAddress, reserved, stride, count}, else m raw words
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace talvo {

// One register-block locator of a feature record.
struct Payload {
    uint32_t baseAddress = 0;  // address of instance 0
    uint32_t reserved = 0;
    uint32_t stride = 0;  // address distance between instances
    uint32_t count = 0;   // number of instances
};

// One parsed record.
struct FeatureEntry {
    std::string name;  // trailing white space removed; NUL bytes kept
    uint64_t version = 0;
    uint64_t lowField = ~uint64_t{0};
    std::vector<Payload> payloads;  // body read as payloads
    std::vector<uint32_t> words;    // body read as raw words
};

// A parsed feature list; built once, then only read (shared without locks).
class FeatureList {
  public:
    FeatureList() = default;
    // Parses `length` bytes. Throws QVIOInternalException for a length that is not a multiple
    // of 4 and for fewer than 3 words (see parseRange).
    FeatureList(const uint8_t* data, uint64_t length);
    FeatureList(const FeatureList&) = default;
    FeatureList& operator=(const FeatureList&) = default;
    // Declared so that a list moves (its entries and index change hands) instead of copying.
    FeatureList(FeatureList&&) = default;
    FeatureList& operator=(FeatureList&&) = default;
    virtual ~FeatureList() = default;

    // Whether option number `option` is installed, by the family's option-bit table applied to
    // the option word of the "DEV_SFC" record.
    virtual bool hasOption(uint32_t option) const = 0;

    // Parses words [first, last), up to the end the header gives or the end of the data,
    // whichever comes first. Fewer than 3 words throw QVIOInternalException; a wrong magic
    // leaves the list empty. Where the data ends early (a list cut short, a record running past
    // the end, a partial record head) the entries read so far are kept and a warning is logged;
    // a record length that is not a multiple of 4 or below 16 bytes is logged and ends the
    // walk. Nothing is read outside the range.
    void parseRange(const uint32_t* first, const uint32_t* last);
    // Reads one record of [first, end) into `entry`; returns where the next record starts.
    const uint32_t* parseEntry(FeatureEntry& entry, const uint32_t* first, const uint32_t* end);

    // The entry of that name (the later one of two with the same name); for an unknown name a
    // warning is logged and the default entry is returned.
    const FeatureEntry& getFeature(const std::string& name) const;
    // The first payload of the named entry; throws QVIOInternalException when the name is
    // unknown or the entry has no payload.
    const Payload& getPayload(const std::string& name) const;

    // The 64-bit installed-option word of the "DEV_SFC" record: one raw word is the whole value,
    // two are the low and the high half, anything else gives 0.
    uint64_t optionWord() const;

    // Appends the list in the byte format above.
    void serialize(std::vector<uint32_t>& out) const;
    static void serializeEntry(const FeatureEntry& entry, std::vector<uint32_t>& out);
    // Throws QVIOInternalException for a name longer than 8 characters.
    static void serializeName(std::vector<uint32_t>& out, const std::string& name);

    FeatureEntry defaultEntry;              // returned by getFeature for unknown names
    std::vector<FeatureEntry> entries;      // in list order
    std::map<std::string, uint64_t> index;  // name -> position in entries
};

// Feature list of a Vorn instrument (Selvane platform, network discovery).
class FeatureListVorn : public FeatureList {
  public:
    FeatureListVorn() = default;
    FeatureListVorn(const uint8_t* data, uint64_t length) : FeatureList(data, length) {}
    bool hasOption(uint32_t option) const override;
};

// Feature list of a Pell instrument (Drumel platform, PCIe device list).
class FeatureListPell : public FeatureList {
  public:
    FeatureListPell() = default;
    FeatureListPell(const uint8_t* data, uint64_t length) : FeatureList(data, length) {}
    bool hasOption(uint32_t option) const override;
};

}  // namespace talvo
