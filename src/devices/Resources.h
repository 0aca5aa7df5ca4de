#pragma once
// The update images the server carries for its instruments: a fixed table of four records over
// the embedded image blob (see ResourceImages.h), looked up by name, checked once against their
// MD5 digests, unscrambled and inflated on every read.
//
// A reader takes the record's lock, opens the record with the key and reads it; every read needs
// its own open, because reading advances the key position:
//
//     auto guard = resource->lock();
//     if (resource->open(key)) resource->read(image);
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/Md5Context.h"

namespace talvo {

class Resource {
  public:
    enum Validation : uint32_t { kNotChecked = 0, kValid = 1, kInvalid = 2 };

    // Decoding state of the next read.
    struct ReadState {
        std::vector<uint8_t> key;  // empty: the stored bytes are used as they are
        uint64_t keyPosition = 0;  // key byte that unscrambles the next data byte
        uint64_t length = 0;       // stored bytes to read
        bool compressed = false;   // inflate after unscrambling

        // Replaces out by the length bytes at data, unscrambled and, when compressed, inflated in
        // 4096-byte steps. Returns false when the zlib stream did not end properly (corrupt or
        // cut short); out then holds what was inflated up to that point. Throws QVIOException
        // when inflating cannot be set up or zlib reports a clobbered stream state.
        bool read(std::vector<uint8_t>& out, const uint8_t* data);
        // The unscramble step alone: out = the length bytes at data XOR the key from the key
        // position on (as they are with an empty key); advances the key position.
        void descramble(std::vector<uint8_t>& out, const uint8_t* data);
    };

    // A record over the stream at blob + offset. The blob must outlive the record.
    Resource(std::string name, const uint8_t* blob, uint64_t offset, uint64_t storedLength,
             uint64_t uncompressedLength, uint16_t trailer, bool compressed,
             const Md5Context::Digest& digest);
    Resource(const Resource&) = delete;
    Resource& operator=(const Resource&) = delete;

    const std::string& name() const { return name_; }
    uint64_t offset() const { return offset_; }
    uint64_t storedLength() const { return storedLength_; }
    uint64_t uncompressedLength() const { return uncompressedLength_; }
    uint16_t trailer() const { return trailer_; }
    bool compressed() const { return compressed_; }
    uint32_t validationState() const { return validation_.load(); }

    // Guards the validation and read state: hold it across open and the read that follows.
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }

    // Verifies with the key; when valid, loads the read state for the next read.
    bool open(const std::string& key);
    // Whether the unscrambled stream has the stored digest. Decided on the first call and kept
    // for the life of the process: a wrong key marks the record invalid for good.
    bool verify(const std::string& key);
    // Decodes the image into out when the record is valid; otherwise leaves out alone and
    // returns false. Also false when the image could not be inflated completely.
    bool read(std::vector<uint8_t>& out);

  private:
    ReadState makeReadState(const std::string& key, bool compressed) const;

    std::string name_;
    const uint8_t* blob_;
    uint64_t offset_;
    uint64_t storedLength_;
    uint64_t uncompressedLength_;
    uint16_t trailer_;
    bool compressed_;
    Md5Context::Digest digest_;
    std::atomic<uint32_t> validation_{kNotChecked};
    ReadState readState_;
    std::mutex mutex_;
};

// Images in table order: Pellon bitstream and firmware (update kinds 1 and 2), Vorn bitstream
// and firmware. An entry is empty when the build embedded no image of that name.
constexpr std::size_t kResourceCount = 4;
extern const std::array<std::shared_ptr<Resource>, kResourceCount> resourceTable;

// The table entry of exactly this name (case-sensitive); empty when there is none.
std::shared_ptr<Resource> findResource(const std::string& name);

// The key the embedded blob was scrambled with, chosen when the program was built.
const std::string& resourceKey();

}  // namespace talvo
