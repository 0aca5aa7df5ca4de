#pragma once
// The instrument simulator's own codec for the device wire protocol, the demodulator record and
// the feature list. It is written apart from the server's codec and shares no code with it, so a
// fault in one side is not mirrored by the other.
//
// Package (all little-endian):
//
//   offset  size  field
//   0       4     sync word 47 5A 00 00
//   4       4     header word: bits 0-23 length (words after the 16-byte header), bits 24-27
//                 flags (24: data stream, 25: discard), bits 28-31 version
//   8       8     time stamp (instrument clock ticks)
//   16      2     package counter (per stream and direction)
//   18      2     orthogonal count (last counter sent on the other stream)
//   20      ...   blocks
//
// Block:
//
//   0       2     id (request id; 0 for unsolicited data)
//   2       2     flags (requests over TCP: 1; answers: 0x1 marks the last block, 0x8 an
//                 access to an illegal address space)
//   4       4     length word (payload words; in a read request the words asked for)
//   8       4     address word: address in bits 2-31, mode or flags in bits 0-1 (bit 0: read,
//                 or in an answer: the block answers a request)
//   12      ...   payload (none in a read request)
//
// Demodulator record (payload of a data block at 0xC000):
//
//   0       8     i64 time stamp
//   8       2     u16 mask of the demodulators present (bits 0-7)
//   10      2     unused
//   12      4     u32 word (second status word)
//   16      4     u32 word (first status word)
//   20      2     i16 auxiliary input 0
//   22      2     i16 auxiliary input 1
//   24+24k  24    three u64 per present demodulator: x | factor(bits 0-9), y, frequency << 16 |
//                 phase
//
// Feature list: "FEATURE " and u32 L (bytes, these 12 included), then records: u16 lowField,
// u16 version, u32 record length in bytes (16-byte head included), 8-byte name padded with
// blanks, body words (a body of a multiple of 4 words is a list of {base, reserved, stride,
// count} payloads).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvo::test {

constexpr uint32_t kSimSyncWord = 0x00005A47;
constexpr uint8_t kSimFlagDataStream = 0x1;  // package flags, bits 24-27 of the header word
constexpr uint8_t kSimFlagDiscard = 0x2;
constexpr uint32_t kSimMaxPackageWords = 0x10000;
constexpr uint32_t kSimDemodAddress = 0xC000;
constexpr uint32_t kSimUdpPortRegister = 0x1004;
constexpr uint16_t kSimLastBlock = 0x1;
constexpr uint16_t kSimFlagIllegalAddress = 0x8;  // answer block: illegal address space

struct SimHeader {
    uint32_t length = 0;  // words after the header; encodePackage computes it
    uint8_t flags = 0;
    uint8_t version = 0;
    uint64_t timeStamp = 0;
    uint16_t counter = 0;
    uint16_t orthogonal = 0;

    bool dataStream() const { return (flags & kSimFlagDataStream) != 0; }
};

struct SimBlock {
    uint16_t id = 0;
    uint16_t flags = 0;
    uint32_t lengthWord = 0;
    uint32_t addressWord = 0;
    std::vector<uint8_t> payload;

    uint32_t address() const { return addressWord & ~3u; }
    uint32_t mode() const { return addressWord & 3u; }
    bool isRead() const { return (addressWord & 1u) != 0; }
};

struct SimPackage {
    SimHeader header;
    std::vector<SimBlock> blocks;
    std::string fault;  // empty when the package was well formed
};

// Which side sent the bytes: read requests to the instrument carry no payload, while every block
// from the instrument carries as many payload words as its length word says.
enum class SimDirection { ToInstrument, FromInstrument };

// Little-endian helpers over byte vectors.
void simPut16(std::vector<uint8_t>& out, uint16_t v);
void simPut32(std::vector<uint8_t>& out, uint32_t v);
void simPut64(std::vector<uint8_t>& out, uint64_t v);
// In place, for records encoded once and patched afterwards.
void simSet16(uint8_t* p, uint16_t v);
void simSet32(uint8_t* p, uint32_t v);
void simSet64(uint8_t* p, uint64_t v);
uint16_t simGet16(const uint8_t* p);
uint32_t simGet32(const uint8_t* p);
uint64_t simGet64(const uint8_t* p);

