// Writes one synthetic update image (tests/support/SyntheticImages.h) to a file.
//   make_synthetic_image NAME OUTPUT
#include <cstdio>
#include <cstring>
#include <fstream>

#include "support/SyntheticImages.h"

// Exits with 2 on wrong usage, 1 for an unknown name or a failed write, and 0 once the image is
// written.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s NAME OUTPUT\n", argv[0]);
        return 2;
    }
    for (const auto& image : talvo::test::kSyntheticImages) {
        if (std::strcmp(image.name, argv[1]) == 0) {
            const auto bytes = talvo::test::syntheticImage(image);
            // Binary mode keeps the bytes unchanged, and trunc replaces any file already there.
            std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
            return out.flush() ? 0 : 1;
        }
    }
    std::fprintf(stderr, "unknown synthetic image %s\n", argv[1]);
    return 1;
}
