/*
 * Checks the client's handshake reply by peeling its fixed parts off the line in order and then
 * converting and bounding the revision digits. Each refusal carries its reason in the verdict's
 * text; an acceptance carries the status line.
 */
#include "server/SessionHandshake.h"

#include <charconv>

namespace talvo {

namespace {

// Removes `prefix` from the front of `text` when it is there.
bool consume(std::string_view& text, std::string_view prefix) {
    // An empty prefix always matches; a text shorter than the prefix yields a shorter substring
    // and so does not match.
    if (text.substr(0, prefix.size()) != prefix) {
        return false;
    }
    text.remove_prefix(prefix.size());
    return true;
}

HandshakeVerdict refuse(std::string text) {
    HandshakeVerdict verdict;
    verdict.text = std::move(text);
    return verdict;
}

}  // namespace

HandshakeVerdict checkHandshakeLine(std::string_view line) {
    static const std::string kUnknown = "Unknown client reply in binary protocol handshake";
    const std::string minimum = std::to_string(kMinClientRevision);

    // The parts are taken strictly in order: " v4" placed after the revision is left over and
    // refuses the line.
    std::string_view rest = line;
    if (!consume(rest, "proto bin")) {
        return refuse(kUnknown);
    }
    const bool v4 = consume(rest, " v4");
    std::string_view digits;
    // " r" with no digit after it is refused as an unknown reply, not as a missing revision.
    if (consume(rest, " r")) {
        std::size_t n = 0;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
            ++n;
        }
        if (n == 0) {
            return refuse(kUnknown);
        }
        digits = rest.substr(0, n);
        rest.remove_prefix(n);
    }
    // Anything left over, such as a trailing CR or "proto binx", refuses the line.
    if (!rest.empty()) {
        return refuse(kUnknown);
    }
    if (digits.empty()) {
        return refuse(
            "Client reply in binary protocol handshake does not contain revision number. Client "
            "is too old, min r" +
            minimum + " required.");
    }

    const std::string revisionText(digits);
    uint32_t revision = 0;
    const auto converted = std::from_chars(digits.data(), digits.data() + digits.size(), revision);
    // Digits too many for uint32_t fail as out of range; example: r4294967296 is refused as not
    // valid.
    if (converted.ec != std::errc() || converted.ptr != digits.data() + digits.size()) {
        return refuse("Client revision " + revisionText + " is not a valid revision number.");
    }
    // Example: r38135 is refused as too old, r38136 is accepted.
    if (revision < kMinClientRevision) {
        return refuse("Client revision " + revisionText + " is too old, min r" + minimum +
                      " required.");
    }

    HandshakeVerdict verdict;
    verdict.accepted = true;
    // Example: "proto bin v4 r40000" gives accepted, protocolV4 and revision 40000.
    verdict.protocolV4 = v4;
    verdict.revision = revision;
    verdict.text = "Client revision " + revisionText +
                   (v4 ? ". Enabled protocol extensions for qvAPI v4+"
                       : ". Using basic protocol for qvAPI v1");
    return verdict;
}

std::string handshakeReplyLogText(std::string_view line) {
    return "Binary protocol handshake client reply: '" + std::string(line) +
           "', length=" + std::to_string(line.size());
}

}  // namespace talvo