// A whole package: sync word, header (its length computed from the blocks), blocks. Payloads
// must be whole words; anything else throws std::invalid_argument.
std::vector<uint8_t> simEncodePackage(const SimHeader& header, const std::vector<SimBlock>& blocks);

// Request and answer blocks.
SimBlock simReadRequest(uint16_t id, uint32_t address, uint32_t count, uint16_t flags);
SimBlock simWriteRequest(uint16_t id, uint32_t address, std::vector<uint8_t> data, uint16_t flags,
                         uint32_t mode = 2);
SimBlock simDataBlock(uint16_t id, uint16_t flags, uint32_t addressWord,
                      std::vector<uint8_t> payload);
std::vector<uint8_t> simWords(const std::vector<uint32_t>& words);

// The 36-byte message that tells the instrument the host's UDP port (a write of one word to
// 0x1004, block flags 0, package counter 0).
std::vector<uint8_t> simUdpPortMessage(uint16_t port);
// The 32-byte discovery request (a read of 50 words at address 0).
std::vector<uint8_t> simDiscoveryRequest();

// Stream decoder: fed byte ranges in any cuts, hands out complete packages. Bytes before a sync
// word are skipped and counted. A package whose length is outside 1 to 0x10000 words is handed
// out with a fault and the search goes on after its sync word; a package whose blocks do not
// fill it exactly is handed out whole with a fault and the blocks read so far.
class SimStreamDecoder {
  public:
    explicit SimStreamDecoder(SimDirection direction) : direction_(direction) {}

    void feed(const uint8_t* data, std::size_t size);
    std::optional<SimPackage> next();
    uint64_t skippedBytes() const { return skipped_; }
    std::size_t buffered() const { return buffer_.size() - pos_; }
    void reset();

  private:
    SimDirection direction_;
    std::vector<uint8_t> buffer_;
    std::size_t pos_ = 0;
    uint64_t skipped_ = 0;
};

// Decodes every package of a byte range (a datagram); bytes after the last whole package are
// ignored.
std::vector<SimPackage> simDecodePackages(const std::vector<uint8_t>& bytes,
                                          SimDirection direction);

// Demodulator records.
struct SimDemodWords {
    uint64_t w0 = 0;  // x (bits 10-63) | frequency factor (bits 0-9)
    uint64_t w1 = 0;  // y (bits 10-63)
    uint64_t w2 = 0;  // frequency (bits 16-63, signed) | phase (bits 0-15)
};
struct SimDemodHead {
    int64_t timeStamp = 0;
    uint16_t mask = 0;
    uint32_t word12 = 0;
    uint32_t word16 = 0;
    int16_t aux0 = 0;
    int16_t aux1 = 0;
};
SimDemodWords simDemodWords(int64_t x, uint16_t factor, int64_t y, int64_t frequency,
                            uint16_t phase);
// One record per present demodulator, in mask bit order (bits 0-7).
std::vector<uint8_t> simEncodeDemodRecord(const SimDemodHead& head,
                                          const std::vector<SimDemodWords>& demods);
// The values the simulator streams for sample number `sample` of demodulator `demod`:
// x = (sample + 1) * 1024 with factor 1, y = -x, frequency 1000 + demod, phase = sample mod 2^16.
SimDemodWords simStreamedSample(uint64_t sample, unsigned demod);

// Feature lists.
struct SimFeatureRecord {
    std::string name;  // at most 8 characters
    std::vector<uint32_t> body;
    uint16_t lowField = 0;
    uint16_t version = 0;
};
SimFeatureRecord simFeatureWords(const std::string& name, std::vector<uint32_t> words);
SimFeatureRecord simFeaturePayload(const std::string& name, uint32_t base, uint32_t stride,
                                   uint32_t count, uint16_t version = 0);
std::vector<uint8_t> simEncodeFeatureList(const std::vector<SimFeatureRecord>& records);
// A small list that identifies a Vorn instrument: DEVICEID, DEV_TYPE 2, FW_VER 38985,
// VERSION 37167, DEV_SFC 0, INTERFAC (1GbE available and active), SERV_VER 24000, CONNECT 0
// (no owner), REQ_IFCE 1 and eight DEMOD instances.
std::vector<SimFeatureRecord> simDefaultFeatures(uint32_t serial);

}  // namespace talvo::test
