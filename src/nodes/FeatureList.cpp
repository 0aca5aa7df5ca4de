/*
 * Parses a feature list read from the device into entries indexed by their names, and writes the
 * same form back. The list is a little-endian word stream: a three-word header (two magic words
 * and the list length in bytes), then variable-length records. The constructor turns bytes into
 * words and hands them to parseRange, which walks the records through parseEntry until the list
 * end. Lookups go through the name index; optionWord reads the raw body of the DEV_SFC record, and
 * the family subclasses feed it to the option-bit tables.
 */
#include "nodes/FeatureList.h"

#include <algorithm>
#include <cstddef>

#include "foundation/ByteOrder.h"
#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "nodes/DeviceTexts.h"

namespace talvo {

namespace {

constexpr std::size_t kHeaderWords = 3;
constexpr std::size_t kRecordHeadWords = 4;
constexpr std::size_t kNameBytes = 8;

// The two magic words are read as little-endian from the four-character literals, so they compare
// directly with words loaded the same way.
const uint32_t kMagic0 = loadLE<uint32_t>("FEAT");
const uint32_t kMagic1 = loadLE<uint32_t>("URE ");

bool isTrailingSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The eight name bytes are taken low byte first from each of the two words; only trailing
// whitespace is trimmed, so NUL padding stays in the name.
std::string nameOf(const uint32_t* nameWords) {
    std::string name(kNameBytes, '\0');
    for (std::size_t i = 0; i < kNameBytes; ++i) {
        name[i] = static_cast<char>((nameWords[i / 4] >> (8 * (i % 4))) & 0xFF);
    }
    while (!name.empty() && isTrailingSpace(name.back()))
        name.pop_back();
    return name;
}

}  // namespace

FeatureList::FeatureList(const uint8_t* data, uint64_t length) {
    if (length % 4 != 0)
        QV_THROW(QVIOInternalException("Illegal length of feature list."));
    std::vector<uint32_t> words(length / 4);
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = loadLE<uint32_t>(data + 4 * i);
    parseRange(words.data(), words.data() + words.size());
}

void FeatureList::parseRange(const uint32_t* first, const uint32_t* last) {
    const std::size_t available = static_cast<std::size_t>(last - first);
    if (available < kHeaderWords) {
        QV_THROW(QVIOInternalException("Illegal length of feature list header."));
    }
    // Data without the magic leaves the list empty and logs nothing.
    if (first[0] != kMagic0 || first[1] != kMagic1)
        return;

    // L counts the header, so the list ends L/4 words from its first word; words beyond it
    // (a read of a fixed size brings trailing words) are not part of the list. Data that ends
    // before L says (a discovery answer carries only the head of a long list) is parsed as far
    // as it goes.
    const uint64_t listWords = std::max<uint64_t>(first[2] / 4, kHeaderWords);
    if (listWords > available) {
        QV_LOG(warning) << "Feature list data ends after " << 4 * available
                        << " bytes, before the length of " << first[2]
                        << " bytes its header gives; parsed the records present.";
    }
    const uint32_t* end = first + std::min<uint64_t>(listWords, available);
    const uint32_t* cursor = first + kHeaderWords;
    // Each parseEntry either advances past one whole record or returns end, so the loop always
    // stops. An entry is kept and indexed even when its record was cut short; a fresh one is
    // indexed under an empty name, and a repeated name points the index at the later entry.
    while (cursor != end) {
        entries.emplace_back();
        const uint64_t position = entries.size() - 1;
        cursor = parseEntry(entries.back(), cursor, end);
        index[entries.back().name] = position;
    }
}

const uint32_t* FeatureList::parseEntry(FeatureEntry& entry, const uint32_t* first,
                                        const uint32_t* end) {
    const std::size_t w = static_cast<std::size_t>(end - first);
    if (w < kRecordHeadWords) {
        // Too few words for a record head: the entry stays fresh.
        QV_LOG(warning) << "Feature list ends inside a record head; the rest is ignored.";
        return end;
    }
    entry.lowField = first[0] & 0xFFFF;
    entry.version = first[0] >> 16;
    const uint32_t length = first[1];
    if (length % 4 != 0) {
        QV_LOG(error) << "Must be a integer count of double words.";
        return end;
    }
    // Shorter than its own head: the body would be negative and the walk would not advance.
    if (length < 4 * kRecordHeadWords) {
        QV_LOG(error) << "Feature list record length " << length
                      << " is shorter than its head; the rest is ignored.";
        return end;
    }
    const std::size_t n = length / 4;
    entry.name = nameOf(first + 2);
    if (n > w) {
        QV_LOG(warning) << "Feature list record '" << entry.name
                        << "' runs past the end of the data; its body is ignored.";
        return end;
    }
    const uint32_t* body = first + kRecordHeadWords;
    const std::size_t m = n - kRecordHeadWords;
    // A body that splits into four-word groups becomes payloads, and anything else is kept as raw
    // words. For example, a length of 32 bytes is 8 words, a body of 4 and one payload, while 28
    // bytes leaves 3 raw words; an empty body yields neither.
    if (m % 4 == 0) {
        entry.payloads.reserve(m / 4);
        for (std::size_t i = 0; i < m; i += 4) {
            entry.payloads.push_back(Payload{body[i], body[i + 1], body[i + 2], body[i + 3]});
        }
    } else {
        entry.words.assign(body, body + m);
    }
    return first + n;
}

const FeatureEntry& FeatureList::getFeature(const std::string& name) const {
    auto it = index.find(name);
    if (it == index.end()) {
        QV_LOG(warning) << "Feature '" << name
                        << "' not found. This usually indicates outdated device firmware.";
        // Callers get defaultEntry instead of an exception, so a missing feature reads as whatever
        // that entry holds.
        return defaultEntry;
    }
    return entries[it->second];
}

const Payload& FeatureList::getPayload(const std::string& name) const {
    auto it = index.find(name);
    if (it == index.end()) {
        QV_THROW(QVIOInternalException("Feature '" + name + "' not available."));
    }
    const FeatureEntry& entry = entries[it->second];
    if (entry.payloads.empty()) {
        QV_THROW(QVIOInternalException("Feature '" + name + "' has no base address."));
    }
    return entry.payloads.front();
}

uint64_t FeatureList::optionWord() const {
    const std::vector<uint32_t>& words = getFeature("DEV_SFC").words;
    // DEV_SFC is read from raw words only: a body of four words would have been parsed into
    // payloads, leaving words empty and the result 0. Two words form the value with the second
    // word high.
    if (words.size() == 1)
        return words[0];
    if (words.size() == 2)
        return static_cast<uint64_t>(words[1]) << 32 | words[0];
    return 0;
}

void FeatureList::serialize(std::vector<uint32_t>& out) const {
    // The total is counted first because the header length, in bytes and including the header,
    // must come before the records; it matches the length parseRange reads.
    uint64_t words = kHeaderWords;
    for (const FeatureEntry& entry : entries) {
        words += kRecordHeadWords + 4 * entry.payloads.size() + entry.words.size();
    }
    out.push_back(kMagic0);
    out.push_back(kMagic1);
    out.push_back(static_cast<uint32_t>(4 * words));
    for (const FeatureEntry& entry : entries)
        serializeEntry(entry, out);
}

void FeatureList::serializeEntry(const FeatureEntry& entry, std::vector<uint32_t>& out) {
    const uint64_t words = kRecordHeadWords + 4 * entry.payloads.size() + entry.words.size();
    out.push_back(static_cast<uint32_t>(entry.lowField & 0xFFFF) |
                  static_cast<uint32_t>(entry.version & 0xFFFF) << 16);
    out.push_back(static_cast<uint32_t>(4 * words));
    serializeName(out, entry.name);
    for (const Payload& payload : entry.payloads) {
        out.push_back(payload.baseAddress);
        out.push_back(payload.reserved);
        out.push_back(payload.stride);
        out.push_back(payload.count);
    }
    out.insert(out.end(), entry.words.begin(), entry.words.end());
}

void FeatureList::serializeName(std::vector<uint32_t>& out, const std::string& name) {
    // A longer name cannot be written back so that it parses to the same entry.
    if (name.size() > kNameBytes) {
        QV_THROW(QVIOInternalException("Feature name longer than 8 characters: " + name));
    }
    std::string field = name;
    // Padding with spaces, which nameOf trims, lets a short name parse back unchanged.
    field.resize(kNameBytes, ' ');
    out.push_back(loadLE<uint32_t>(field.data()));
    out.push_back(loadLE<uint32_t>(field.data() + 4));
}

bool FeatureListVorn::hasOption(uint32_t option) const {
    // Each call looks DEV_SFC up again, so a list without it logs a warning every time.
    return hasOptionBitVorn(option, optionWord());
}

bool FeatureListPell::hasOption(uint32_t option) const {
    return hasOptionBitPell(option, optionWord());
}

}  // namespace talvo
