/*
 * Turns an instrument's family code, option word and interface bits into the texts users see, and
 * answers whether a numbered option is installed. Model names come from bits 6 to 8 of the option
 * word. Option lists walk a per-family row table in text order and append each matching code.
 * Option checks index a per-family table of 18 option-bit masks, and interface lists join the
 * names of the set bits among the low 16.
 */
#include "nodes/DeviceTexts.h"

#include <cstddef>

namespace talvo {

namespace {

// One row of an option-code table: the option-word bits that select it (either bit suffices)
// and its code.
struct OptionRow {
    uint64_t mask;
    const char* code;
};

// Shifting by 64 or more would pass the width of uint64_t; every call here uses n of 16 or less.
constexpr uint64_t bit(unsigned n) {
    return uint64_t{1} << n;
}

// Rows in text order. An option number has the same code in the Vorn and the Pell table, except
// option 0 (multi-channel output mixer), whose code differs.
constexpr OptionRow kKestaRows[] = {
    {bit(0), "MF"},  {bit(1), "PID"}, {bit(2), "MOD"},  {bit(3), "RT"},
    {bit(4), "PLL"}, {bit(5), "HF"},  {bit(12), "AWG"}, {bit(15), "IA"},
};

constexpr OptionRow kVornRows[] = {
    {bit(0), "MF"},   {bit(1), "PID"},  {bit(2), "MOD"},  {bit(5), "HF"},
    {bit(9), "BOX"},  {bit(10), "PWA"}, {bit(11), "CNT"}, {bit(12), "AWG"},
    {bit(13), "DIG"}, {bit(14), "RUB"}, {bit(15), "IA"},  {bit(16), "ME"},
};

constexpr OptionRow kPellRows[] = {
    {bit(0), "MC"},   {bit(1), "PID"},  {bit(2), "MOD"},          {bit(5), "HF"},  {bit(9), "BOX"},
    {bit(10), "PWA"}, {bit(11), "F5M"}, {bit(15) | bit(7), "IA"}, {bit(16), "ME"},
};

// Example: a Vorn option word with bits 0 and 5 set gives MF, a line feed, HF and a line feed. A
// Pell row with two bits matches when either is set, so bit 7 alone already adds IA.
template <std::size_t N>
std::string optionsText(const OptionRow (&rows)[N], uint64_t optionWord) {
    std::string text;
    for (const OptionRow& row : rows) {
        if (optionWord & row.mask) {
            text += row.code;
            text += '\n';
        }
    }
    return text;
}

// Option-bit tables: the option-word bits of option numbers 0 to 17; 0 where the family has no
// such option.
constexpr uint64_t kVornOptionBits[18] = {
    bit(0),  0,       bit(5),  0, bit(1),  bit(2),  0,       0, bit(9),
    bit(10), bit(11), bit(12), 0, bit(13), bit(14), bit(15), 0, bit(16),
};

// Option numbers 0 and 1 both test bit 0 here, and option 15 tests bits 15 and 7 together, either
// being enough.
constexpr uint64_t kPellOptionBits[18] = {
    bit(0), bit(0), bit(5),  0, bit(1), bit(2),           0, 0,       bit(9), bit(10),
    0,      0,      bit(11), 0, 0,      bit(15) | bit(7), 0, bit(16),
};

bool hasOptionBit(const uint64_t (&table)[18], uint32_t option, uint64_t optionWord) {
    // Numbers past the table count as not installed instead of being read out of range; a 0 entry
    // makes the AND zero, so absent options are false too.
    if (option >= 18)
        return false;
    return (optionWord & table[option]) != 0;
}

}  // namespace

std::string deviceTypeText(uint16_t family, uint64_t optionWord) {
    const bool b6 = optionWord & bit(6);
    const bool b7 = optionWord & bit(7);
    const bool b8 = optionWord & bit(8);
    // The tests run in order and the first set bit wins: a Vorn word with bits 6 and 7 both set is
    // Vornel, not Vornix.
    switch (family) {
        case kFamilyKesta:
            return b6 ? "Kestan" : b7 ? "Kestor" : "Kesta";
        case kFamilyVorn:
            return b6 ? "Vornel" : b7 ? "Vornix" : b8 ? "Vornuk" : "Vorn";
        case kFamilyPell:
            // Both bits set, or bit 6 alone, gives Pellon.
            return (b7 && !b6) ? "Pellry" : "Pellon";
        default:
            return std::string();
    }
}

std::string deviceOptionsText(uint16_t family, uint64_t optionWord) {
    switch (family) {
        case kFamilyKesta:
            return optionsText(kKestaRows, optionWord);
        case kFamilyVorn:
            return optionsText(kVornRows, optionWord);
        case kFamilyPell:
            return optionsText(kPellRows, optionWord);
        default:
            return std::string();
    }
}

std::string deviceOptionsTextVorn(uint64_t optionWord) {
    return deviceOptionsText(kFamilyVorn, optionWord);
}

std::string deviceOptionsTextPell(uint64_t optionWord) {
    return deviceOptionsText(kFamilyPell, optionWord);
}

bool hasOptionBitVorn(uint32_t option, uint64_t optionWord) {
    return hasOptionBit(kVornOptionBits, option, optionWord);
}

bool hasOptionBitPell(uint32_t option, uint64_t optionWord) {
    return hasOptionBit(kPellOptionBits, option, optionWord);
}

std::string interfaceText(uint64_t interfaceBit) {
    switch (interfaceBit) {
        case kInterfaceUSB:
            return "USB";
        case kInterface1GbE:
            return "1GbE";
        case kInterface10GbE:
            return "10GbE";
        case kInterfacePCIe:
            return "PCIe";
        default:
            return std::string();
    }
}

std::string interfacesText(uint64_t interfaceBits) {
    std::string text;
    // Bits are joined from bit 0 up, so bits 0 and 3 (value 9) give USB,PCIe.
    for (unsigned n = 0; n < 16; ++n) {
        if (!(interfaceBits & bit(n)))
            continue;
        if (!text.empty())
            text += ',';
        text += interfaceText(bit(n));
    }
    return text;
}

}  // namespace talvo
