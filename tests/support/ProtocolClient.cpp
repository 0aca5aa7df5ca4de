/*
 * Builds little-endian request frames and blocks, cuts the received byte stream into messages,
 * decodes the records of data messages, and drives a loopback TCP connection with these pieces.
 * Every received message passes through receiveOne or seesClose into file. file sorts it into
 * pushes_ when its reference is 0, and otherwise into answers_ under its reference. The waiting
 * calls look only at those two stores. The handshake must come first: readGreeting takes text up
 * to the first newline and hands the bytes after it to the decoder, so binary messages arriving
 * with the greeting are kept.
 */
#include "support/ProtocolClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace talvo::test::proto {

namespace {

// The header fields are type, zero, total length, reference and zero; the length counts these 12
// bytes too, so a frame with an empty body has total 12.
constexpr std::size_t kHeader = 12;

// Low byte first: 0x1234 goes out as 0x34, then 0x12.
void putU16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// The same low-byte-first order over four bytes; putU64 below does it over eight.
void putU32(Bytes& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

void putU64(Bytes& out, uint64_t v) {
    for (int shift = 0; shift < 64; shift += 8) {
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

// Walks from the last byte down and shifts each one in, so bytes 0x34 0x12 give 0x1234; p must
// hold `bytes` bytes, and `bytes` must be at most 8.
uint64_t getLE(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = v << 8 | p[i];
    }
    return v;
}

// Reads fields from a body, refusing to read past it.
class Cursor {
  public:
    // Keeps a reference to the body, which must outlive the cursor; reading starts at offset 0.
    explicit Cursor(const Bytes& bytes) : bytes_(bytes) {}
    // need runs before the read, so a short body throws instead of reading past its end, and the
    // offset moves only after a read that succeeded.
    uint64_t take(int width) {
        need(static_cast<std::size_t>(width));
        const uint64_t v = getLE(bytes_.data() + at_, width);
        at_ += static_cast<std::size_t>(width);
        return v;
    }
    Bytes raw(std::size_t n) {
        need(n);
        Bytes out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                  bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += n;
        return out;
    }
    std::string text(std::size_t n) {
        const Bytes b = raw(n);
        return std::string(b.begin(), b.end());
    }
    // Takes the eight little-endian bytes as the bit pattern of a double, mirroring blockF64.
    double f64() {
        const uint64_t bits = take(8);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    std::size_t left() const { return bytes_.size() - at_; }

  private:
    // Compares n with the bytes left instead of adding n to at_. Because at_ never passes size,
    // the subtraction cannot wrap, and a huge length field still fails the check.
    void need(std::size_t n) const {
        if (n > bytes_.size() - at_) {
            throw std::runtime_error("data record cut short");
        }
    }
    const Bytes& bytes_;
    std::size_t at_ = 0;
};

}  // namespace

// Types in the list get false and skip the path. Every other value, including the vector-write
// requests 31 and 33, kEcho, kSync and numbers outside the enum, counts as carrying one.
bool carriesPath(uint16_t type) {
    switch (type) {
        case kServerVersion:
        case kListNodesReply:
        case kGetReply:
        case kSetReply:
        case kSubscribeReply:
        case kUnsubscribeReply:
        case kData:
        case kError:
        case kDeviceConnect:
        case kDeviceConnectReply:
        case kDeviceDisconnect:
        case kDeviceDisconnectReply:
        case kVectorWriteReply:
        case kVectorWriteGetStatusReply:
            return false;
        default:
            return true;
    }
}

// The two zero fields are written as they are, and the length is header plus body: a body of 5
// bytes gives 17.
Bytes encodeFrame(uint16_t type, uint16_t reference, const Bytes& body) {
    Bytes frame;
    putU16(frame, type);
    putU16(frame, 0);
    putU32(frame, static_cast<uint32_t>(kHeader + body.size()));
    putU16(frame, reference);
    putU16(frame, 0);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// For a path-carrying type the body is a u16 path length, the path, then the block; for the others
// the path is dropped and the block is the whole body. Example: kEcho with an empty path gives a
// body of two zero bytes and a frame of 14 bytes.
Bytes encodeRequest(uint16_t type, uint16_t reference, std::string_view path, const Bytes& block) {
    Bytes body;
    if (carriesPath(type)) {
        putU16(body, static_cast<uint16_t>(path.size()));
        body.insert(body.end(), path.begin(), path.end());
    }
    body.insert(body.end(), block.begin(), block.end());
    return encodeFrame(type, reference, body);
}

// The integer's two's-complement bits as eight little-endian bytes, so -1 becomes eight 0xFF
// bytes.
Bytes blockI64(int64_t value) {
    Bytes b;
    putU64(b, static_cast<uint64_t>(value));
    return b;
}

// memcpy copies the double's bit pattern without breaking aliasing rules; it is then sent low byte
// first.
Bytes blockF64(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    Bytes b;
    putU64(b, bits);
    return b;
}

// A u32 length, then the text with no terminator; a text of two bytes gives six bytes in all.
Bytes blockText(std::string_view text) {
    Bytes b;
    putU32(b, static_cast<uint32_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

Bytes blockU64(uint64_t flags) {
    Bytes b;
    putU64(b, flags);
    return b;
}

Bytes blockU32(uint32_t tag) {
    Bytes b;
    putU32(b, tag);
    return b;
}

// Like blockText but with a u16 length; a text longer than 65535 bytes has its length cut to 16
// bits while all its bytes are still appended.
Bytes blockShortText(std::string_view text) {
    Bytes b;
    putU16(b, static_cast<uint16_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

// Two short texts back to back, the serial first.
Bytes blockDeviceConnect(std::string_view serial, std::string_view interfaceName) {
    Bytes b = blockShortText(serial);
    const Bytes second = blockShortText(interfaceName);
    b.insert(b.end(), second.begin(), second.end());
    return b;
}

// Head of 21 bytes: u64 total, u64 offset, u32 element count and one type byte, then the element
// bytes as given, with no check of their size against the count.
Bytes blockVectorWrite(uint64_t totalElements, uint64_t blockOffset, uint32_t blockElements,
                       uint8_t elementType, const Bytes& elements) {
    Bytes b;
    putU64(b, totalElements);
    putU64(b, blockOffset);
    putU32(b, blockElements);
    b.push_back(elementType);
    b.insert(b.end(), elements.begin(), elements.end());
    return b;
}

// When every buffered byte has been consumed, the buffer is emptied before the append. In the
// common case of whole messages per read, start_ returns to 0 at no cost.
void MessageDecoder::feed(const uint8_t* bytes, std::size_t length) {
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes, bytes + length);
}

// Once broken, nothing more is returned, because the length field is the only way to find the next
// frame. Otherwise it needs 12 bytes to read the length, then the whole total; a partial frame
// waits for more feed.
std::optional<Message> MessageDecoder::next() {
    if (broken_ || buffered() < kHeader) {
        return std::nullopt;
    }
    const uint8_t* p = buffer_.data() + start_;
    const uint32_t total = static_cast<uint32_t>(getLE(p + 4, 4));
    // A total below 12 would move start_ by less than a header, or not at all for 0, and the same
    // bytes would be decoded over and over.
    if (total < kHeader) {
        broken_ = true;
        return std::nullopt;
    }
    if (buffered() < total) {
        return std::nullopt;
    }
    Message message;
    message.type = static_cast<uint16_t>(getLE(p, 2));
    message.reference = static_cast<uint16_t>(getLE(p + 8, 2));
    message.body.assign(p + kHeader, p + total);
    start_ += total;
    // Drop consumed bytes now and then, so a long stream does not keep them all.
    if (start_ > (1u << 20) && start_ * 2 > buffer_.size()) {
        // The erase runs only after 1 MiB has been consumed and the consumed part is more than
        // half the buffer, so its cost is spread over many messages.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    return message;
}

// The size must match exactly, so a body with trailing bytes throws as well as a short one;
// bodyU16 below works the same way.
uint32_t bodyU32(const Message& message) {
    if (message.body.size() != 4) {
        throw std::runtime_error("expected a body of 4 bytes");
    }
    return static_cast<uint32_t>(getLE(message.body.data(), 4));
}

uint16_t bodyU16(const Message& message) {
    if (message.body.size() != 2) {
        throw std::runtime_error("expected a body of 2 bytes");
    }
    return static_cast<uint16_t>(getLE(message.body.data(), 2));
}

// The body must end with a zero byte, which is stripped, and an empty body throws; earlier zero
// bytes stay in the string.
std::string bodyListText(const Message& message) {
    if (message.body.empty() || message.body.back() != 0) {
        throw std::runtime_error("list text without its zero byte");
    }
    return std::string(message.body.begin(), message.body.end() - 1);
}

// Three u16 values, little-endian, in the order major, minor, revision.
ServerVersion bodyServerVersion(const Message& message) {
    if (message.body.size() != 6) {
        throw std::runtime_error("expected a body of 6 bytes");
    }
    const uint8_t* p = message.body.data();
    return {static_cast<uint16_t>(getLE(p, 2)), static_cast<uint16_t>(getLE(p + 2, 2)),
            static_cast<uint16_t>(getLE(p + 4, 2))};
}

// decodeDataRecords uses these sizes only for 3, 5, 6, 46 and 68; it reads 1, 2, 32 and 33 field
// by field. Each size listed is at least 8, which the decoder needs to read a time stamp from an
// entry's start.
std::size_t fixedEntryBytes(uint16_t code) {
    switch (code) {
        case 1:
        case 2:
            return 8;
        case 32:
        case 33:
            return 16;
        case 3:
            return 64;
        case 5:
            return 24;
        case 6:
        case 46:
            return 16;
        case 68:
            return 80;
        default:
            return 0;
    }
}

// Reads records until the body is used up. Each record has a head of u16 code, u32 count and a
// u16-length path, then count entries laid out by code. A field cut short anywhere throws from
// Cursor, so a bad body yields no records at all, not a partial list.
std::vector<DataRecord> decodeDataRecords(const Bytes& body) {
    std::vector<DataRecord> records;
    Cursor in(body);
    while (in.left() > 0) {
        DataRecord record;
        record.code = static_cast<uint16_t>(in.take(2));
        record.count = static_cast<uint32_t>(in.take(4));
        record.path = in.text(static_cast<std::size_t>(in.take(2)));
        switch (record.code) {
            case 1:
            case 2:
            case 32:
            case 33:
                for (uint32_t i = 0; i < record.count; ++i) {
                    RecordEntry entry;
                    // Codes 32 and 33 put an 8-byte time stamp before each value; 1 and 32 hold
                    // doubles, 2 and 33 integers. A count of 3 with code 33 reads 48 bytes.
                    if (record.code >= 32) {
                        entry.timestamp = in.take(8);
                    }
                    if (record.code == 1 || record.code == 32) {
                        entry.number = in.f64();
                    } else {
                        entry.integer = static_cast<int64_t>(in.take(8));
                    }
                    record.entries.push_back(std::move(entry));
                }
                break;
            case 7:
            case 38:
                // Each text entry is a u32 length and that many bytes; only code 38 puts a time
                // stamp before it.
                for (uint32_t i = 0; i < record.count; ++i) {
                    RecordEntry entry;
                    if (record.code == 38) {
                        entry.timestamp = in.take(8);
                    }
                    entry.text = in.text(static_cast<std::size_t>(in.take(4)));
                    record.entries.push_back(std::move(entry));
                }
                break;
            case 3:
            case 5:
            case 6:
            case 46:
            case 68:
                for (uint32_t i = 0; i < record.count; ++i) {
                    RecordEntry entry;
                    // The entry is kept whole, and its time stamp is a copy of its first 8 bytes
                    // rather than a separate field.
                    entry.bytes = in.raw(fixedEntryBytes(record.code));
                    entry.timestamp = getLE(entry.bytes.data(), 8);
                    record.entries.push_back(std::move(entry));
                }
                break;
            case 67:
                // Each entry is an 8-byte time stamp, a u16 length, then that many bytes.
                for (uint32_t i = 0; i < record.count; ++i) {
                    RecordEntry entry;
                    entry.timestamp = in.take(8);
                    entry.bytes = in.raw(static_cast<std::size_t>(in.take(2)));
                    record.entries.push_back(std::move(entry));
                }
                break;
            case 50:
                // Each reply is 24 bytes: time stamp, value, command, result and tag. Replies go
                // into replies, and entries stays empty.
                for (uint32_t i = 0; i < record.count; ++i) {
                    AsyncReply reply;
                    reply.timestamp = in.take(8);
                    reply.value = in.take(8);
                    reply.command = static_cast<uint16_t>(in.take(2));
                    reply.result = static_cast<uint16_t>(in.take(2));
                    reply.tag = static_cast<uint32_t>(in.take(4));
                    record.replies.push_back(reply);
                }
                break;
            // Taking all that is left ends the outer loop, so any record after a wave or an
            // unknown code in the same body stays inside this record's rest.
            default:
                // Waves (8, 35) and unknown codes: the rest of the message, undecoded.
                record.rest = in.raw(in.left());
                break;
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Strict: a type other than 15, or a body with no record or several records, throws.
DataRecord decodeDataRecord(const Message& message) {
    if (message.type != kData) {
        throw std::runtime_error("not a data message: type " + std::to_string(message.type));
    }
    std::vector<DataRecord> records = decodeDataRecords(message.body);
    if (records.size() != 1) {
        throw std::runtime_error("expected one data record, got " + std::to_string(records.size()));
    }
    return std::move(records.front());
}

// Connects only to loopback, with the socket closed on exec; the stored timeout bounds
// readGreeting, handshake and fence.
ProtocolClient::ProtocolClient(uint16_t port, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved first because ::close may change it.
        const std::string reason = std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("connect: " + reason);
    }
    // Turns off Nagle's algorithm so small request frames go out at once; a failure of setsockopt
    // is ignored.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

ProtocolClient::~ProtocolClient() {
    close();
}

// Closes the descriptor at most once by setting it to -1. It sets closed_ even when the server
// never closed, so the receive loops stop and seesClose reports true.
void ProtocolClient::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    closed_ = true;
}

// One deadline covers the whole wait and is recomputed each turn, so many small reads cannot
// stretch it past timeout_. Reads come in chunks of 256, so bytes after the newline can arrive in
// the same chunk.
std::string ProtocolClient::readGreeting() {
    const auto stop = Clock::now() + timeout_;
    std::size_t end;
    while ((end = lineBuffer_.find('\n')) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(stop - Clock::now());
        pollfd entry{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            throw std::runtime_error("no greeting line");
        }
        char chunk[256];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) {
            closed_ = true;
            throw std::runtime_error("connection closed before the greeting");
        }
        lineBuffer_.append(chunk, static_cast<std::size_t>(got));
    }
    // The line keeps its newline; what followed it belongs to the binary stream and goes to the
    // decoder instead of being dropped.
    std::string line = lineBuffer_.substr(0, end + 1);
    const std::string rest = lineBuffer_.substr(end + 1);
    decoder_.feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    lineBuffer_.clear();
    return line;
}

void ProtocolClient::sendLine(std::string_view line) {
    std::string text(line);
    text += '\n';
    sendAll(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The order is fixed: greeting, reply line, then the first binary message, which must be a version
// message within timeout_ or the call throws.
Message ProtocolClient::handshake(std::string_view reply) {
    readGreeting();
    sendLine(reply);
    // receiveOne files the version message like any other, into pushes_ because its reference is
    // 0, and it is the last one filed; that is why pop_back takes it out.
    const std::optional<Message> version = receiveOne(timeout_);
    if (!version || version->type != kServerVersion) {
        throw std::runtime_error("no version message after the handshake");
    }
    // It came with reference 0 but is no push.
    pushes_.pop_back();
    return *version;
}

// Wraps from 65535 to 1, skipping 0, because file treats reference 0 as a push.
uint16_t ProtocolClient::nextReference() {
    if (++reference_ == 0) {
        reference_ = 1;
    }
    return reference_;
}

uint16_t ProtocolClient::request(uint16_t type, std::string_view path, const Bytes& block) {
    const uint16_t reference = nextReference();
    requestWith(type, reference, path, block);
    return reference;
}

void ProtocolClient::requestWith(uint16_t type, uint16_t reference, std::string_view path,
                                 const Bytes& block) {
    sendRaw(encodeRequest(type, reference, path, block));
}

void ProtocolClient::sendRaw(const Bytes& bytes) {
    sendAll(bytes.data(), bytes.size());
}

// Loops because send may take only part of the bytes. EINTR retries and other errors throw.
// MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE.
void ProtocolClient::sendAll(const uint8_t* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t sent = ::send(fd_, bytes, length, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("send: " + std::string(std::strerror(errno)));
        }
        bytes += sent;
        length -= static_cast<std::size_t>(sent);
    }
}

// One poll and at most one recv of up to 64 KiB. A poll time-out or error returns false without
// marking the connection closed, while a recv of 0 or an error sets closed_.
bool ProtocolClient::readSome(std::chrono::milliseconds timeout) {
    if (fd_ < 0) {
        return false;
    }
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    uint8_t chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
        closed_ = true;
        return false;
    }
    decoder_.feed(chunk, static_cast<std::size_t>(got));
    return true;
}

// Reference 0 goes to pushes_ in arrival order; any other reference gets its own list in answers_,
// so a request answered by several messages keeps all of them in order.
void ProtocolClient::file(const Message& message) {
    if (message.reference == 0) {
        pushes_.push_back(message);
    } else {
        answers_[message.reference].push_back(message);
    }
}

// Buffered bytes are decoded before any read, so a message already buffered returns at once even
// with a zero timeout. The call gives up on a broken stream, a closed connection or a passed
// deadline; readSome's result is ignored, and the loop just tries to decode again.
std::optional<Message> ProtocolClient::receiveOne(std::chrono::milliseconds timeout) {
    const auto stop = Clock::now() + timeout;
    while (true) {
        if (std::optional<Message> message = decoder_.next()) {
            file(*message);
            return message;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(stop - Clock::now());
        if (decoder_.broken() || closed_ || left.count() <= 0) {
            return std::nullopt;
        }
        readSome(left);
    }
}

// done is checked before each read and once more when a read fails, so a condition met by the last
// message read still yields true.
bool ProtocolClient::receiveUntil(const std::function<bool()>& done,
                                  std::chrono::milliseconds timeout) {
    const auto stop = Clock::now() + timeout;
    while (!done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(stop - Clock::now());
        if (left.count() <= 0 || !receiveOne(left)) {
            return done();
        }
    }
    return true;
}

// Scans all of pushes_, including pushes filed before the call, and removes only the first match;
// the others stay for later calls.
std::optional<Message> ProtocolClient::waitPush(const std::function<bool(const Message&)>& match,
                                                std::chrono::milliseconds timeout) {
    std::optional<Message> found;
    auto take = [&] {
        for (auto it = pushes_.begin(); it != pushes_.end(); ++it) {
            if (match(*it)) {
                found = std::move(*it);
                pushes_.erase(it);
                return true;
            }
        }
        return false;
    };
    receiveUntil(take, timeout);
    return found;
}

// Sends an echo with an empty path and waits for an answer under its reference. That entry is then
// erased so answers_ does not grow, and an answer of any other type throws.
void ProtocolClient::fence() {
    const uint16_t reference = request(kEcho, "");
    const bool answered = receiveUntil(
        [&] {
            auto it = answers_.find(reference);
            return it != answers_.end() && !it->second.empty();
        },
        timeout_);
    if (!answered) {
        throw std::runtime_error(closed_ ? "connection closed before the echo answer"
                                         : "no echo answer in time");
    }
    const Message echo = answers_[reference].front();
    answers_.erase(reference);
    if (echo.type != kEchoReply) {
        throw std::runtime_error("echo answered with type " + std::to_string(echo.type));
    }
}

// The fence runs first, so everything sent before it has been answered; the list is then moved
// out, and an unknown or unanswered reference gives an empty vector.
std::vector<Message> ProtocolClient::answers(uint16_t reference) {
    fence();
    std::vector<Message> found;
    auto it = answers_.find(reference);
    if (it != answers_.end()) {
        found = std::move(it->second);
        answers_.erase(it);
    }
    return found;
}

std::vector<Message> ProtocolClient::call(uint16_t type, std::string_view path,
                                          const Bytes& block) {
    return answers(request(type, path, block));
}

// Unlike receiveOne, it keeps reading after messages arrive and files all of them until recv
// reports the close or the deadline passes. A broken decoder stops only the decoding, not the
// wait, and a connection already closed returns true at once.
bool ProtocolClient::seesClose(std::chrono::milliseconds timeout) {
    const auto stop = Clock::now() + timeout;
    while (!closed_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(stop - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (readSome(left)) {
            while (std::optional<Message> message = decoder_.next()) {
                file(*message);
            }
        }
    }
    return true;
}

}  // namespace talvo::test::proto
