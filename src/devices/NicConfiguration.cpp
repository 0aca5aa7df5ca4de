/*
 * Keeps the host's network configuration in step with the updater process through text commands.
 * The default address, mask and gateway texts are checked against dotted-quad rules before a
 * change is sent. The JSON answer to NETCONF --get is parsed into NicSettings and compared with
 * the stored copy, so readConfiguration reports a configuration only when it changed. Setters
 * write the stored settings under the mutex, then send NETCONF --set outside it. A refused or
 * failed change raises readBack_, which the next readConfiguration call consumes.
 */
#include "devices/NicConfiguration.h"

#include <utility>

#include <boost/format.hpp>
#include <boost/property_tree/ptree.hpp>

#include "foundation/Json.h"
#include "foundation/QVCommons.h"
#include "foundation/QVLogger.h"

namespace talvo {

namespace {

// The updater's answer fits one 512-byte message; its document nests three levels.
constexpr JsonLimits kNicJsonLimits = kSmallJsonLimits;

// isIPv4 checks the form only; a group above 255 is no address either.
bool groupsInRange(const std::string& text) {
    unsigned group = 0;
    for (char c : text) {
        if (c == '.') {
            group = 0;
        } else if ((group = group * 10 + static_cast<unsigned>(c - '0')) > 255) {
            return false;
        }
    }
    return true;
}

bool isDottedQuad(const std::string& text) {
    return isIPv4(text) && groupsInRange(text);
}

}  // namespace

bool NicSettings::operator==(const NicSettings& other) const {
    return address == other.address && mask == other.mask && gateway == other.gateway &&
           macAddress == other.macAddress && mode == other.mode &&
           defaultAddress == other.defaultAddress && defaultMask == other.defaultMask &&
           defaultGateway == other.defaultGateway;
}

// Only json_parser_error is turned into false with its message; any other exception leaves the
// function. On either failure path, settings is left untouched, since it is written only after
// parsing.
bool parseNicSettings(const std::string& text, NicSettings& settings, std::string& error) {
    boost::property_tree::ptree tree;
    try {
        readJsonGuarded(text, tree, kNicJsonLimits);
    } catch (const boost::property_tree::json_parser::json_parser_error& e) {
        error = e.what();
        return false;
    }
    const auto member = [&tree](const char* path) { return tree.get<std::string>(path, ""); };
    settings.address = member("IPv4.Address");
    settings.mask = member("IPv4.Mask");
    settings.gateway = member("IPv4.Gateway");
    settings.macAddress = member("Ethernet.Address");
    // Only the exact text static gives mode 1; dhcp, a missing member or any other text gives 0.
    settings.mode = member("IPv4.Mode") == "static" ? 1 : 0;
    settings.defaultAddress = member("IPv4.DefaultAddress");
    settings.defaultMask = member("IPv4.DefaultMask");
    settings.defaultGateway = member("IPv4.DefaultGateway");
    return true;
}

bool isValidHostAddress(const std::string& text) {
    return isDottedQuad(text) && text != "0.0.0.0" && text != "255.255.255.255";
}

bool isValidNetmask(const std::string& text) {
    if (!isDottedQuad(text) || text == "0.0.0.0") {
        return false;
    }
    // The lowest one bit of a contiguous mask is its only bit in the two's complement.
    const uint32_t lowest = ~ipv4ToUint(text, true) + 1;
    return (lowest & (lowest - 1)) == 0;
}

NicConfiguration::NicConfiguration(UpdaterEndpoint endpoint)
    : endpoint_(std::move(endpoint)), client_(endpoint_) {}

bool NicConfiguration::readConfiguration() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A pending read-back is consumed without touching the client, so whatever the stored settings
    // hold is published once; polling resumes on the next call.
    if (readBack_) {
        QV_LOG(status) << "Data read back due to previous error";
        readBack_ = false;
        return true;
    }
    if (requestNeeded_) {
        // A request that could not be sent is tried again at the next poll.
        requestNeeded_ = !client_.send("NETCONF --get");
    }
    const UpdateMessengerClient::PollResult polled = client_.pollReply();
    // Any result other than kNothing ends the current exchange, so a fresh NETCONF --get goes out
    // at the next call.
    if (polled != UpdateMessengerClient::kNothing) {
        requestNeeded_ = true;
    }
    if (polled != UpdateMessengerClient::kReply) {
        return false;
    }

