/*
 * Builds and parses a simulated instrument wire format, with every multi-byte field written low
 * byte first. A package is a sync word and a header whose first word packs a 24-bit length in
 * words with four flag bits and four version bits, then blocks, each a 12-byte header and a
 * payload of whole words. simEncodePackage writes packages, and SimStreamDecoder buffers fed bytes
 * and hands back one package per next() call. Bad lengths come back as a package carrying a fault
 * text rather than as an exception. The remaining helpers build request blocks, demodulator
 * records and feature lists as byte vectors.
 */
#include "support/SimWire.h"

#include <algorithm>
#include <stdexcept>

namespace talvo::test {

namespace {

// Sync 4, header word 4, timestamp 8, counter 2, orthogonal 2: 20 bytes in all.
constexpr std::size_t kHeaderBytes = 20;  // sync word and package header
// Block id 2, flags 2, length word 4, address word 4.
constexpr std::size_t kBlockHeaderBytes = 12;
constexpr uint8_t kSyncBytes[4] = {0x47, 0x5A, 0x00, 0x00};

}  // namespace

// Wider writers and readers are built from two halves, low half first, so each value stays
// little-endian throughout.
void simPut16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void simPut32(std::vector<uint8_t>& out, uint32_t v) {
    simPut16(out, static_cast<uint16_t>(v));
    simPut16(out, static_cast<uint16_t>(v >> 16));
}

void simPut64(std::vector<uint8_t>& out, uint64_t v) {
    simPut32(out, static_cast<uint32_t>(v));
    simPut32(out, static_cast<uint32_t>(v >> 32));
}

// Overwrites bytes in place at p; the caller must own the room.
void simSet16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void simSet32(uint8_t* p, uint32_t v) {
    simSet16(p, static_cast<uint16_t>(v));
    simSet16(p + 2, static_cast<uint16_t>(v >> 16));
}

void simSet64(uint8_t* p, uint64_t v) {
    simSet32(p, static_cast<uint32_t>(v));
    simSet32(p + 4, static_cast<uint32_t>(v >> 32));
}

uint16_t simGet16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t simGet32(const uint8_t* p) {
    return static_cast<uint32_t>(simGet16(p)) | (static_cast<uint32_t>(simGet16(p + 2)) << 16);
}

uint64_t simGet64(const uint8_t* p) {
    return static_cast<uint64_t>(simGet32(p)) | (static_cast<uint64_t>(simGet32(p + 4)) << 32);
}

// The length field counts words after the 20-byte header: three per block header plus the payload
// words. One block with an 8-byte payload gives 3 + 2 = 5 words, 40 bytes on the wire. A block's
// lengthWord is written as given, so a read request can name a count with no payload behind it.
std::vector<uint8_t> simEncodePackage(const SimHeader& header,
                                      const std::vector<SimBlock>& blocks) {
    uint64_t words = 0;
    for (const SimBlock& b : blocks) {
        // The length field counts words, so a byte remainder could not be expressed.
        if (b.payload.size() % 4 != 0) {
            throw std::invalid_argument("block payload is not a whole number of words");
        }
        words += 3 + b.payload.size() / 4;
    }
    // Only 24 bits hold the length; the top eight carry flags and version, each masked to four
    // bits.
    if (words > 0xFFFFFF) {
        throw std::invalid_argument("package too long for its length field");
    }
    std::vector<uint8_t> out;
    out.reserve(kHeaderBytes + 4 * words);
    simPut32(out, kSimSyncWord);
    simPut32(out, static_cast<uint32_t>(words) | (static_cast<uint32_t>(header.flags & 0xF) << 24) |
                      (static_cast<uint32_t>(header.version & 0xF) << 28));
    simPut64(out, header.timeStamp);
    simPut16(out, header.counter);
    simPut16(out, header.orthogonal);
    for (const SimBlock& b : blocks) {
        simPut16(out, b.id);
        simPut16(out, b.flags);
        simPut32(out, b.lengthWord);
        simPut32(out, b.addressWord);
        out.insert(out.end(), b.payload.begin(), b.payload.end());
    }
    return out;
}

// The low two bits of the address word carry the mode, as in simWriteRequest; here both are set.
// lengthWord is the requested count and the payload stays empty.
SimBlock simReadRequest(uint16_t id, uint32_t address, uint32_t count, uint16_t flags) {
    SimBlock b;
    b.id = id;
    b.flags = flags;
    b.lengthWord = count;
    b.addressWord = address | 3u;
    return b;
}

SimBlock simWriteRequest(uint16_t id, uint32_t address, std::vector<uint8_t> data, uint16_t flags,
                         uint32_t mode) {
    SimBlock b;
    b.id = id;
    b.flags = flags;
    // Truncates a non-word tail, which simEncodePackage rejects later anyway.
    b.lengthWord = static_cast<uint32_t>(data.size() / 4);
    b.addressWord = address | (mode & 3u);
    b.payload = std::move(data);
    return b;
}

SimBlock simDataBlock(uint16_t id, uint16_t flags, uint32_t addressWord,
                      std::vector<uint8_t> payload) {
    SimBlock b;
    b.id = id;
    b.flags = flags;
    b.lengthWord = static_cast<uint32_t>(payload.size() / 4);
    b.addressWord = addressWord;
    b.payload = std::move(payload);
    return b;
}

std::vector<uint8_t> simWords(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> out;
    out.reserve(words.size() * 4);
    for (uint32_t w : words) {
        simPut32(out, w);
    }
    return out;
}

// One write block with id 0 putting the port as a single word into kSimUdpPortRegister, under a
// default header.
std::vector<uint8_t> simUdpPortMessage(uint16_t port) {
    return simEncodePackage(SimHeader{},
                            {simWriteRequest(0, kSimUdpPortRegister, simWords({port}), 0)});
}

// One block reading 50 words at address word 1, with no payload.
std::vector<uint8_t> simDiscoveryRequest() {
    SimBlock read;
    read.lengthWord = 50;
    read.addressWord = 1;
    return simEncodePackage(SimHeader{}, {read});
}

void SimStreamDecoder::feed(const uint8_t* data, std::size_t size) {
    // Drop what has been consumed before growing the store, so it stays bounded by one package.
    if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
        // Erasing only once the consumed part is at least half the store keeps the bytes moved
        // proportional to those consumed. With 100 bytes and pos_ 60 the first 60 go; with pos_ 40
        // nothing moves.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + size);
}

// Also zeroes the count of skipped bytes.
void SimStreamDecoder::reset() {
    buffer_.clear();
    pos_ = 0;
    skipped_ = 0;
}

std::optional<SimPackage> SimStreamDecoder::next() {
    for (;;) {
        const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(pos_);
        const auto sync =
            std::search(begin, buffer_.end(), std::begin(kSyncBytes), std::end(kSyncBytes));
        // Keep up to three bytes that may start a sync word cut by the end of the data.
        const std::size_t syncAt = static_cast<std::size_t>(sync - buffer_.begin());
        // With 10 unread bytes and no sync, 7 are counted as skipped and pos_ stops 3 bytes before
        // the end.
        if (sync == buffer_.end()) {
            const std::size_t keep = std::min<std::size_t>(3, buffer_.size() - pos_);
            skipped_ += buffer_.size() - pos_ - keep;
            pos_ = buffer_.size() - keep;
            return std::nullopt;
        }
        // Bytes ahead of the sync word are noise, counted in skipped_.
        skipped_ += syncAt - pos_;
        pos_ = syncAt;
        // pos_ stays on the sync word, so the next call scans from it once more bytes arrive.
        if (buffer_.size() - pos_ < kHeaderBytes) {
            return std::nullopt;
        }
        const uint8_t* p = buffer_.data() + pos_;
        SimPackage package;
        const uint32_t headerWord = simGet32(p + 4);
        package.header.length = headerWord & 0xFFFFFF;
        package.header.flags = static_cast<uint8_t>((headerWord >> 24) & 0xF);
        package.header.version = static_cast<uint8_t>(headerWord >> 28);
        package.header.timeStamp = simGet64(p + 8);
        package.header.counter = simGet16(p + 16);
        package.header.orthogonal = simGet16(p + 18);
        // The fault package is returned rather than thrown, so the caller sees every bad header
        // and the decoder can resync.
        if (package.header.length == 0 || package.header.length > kSimMaxPackageWords) {
            package.fault = "package length " + std::to_string(package.header.length) +
                            " outside 1 to 65536 words";
            pos_ += 1;  // search again after this sync word
            return package;
        }
        // A length of 5 words gives 20 + 20 = 40 bytes.
        const std::size_t total =
            kHeaderBytes + 4 * static_cast<std::size_t>(package.header.length);
        // Not all of the package has arrived; pos_ still points at its sync word.
        if (buffer_.size() - pos_ < total) {
            return std::nullopt;
        }
        std::size_t offset = kHeaderBytes;
        while (offset < total) {
            // Fewer than 12 bytes left cannot hold a block header. The blocks parsed so far are
            // kept and the package is still consumed whole below.
            if (total - offset < kBlockHeaderBytes) {
                package.fault = "block header beyond the package end";
                break;
            }
            SimBlock block;
            block.id = simGet16(p + offset);
            block.flags = simGet16(p + offset + 2);
            block.lengthWord = simGet32(p + offset + 4);
            block.addressWord = simGet32(p + offset + 8);
            offset += kBlockHeaderBytes;
            // From the instrument every block has a payload; toward it, read requests carry only a
            // count, as simReadRequest builds them.
            const bool hasPayload = direction_ == SimDirection::FromInstrument || !block.isRead();
            // Computed in 64 bits because four times a 32-bit lengthWord can overflow 32 bits.
            const uint64_t payloadBytes = hasPayload ? 4ull * block.lengthWord : 0;
            if (payloadBytes > total - offset) {
                package.fault = "block payload beyond the package end";
                break;
            }
            block.payload.assign(p + offset, p + offset + payloadBytes);
            offset += payloadBytes;
            package.blocks.push_back(std::move(block));
        }
        // The whole declared length is consumed even after a block fault, so decoding resumes at
        // the next package.
        pos_ += total;
        return package;
    }
}

// Stops at the first nullopt: a trailing partial package is dropped and skipped bytes are not
// reported.
std::vector<SimPackage> simDecodePackages(const std::vector<uint8_t>& bytes,
                                          SimDirection direction) {
    SimStreamDecoder decoder(direction);
    decoder.feed(bytes.data(), bytes.size());
    std::vector<SimPackage> packages;
    while (auto package = decoder.next()) {
        packages.push_back(std::move(*package));
    }
    return packages;
}

// X keeps its upper bits with the factor's low ten bits below them, Y's low ten bits are cleared,
// and w2 holds frequency above a 16-bit phase. With x = 2048 and factor 1, w0 is 0x801.
SimDemodWords simDemodWords(int64_t x, uint16_t factor, int64_t y, int64_t frequency,
                            uint16_t phase) {
    SimDemodWords w;
    w.w0 = (static_cast<uint64_t>(x) & ~uint64_t{0x3FF}) | (factor & 0x3FFu);
    w.w1 = static_cast<uint64_t>(y) & ~uint64_t{0x3FF};
    w.w2 = (static_cast<uint64_t>(frequency) << 16) | phase;
    return w;
}

// A 24-byte head (8 + 2 + 2 + 4 + 4 + 2 + 2) followed by three 64-bit words for each demodulator.
std::vector<uint8_t> simEncodeDemodRecord(const SimDemodHead& head,
                                          const std::vector<SimDemodWords>& demods) {
    std::vector<uint8_t> out;
    out.reserve(24 + 24 * demods.size());
    simPut64(out, static_cast<uint64_t>(head.timeStamp));
    simPut16(out, head.mask);
    simPut16(out, 0);
    simPut32(out, head.word12);
    simPut32(out, head.word16);
    simPut16(out, static_cast<uint16_t>(head.aux0));
    simPut16(out, static_cast<uint16_t>(head.aux1));
    for (const SimDemodWords& d : demods) {
        simPut64(out, d.w0);
        simPut64(out, d.w1);
        simPut64(out, d.w2);
    }
    return out;
}

// x is a multiple of 1024, so its low ten bits are free for factor 1. Sample 0 of demodulator 2
// gives x 1024, w0 0x401, y -1024 and frequency 1002.
SimDemodWords simStreamedSample(uint64_t sample, unsigned demod) {
    const int64_t x = static_cast<int64_t>((sample + 1) * 1024);
    return simDemodWords(x, 1, -x, 1000 + static_cast<int64_t>(demod),
                         static_cast<uint16_t>(sample));
}

SimFeatureRecord simFeatureWords(const std::string& name, std::vector<uint32_t> words) {
    SimFeatureRecord r;
    r.name = name;
    r.body = std::move(words);
    return r;
}

// The body is four words: base, 0, stride, count.
SimFeatureRecord simFeaturePayload(const std::string& name, uint32_t base, uint32_t stride,
                                   uint32_t count, uint16_t version) {
    SimFeatureRecord r;
    r.name = name;
    r.body = {base, 0, stride, count};
    r.version = version;
    return r;
}

// Each record has lowField, version, its own byte length including its 16-byte head, and a
// space-padded 8-byte name. The list's length covers the 8-byte magic and the 4-byte length field.
// One record with one word is 20 bytes, so the list length and output size are both 32.
std::vector<uint8_t> simEncodeFeatureList(const std::vector<SimFeatureRecord>& records) {
    std::vector<uint8_t> body;
    for (const SimFeatureRecord& r : records) {
        // The name field is exactly eight bytes, so a longer name cannot fit.
        if (r.name.size() > 8) {
            throw std::invalid_argument("feature name longer than 8 characters");
        }
        simPut16(body, r.lowField);
        simPut16(body, r.version);
        simPut32(body, static_cast<uint32_t>(16 + 4 * r.body.size()));
        std::string name = r.name;
        name.resize(8, ' ');
        body.insert(body.end(), name.begin(), name.end());
        for (uint32_t w : r.body) {
            simPut32(body, w);
        }
    }
    const std::string magic = "FEATURE ";
    std::vector<uint8_t> out(magic.begin(), magic.end());
    simPut32(out, static_cast<uint32_t>(12 + body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Only DEVICEID depends on the serial; every other record has fixed words.
std::vector<SimFeatureRecord> simDefaultFeatures(uint32_t serial) {
    return {
        simFeatureWords("DEVICEID", {serial}), simFeatureWords("DEV_TYPE", {2}),
        simFeatureWords("FW_VER", {38985}),    simFeatureWords("VERSION", {37167}),
        simFeatureWords("DEV_SFC", {0}),       simFeatureWords("INTERFAC", {0x00020002}),
        simFeatureWords("SERV_VER", {24000}),  simFeatureWords("CONNECT", {0}),
        simFeatureWords("REQ_IFCE", {1}),      simFeaturePayload("DEMOD", 0x00020000, 0x100, 8),
    };
}

}  // namespace talvo::test
