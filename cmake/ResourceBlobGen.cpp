// Build step of the embedded update images: compresses each image file with zlib, takes the MD5
// digest of each compressed stream, lays the streams back to back, scrambles the whole blob with
// the repeating key from key position 0 and writes the blob and its table as a C++ source file
// (the layout of src/devices/ResourceImages.h).
//
//   talvo_resource_blob_gen OUTPUT KEY [NAME FILE TRAILER]...
//
// KEY is 32 ASCII letters and digits; TRAILER is the image's 16-bit trailer value (decimal or
// 0x-hexadecimal). Images are laid out in the order given.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

#include "devices/Md5Context.h"

namespace {

constexpr std::size_t kKeyLength = 32;

struct Image {
    std::string name;
    uint64_t offset = 0;
    uint64_t storedLength = 0;
    uint64_t uncompressedLength = 0;
    uint16_t trailer = 0;
    talvo::Md5Context::Digest digest{};
};

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read image file " + path);
    }
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<uint8_t> out(size);
    if (data.size() > UINT32_MAX ||
        compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()),
                  Z_BEST_COMPRESSION) != Z_OK) {
        throw std::runtime_error("zlib compression failed");
    }
    out.resize(size);
    return out;
}

uint16_t parseTrailer(const std::string& text) {
    std::size_t used = 0;
    const unsigned long value = std::stoul(text, &used, 0);
    if (used != text.size() || value > 0xFFFF) {
        throw std::runtime_error("trailer value is not a 16-bit number: " + text);
    }
    return static_cast<uint16_t>(value);
}

void checkKey(const std::string& key) {
    bool valid = key.size() == kKeyLength;
    for (unsigned char c : key) {
        valid = valid && std::isalnum(c) != 0;
    }
    if (!valid) {
        throw std::runtime_error("the resource key must be 32 ASCII letters and digits");
    }
}

std::string hexByte(uint8_t b) {
    static const char digits[] = "0123456789abcdef";
    return std::string{'\\', 'x', digits[b >> 4], digits[b & 15]};
}

std::string source(const std::vector<uint8_t>& blob, const std::vector<Image>& images,
                   const std::string& key) {
    std::ostringstream s;
    s << "// Generated at build time from the update image files; do not edit.\n"
         "#include \"devices/ResourceImages.h\"\n\n"
         "namespace talvo::impl {\n";
    if (images.empty()) {
        s << "\nconst EmbeddedImages embeddedImages = {nullptr, 0, \"" << key
          << "\", nullptr, 0};\n";
    } else {
        s << "namespace {\n\n// Every byte is a hexadecimal escape, so no escape runs into the "
             "next.\n"
             "const unsigned char blob[] =";
        for (std::size_t i = 0; i < blob.size(); ++i) {
            if (i % 32 == 0) {
                s << "\n    \"";
            }
            s << hexByte(blob[i]);
            if (i % 32 == 31 || i + 1 == blob.size()) {
                s << '"';
            }
        }
        s << ";\n\nconst EmbeddedImage images[] = {\n";
        for (const Image& image : images) {
            s << "    {\"" << image.name << "\", " << image.offset << "u, " << image.storedLength
              << "u, " << image.uncompressedLength << "u, " << image.trailer << "u, true, {";
            for (std::size_t i = 0; i < image.digest.size(); ++i) {
                s << (i ? ", " : "") << static_cast<unsigned>(image.digest[i]) << 'u';
            }
            s << "}},\n";
        }
        s << "};\n\n}  // namespace\n\n"
          << "const EmbeddedImages embeddedImages = {blob, " << blob.size() << "u, \"" << key
          << "\", images, " << images.size() << "};\n";
    }
    s << "\n}  // namespace talvo::impl\n";
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 3 || (argc - 3) % 3 != 0) {
            std::fprintf(stderr, "usage: %s OUTPUT KEY [NAME FILE TRAILER]...\n", argv[0]);
            return 2;
        }
        const std::string output = argv[1];
        const std::string key = argv[2];
        checkKey(key);

        std::vector<uint8_t> blob;
        std::vector<Image> images;
        std::set<std::string> names;
        for (int i = 3; i < argc; i += 3) {
            Image image;
            image.name = argv[i];
            if (image.name.empty() || !names.insert(image.name).second) {
                throw std::runtime_error("image names must be unique and not empty");
            }
            const std::vector<uint8_t> data = readFile(argv[i + 1]);
            image.trailer = parseTrailer(argv[i + 2]);
            const std::vector<uint8_t> stream = compress(data);
            image.offset = blob.size();
            image.storedLength = stream.size();
            image.uncompressedLength = data.size();
            image.digest = talvo::Md5Context::of(stream.data(), stream.size());
            blob.insert(blob.end(), stream.begin(), stream.end());
            images.push_back(image);
        }
        for (std::size_t j = 0; j < blob.size(); ++j) {
            blob[j] ^= static_cast<uint8_t>(key[j % key.size()]);
        }

        std::ofstream out(output, std::ios::binary | std::ios::trunc);
        out << source(blob, images, key);
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + output);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "resource blob generator: %s\n", e.what());
        return 1;
    }
}
