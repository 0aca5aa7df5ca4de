/*
 * Checks Md5Context against the RFC 1321 vectors in two ways. The first hashes the whole input
 * with one call to of(). The second feeds it through update() in pieces of growing size and then
 * calls finalize(). Both digests are compared as lowercase hex text, so the incremental path must
 * buffer partial blocks exactly as the one-shot path does.
 */
#include "devices/Md5Context.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace talvo {
namespace {

// Turns each digest byte into two lowercase hex digits; the three-byte buffer holds the two digits
// plus snprintf's terminator.
std::string hex(const Md5Context::Digest& digest) {
    std::string text;
    char byte[3];
    for (uint8_t b : digest) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        text += byte;
    }
    return text;
}

// The test suite of RFC 1321, appendix A.5.
const struct {
    const char* input;
    const char* digest;
} kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890"
     "1234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5ContextTest, Rfc1321Vectors) {
    for (const auto& v : kRfc1321) {
        SCOPED_TRACE(v.input);
        const std::string input(v.input);
        EXPECT_EQ(hex(Md5Context::of(input.data(), input.size())), v.digest);

        // Fed in uneven pieces, across the 64-byte block boundaries.
        Md5Context context;
        // Pieces grow by three bytes each time: 1, 4, 7, 10, 13, 16, 19, ... ending at offsets 1,
        // 5, 12, 22, 35, 51, 70. For the 80-byte input the piece from 51 to 70 spans the 64-byte
        // boundary, and std::min trims the last piece to 10 bytes. For the empty input the loop
        // never runs, so finalize() alone must give the empty digest.
        for (std::size_t at = 0, step = 1; at < input.size(); at += step, step += 3) {
            context.update(input.data() + at, std::min(step, input.size() - at));
        }
        EXPECT_EQ(hex(context.finalize()), v.digest);
    }
}

}  // namespace
}  // namespace talvo
