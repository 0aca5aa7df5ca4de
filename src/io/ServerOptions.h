#pragma once
// The start options of the server and the program's version constants. The entry point fills one
// ServerOptions from the command line and hands it by pointer to every thread object; nobody
// changes it after the server socket is made.
#include <cstdint>
#include <string>

namespace talvo {

struct ServerOptions {
    // Bits of `interfaces`: where devices are searched.
    static constexpr uint64_t kInterfaceUsb = 0x1;
    static constexpr uint64_t kInterfaceIp = 0x2;
    static constexpr uint64_t kInterfacePcie = 0x8;
    // Bits of `familyMask`: device families whose USB device lists may be made.
    static constexpr uint64_t kFamilyKesta = 0x1;
    static constexpr uint64_t kFamilyVorn = 0x2;

    uint64_t interfaces = 0;           // built from the interface options after parsing
    uint64_t familyMask = 0xFFFFFFFE;  // fixed: the Kesta family's USB list is never made
    uint16_t port = 8004;              // session listener and /QV/CONFIG/PORT
    bool openOverride = false;         // listen on every address instead of 127.0.0.1
    std::string deviceIp;              // static device address, or "usb"
    uint32_t devicePort = 8010;        // TCP port of a device reached by address
    std::string deviceSerial;          // device to connect ("devnnn"); empty: detect
    uint64_t bufferSize = 0x10000;     // byte budget of one client data record
    bool autoConnect = true;
    bool blockFwUpdate = false;
    bool discovery = true;
    bool hideConsole = false;
    uint32_t connectTimeout = 5;  // seconds a device connection may take
};

// The program's name, version text and revision, as the greeting and /QV/ABOUT show them.
extern const char* const kProgramName;  // "qvDataServer"
extern const char* const kVersionText;  // "16.04"
constexpr uint16_t kServerRevision = 38985;
extern const char* const kCopyrightText;  // /QV/ABOUT/COPYRIGHT and the greeting

// The version record the session handshake sends.
struct ServerVersion {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t revision = 0;
};

// Major and minor from a version text of the form "NN.NN"; both 0 when the text has another
// form.
ServerVersion parseServerVersion(const std::string& versionText, uint16_t revision);

// {16, 4, 38985}.
const ServerVersion& serverVersion();

// The first line a session sends: "qvDataServer V16.04 revision 38985, " + copyright + CR LF.
const std::string& greetingText();

}  // namespace talvo
