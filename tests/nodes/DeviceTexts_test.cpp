/*
 * Checks the functions that turn device descriptor values into text: a family number and a word
 * into a type name, option bits into one code line per known row, option numbers into the bit each
 * family tests, and interface bits into names. Expectations are literal strings, or come from the
 * functions themselves, so the different tables are checked against each other.
 */
#include "nodes/DeviceTexts.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace talvo {
namespace {

TEST(DeviceTextsTest, DeviceTypeText) {
    struct Case {
        uint16_t family;
        uint64_t word;
        const char* text;
    };
    // On family 4, only 0x80 alone gives the second name; 0, 0x40 and 0xC0 all give "Pellon".
    // Families 0 and 3 give an empty string.
    const Case cases[] = {
        {2, 0x1C0, "Vornel"}, {2, 0x180, "Vornix"}, {2, 0x100, "Vornuk"}, {2, 0, "Vorn"},
        {4, 0xC0, "Pellon"},  {4, 0x80, "Pellry"},  {4, 0, "Pellon"},     {4, 0x40, "Pellon"},
        {1, 0xC0, "Kestan"},  {1, 0x80, "Kestor"},  {1, 0x100, "Kesta"},  {3, 0x1C0, ""},
        {0, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(deviceTypeText(c.family, c.word), c.text) << c.family << " " << c.word;
    }
}

// A word with one set bit that is a row of the family must give exactly one non-empty line ending
// in a newline. The code is returned without that newline.
std::string codeOf(uint16_t family, unsigned bit) {
    std::string text = deviceOptionsText(family, uint64_t{1} << bit);
    EXPECT_FALSE(text.empty()) << family << " bit " << bit;
    EXPECT_EQ(text.back(), '\n');
    text.pop_back();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    return text;
}

TEST(DeviceTextsTest, OptionTablesHaveOneCodePerRow) {
    const unsigned kesta[] = {0, 1, 2, 3, 4, 5, 12, 15};
    const unsigned vorn[] = {0, 1, 2, 5, 9, 10, 11, 12, 13, 14, 15, 16};
    // Bit 7 comes after 15 because both bits belong to the same Pell row (option 15).
    const unsigned pell[] = {0, 1, 2, 5, 9, 10, 11, 15, 7, 16};
    auto checkCode = [](const std::string& code) {
        EXPECT_TRUE(code.size() == 2 || code.size() == 3) << code;
        for (char ch : code) {
            EXPECT_TRUE(std::isupper(static_cast<unsigned char>(ch)) ||
                        std::isdigit(static_cast<unsigned char>(ch)))
                << code;
        }
    };
    for (unsigned b : kesta)
        checkCode(codeOf(1, b));
    for (unsigned b : vorn)
        checkCode(codeOf(2, b));
    for (unsigned b : pell)
        checkCode(codeOf(4, b));

    // All rows in table order, one line each.
    uint64_t all = 0;
    // The Vorn bits are listed in ascending order, so joining their single-bit codes gives the
    // expected output order when every row is set at once.
    for (unsigned b : vorn)
        all |= uint64_t{1} << b;
    std::string expected;
    for (unsigned b : vorn)
        expected += codeOf(2, b) + "\n";
    EXPECT_EQ(deviceOptionsTextVorn(all), expected);
    EXPECT_EQ(deviceOptionsText(2, all), expected);
}

TEST(DeviceTextsTest, OptionNumbersShareCodesAcrossFamilies) {
    // Option number -> Vorn bit, Pell bit, for the numbers both families know.
    struct Shared {
        uint32_t option;
        unsigned vornBit;
        unsigned pellBit;
    };
    // For each of these option numbers, both families use the same bit index and print the same
    // code. Bit 0 is the exception checked below.
    const Shared shared[] = {{2, 5, 5},   {4, 1, 1},    {5, 2, 2},   {8, 9, 9},
                             {9, 10, 10}, {15, 15, 15}, {17, 16, 16}};
    for (const Shared& s : shared) {
        EXPECT_EQ(codeOf(2, s.vornBit), codeOf(4, s.pellBit)) << s.option;
    }
    EXPECT_NE(codeOf(2, 0), codeOf(4, 0));
    // The two-bit Pell row appears once.
    EXPECT_EQ(deviceOptionsTextPell(0x80), codeOf(4, 15) + "\n");
    // 0x8080 sets bits 7 and 15, which both select the one Pell row, so its code is printed once.
    EXPECT_EQ(deviceOptionsTextPell(0x8080), codeOf(4, 15) + "\n");
    // Bits that are no row of the family give nothing.
    EXPECT_EQ(deviceOptionsText(2, 1u << 3), "");
    EXPECT_EQ(deviceOptionsText(2, 0), "");
    // Family 3 has no option table, so even all 64 bits set print nothing.
    EXPECT_EQ(deviceOptionsText(3, ~uint64_t{0}), "");
}

TEST(DeviceTextsTest, OptionBitTables) {
    EXPECT_TRUE(hasOptionBitPell(1, 1));
    EXPECT_FALSE(hasOptionBitVorn(1, 1));
    EXPECT_FALSE(hasOptionBitVorn(16, 0x10000));
    EXPECT_TRUE(hasOptionBitVorn(17, 0x10000));
    EXPECT_TRUE(hasOptionBitPell(15, 0x80));
    EXPECT_TRUE(hasOptionBitPell(15, 0x8000));
    EXPECT_TRUE(hasOptionBitVorn(15, 0x8000));
    EXPECT_FALSE(hasOptionBitVorn(15, 0x80));
    EXPECT_TRUE(hasOptionBitPell(12, 1u << 11));
    EXPECT_TRUE(hasOptionBitVorn(10, 1u << 11));
    // These option numbers have no bit in either family, so no word matches, not even one with
    // every bit set.
    for (uint32_t option : {3u, 6u, 7u, 16u, 18u, 100u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(hasOptionBitVorn(option, ~uint64_t{0})) << option;
        EXPECT_FALSE(hasOptionBitPell(option, ~uint64_t{0})) << option;
    }
    // Every option-code row tests the bit of an option number: the full tables.
    const int vorn[18] = {0, -1, 5, -1, 1, 2, -1, -1, 9, 10, 11, 12, -1, 13, 14, 15, -1, 16};
    const int pell[18] = {0, 0, 5, -1, 1, 2, -1, -1, 9, 10, -1, -1, 11, -1, -1, 15, -1, 16};
    for (uint32_t n = 0; n < 18; ++n) {
        for (unsigned b = 0; b < 64; ++b) {
            const uint64_t w = uint64_t{1} << b;
            EXPECT_EQ(hasOptionBitVorn(n, w), vorn[n] == int(b)) << n << " " << b;
            // Pell option 15 is the only entry that matches two bits, 15 and 7.
            EXPECT_EQ(hasOptionBitPell(n, w), pell[n] == int(b) || (n == 15 && b == 7))
                << n << " " << b;
        }
    }
}

TEST(DeviceTextsTest, InterfaceTexts) {
    EXPECT_EQ(interfaceText(1), "USB");
    EXPECT_EQ(interfaceText(2), "1GbE");
    EXPECT_EQ(interfaceText(4), "10GbE");
    EXPECT_EQ(interfaceText(8), "PCIe");
    EXPECT_EQ(interfaceText(0), "");
    EXPECT_EQ(interfaceText(3), "");
    EXPECT_EQ(interfacesText(0x3), "USB,1GbE");
    EXPECT_EQ(interfacesText(0xF), "USB,1GbE,10GbE,PCIe");
    EXPECT_EQ(interfacesText(0), "");
    EXPECT_EQ(interfacesText(0x13), "USB,1GbE,");
    EXPECT_EQ(interfacesText(0x10), "");
    // Bit 16 of 0x10008 has no name and adds nothing, leaving only PCIe from bit 3.
    EXPECT_EQ(interfacesText(0x10008), "PCIe");
}

}  // namespace
}  // namespace talvo
