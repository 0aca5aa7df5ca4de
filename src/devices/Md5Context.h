#pragma once
// One running MD5 computation (RFC 1321), backed by the system's crypto library. Used to check
// the embedded update images against their stored digests, and by the build step that makes
// those digests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace talvo {

class Md5Context {
  public:
    using Digest = std::array<uint8_t, 16>;

    // Throws QVInternalException when the digest cannot be set up.
    Md5Context();
    ~Md5Context();
    Md5Context(const Md5Context&) = delete;
    Md5Context& operator=(const Md5Context&) = delete;

    void update(const void* data, std::size_t size);
    // The digest of everything updated so far; the context is spent afterwards.
    Digest finalize();

    // Digest of one byte range.
    static Digest of(const void* data, std::size_t size);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace talvo