    const std::string reply = client_.replyText();
    NicSettings received;
    std::string error;
    if (!parseNicSettings(reply, received, error)) {
        QV_LOG(error) << "Received invalid JSON from qvOstrelUpdateServer: " << error
                      << "\nResponse dump:\n"
                      << reply;
        return false;
    }
    // An unchanged configuration returns false so that callers publish only on change; a changed
    // one is logged in full and replaces the stored copy.
    if (received == settings_) {
        return false;
    }
    QV_LOG(status) << "Network configuration: default: ip4 " << received.defaultAddress << ", mask "
                   << received.defaultMask << ", gateway " << received.defaultGateway
                   << "; active: ip4 " << received.address << ", mask " << received.mask
                   << ", gateway " << received.gateway << ", mac " << received.macAddress
                   << ", mode " << received.mode;
    settings_ = std::move(received);
    return true;
}

NicSettings NicConfiguration::settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

// Writes text into the member chosen by field even when it is invalid. The lock is released before
// sendSetting, which blocks on the updater and takes the lock again itself on failure.
void NicConfiguration::setDefault(std::string NicSettings::*field, const std::string& text,
                                  bool (*valid)(const std::string&), const char* key,
                                  const char* refusal) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_.*field = text;
        if (!valid(text)) {
            QV_LOG(error) << refusal << text;
            readBack_ = true;
            return;
        }
    }
    sendSetting(key, text);
}

void NicConfiguration::setDefaultAddress(const std::string& text) {
    setDefault(&NicSettings::defaultAddress, text, &isValidHostAddress, "IPv4.DefaultAddress",
               "Invalid IPv4 host address: ");
}

void NicConfiguration::setDefaultMask(const std::string& text) {
    setDefault(&NicSettings::defaultMask, text, &isValidNetmask, "IPv4.DefaultMask",
               "Invalid IPv4 netmask address: ");
}

void NicConfiguration::setDefaultGateway(const std::string& text) {
    setDefault(&NicSettings::defaultGateway, text, &isValidHostAddress, "IPv4.DefaultGateway",
               "Invalid IPv4 gateway address: ");
}

// Any value is stored as given, so 2 is kept as mode 2 while dhcp is sent.
void NicConfiguration::setStatic(uint32_t value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_.mode = static_cast<int32_t>(value);
    }
    sendSetting("IPv4.Method", value == 1 ? "static" : "dhcp");
}

// The mutex is taken only after the blocking command has returned, and only to raise readBack_.
void NicConfiguration::sendSetting(const std::string& key, const std::string& value) {
    const std::string command = "NETCONF --set " + key + " " + value;
    UpdaterCommandResult result;
    if (!executeUpdaterCommand(command, result, endpoint_)) {
        QV_LOG(error) << "Failed to execute command " << command << ": " << result.error;
        std::lock_guard<std::mutex> lock(mutex_);
        readBack_ = true;
    }
}

void NicConfiguration::program() {
    UpdaterCommandResult result;
    // A failure is only logged; unlike sendSetting, it does not request a read-back.
    if (!executeUpdaterCommand("NETCONF --program", result, endpoint_)) {
        QV_LOG(error) << "Failed to execute NETCONF program command: " << result.error;
    }
}

// Value 0 skips the command, so writing 0 has no effect.
void requestCleanup(uint32_t value, const UpdaterEndpoint& endpoint) {
    UpdaterCommandResult result;
    if (value != 0 && !executeUpdaterCommand("CLEANUP", result, endpoint)) {
        QV_LOG(error) << "Executing cleanup command failed.";
    }
}

void requestFanPwm(uint32_t value, const UpdaterEndpoint& endpoint) {
    UpdaterCommandResult result;
    // Value 40 sends PWM 40; the value is passed on without a range check.
    if (!executeUpdaterCommand((boost::format("PWM %d") % value).str(), result, endpoint)) {
        QV_LOG(error) << "Setting the PWM fan value failed.";
    }
}

void requestReboot(uint32_t value, const UpdaterEndpoint& endpoint) {
    if (value == 0) {
        return;
    }
    QV_LOG(status) << "Server received a reboot request";
    UpdaterCommandResult result;
    if (!executeUpdaterCommand("REBOOT", result, endpoint)) {
        QV_LOG(error) << "Failed to execute reboot command";
    }
    QV_LOG(status) << "Rebooting system";
}

}  // namespace talvo
