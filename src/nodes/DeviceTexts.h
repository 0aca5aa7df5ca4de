#pragma once
// Words users see for the numbers that describe an instrument: model names, installed-option
// lists and interface names, and the per-family tables that tell whether an option is installed.
// Pure functions; they never log and throw only on memory exhaustion.
#include <cstdint>
#include <string>

namespace talvo {

// Family codes.
constexpr uint16_t kFamilyKesta = 1;
constexpr uint16_t kFamilyVorn = 2;
constexpr uint16_t kFamilyPell = 4;

// Interface bits.
constexpr uint64_t kInterfaceUSB = 1;
constexpr uint64_t kInterface1GbE = 2;
constexpr uint64_t kInterface10GbE = 4;
constexpr uint64_t kInterfacePCIe = 8;

// Model name from the family code and the installed-option word; empty for an unknown family.
std::string deviceTypeText(uint16_t family, uint64_t optionWord);

// One option code and a line feed per installed option of the family's table, in table order;
// empty when none is installed or the family is unknown.
std::string deviceOptionsText(uint16_t family, uint64_t optionWord);
std::string deviceOptionsTextVorn(uint64_t optionWord);
std::string deviceOptionsTextPell(uint64_t optionWord);

// Whether option number `option` is installed according to the family's option-bit table.
bool hasOptionBitVorn(uint32_t option, uint64_t optionWord);
bool hasOptionBitPell(uint32_t option, uint64_t optionWord);

// "USB", "1GbE", "10GbE" or "PCIe" for a single interface bit; empty for anything else.
std::string interfaceText(uint64_t interfaceBit);

// The names of bits 0 to 15, joined by ",". A set bit without a name still writes its separator.
std::string interfacesText(uint64_t interfaceBits);

}  // namespace talvo
