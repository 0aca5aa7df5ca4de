#pragma once
// A client of the binary session protocol for end-to-end tests, written from the protocol's byte
// tables and sharing no code with the server: its own frame encoder, stream decoder and data
// record decoder. It connects to 127.0.0.1, runs the handshake, sends requests, collects the
// answers of a request by its reference and keeps the pushed messages (reference 0) apart.
//
// Frame (both directions): u16 type, u16 0, u32 total length (header included), u16 reference,
// u16 0, then the body. A request of a type with a path starts its body with u16 path length and
// the path; the server's answers are taken as a plain body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::test::proto {

using Bytes = std::vector<uint8_t>;

// Message types.
enum : uint16_t {
    kServerVersion = 1,
    kListNodes = 2,
    kListNodesReply = 3,
    kGet = 4,
    kGetQueued = 5,
    kGetReply = 6,
    kSetInt = 7,
    kSetDouble = 8,
    kSetString = 9,
    kSetReply = 10,
    kSubscribe = 11,
    kSubscribeReply = 12,
    kUnsubscribe = 13,
    kUnsubscribeReply = 14,
    kData = 15,
    kError = 16,
    kEcho = 17,
    kEchoReply = 18,
    kSyncSetInt = 19,
    kSyncSetDouble = 20,
    kSyncSetString = 21,
    kDeviceConnect = 22,
    kDeviceConnectReply = 23,
    kDeviceDisconnect = 24,
    kDeviceDisconnectReply = 25,
    kSync = 26,
    kSyncReply = 27,
    kSubscribeAsync = 28,
    kUnsubscribeAsync = 29,
    kGetAsync = 30,
    kVectorWrite = 31,
    kVectorWriteReply = 32,
    kVectorWriteGetStatus = 33,
    kVectorWriteGetStatusReply = 34,
};

// Whether a request of this type carries a path before its block.
bool carriesPath(uint16_t type);

// One whole request frame.
Bytes encodeRequest(uint16_t type, uint16_t reference, std::string_view path,
                    const Bytes& block = {});
// A frame with the given header and body as they are (for malformed input).
Bytes encodeFrame(uint16_t type, uint16_t reference, const Bytes& body);

// Request blocks.
Bytes blockI64(int64_t value);                // set integer
Bytes blockF64(double value);                 // set double
Bytes blockText(std::string_view text);       // set text: u32 n, n bytes
Bytes blockU64(uint64_t flags);               // list flags
Bytes blockU32(uint32_t tag);                 // asynchronous tag
Bytes blockShortText(std::string_view text);  // u16 n, n bytes
Bytes blockDeviceConnect(std::string_view serial, std::string_view interfaceName);
Bytes blockVectorWrite(uint64_t totalElements, uint64_t blockOffset, uint32_t blockElements,
                       uint8_t elementType, const Bytes& elements);

// One message from the server.
struct Message {
    uint16_t type = 0;
    uint16_t reference = 0;
    Bytes body;
};

// Cuts the server's byte stream into messages, however it was split.
class MessageDecoder {
  public:
    void feed(const uint8_t* bytes, std::size_t length);
    // The next complete message, if any.
    std::optional<Message> next();
    // A frame whose total length is below 12: the stream cannot be followed.
    bool broken() const { return broken_; }
    std::size_t buffered() const { return buffer_.size() - start_; }

  private:
    Bytes buffer_;
    std::size_t start_ = 0;
    bool broken_ = false;
};

// Body readers; each throws std::runtime_error for a body of the wrong size.
uint32_t bodyU32(const Message& message);          // 6 and 10
uint16_t bodyU16(const Message& message);          // 16 and 32
std::string bodyListText(const Message& message);  // 3 without its zero byte

struct ServerVersion {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t revision = 0;
};
ServerVersion bodyServerVersion(const Message& message);

// One entry of an asynchronous-reply record.
struct AsyncReply {
    uint64_t timestamp = 0;
    uint64_t value = 0;
    uint16_t command = 0;
    uint16_t result = 0;
    uint32_t tag = 0;
};

// One entry of a data record. Which fields hold depends on the record's code.
struct RecordEntry {
    uint64_t timestamp = 0;  // codes carrying a time stamp (32, 33, 38, samples, vector blocks)
    double number = 0;       // 1, 32
    int64_t integer = 0;     // 2, 33
    std::string text;        // 7, 38
    Bytes bytes;             // samples (3, 5, 6, 46, 68) and vector blocks (67): the whole entry
};

// One data record.
struct DataRecord {
    uint16_t code = 0;
    uint32_t count = 0;
    std::string path;
    std::vector<RecordEntry> entries;  // every code but 8, 35 and 50
    std::vector<AsyncReply> replies;   // code 50
    Bytes rest;  // codes 8 and 35, and unknown codes: the bytes after the head
};

// The records of a type-15 body; throws std::runtime_error for a malformed one.
std::vector<DataRecord> decodeDataRecords(const Bytes& body);
// The one record of a type-15 message.
DataRecord decodeDataRecord(const Message& message);

// Bytes of one entry of the fixed-size codes; 0 for the others.
std::size_t fixedEntryBytes(uint16_t code);

// A connection to a server on 127.0.0.1.
class ProtocolClient {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ProtocolClient(uint16_t port,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~ProtocolClient();
    ProtocolClient(const ProtocolClient&) = delete;
    ProtocolClient& operator=(const ProtocolClient&) = delete;

    // Reads the greeting line, CR LF included.
    std::string readGreeting();
    // Sends a text line and the newline.
    void sendLine(std::string_view line);
    // Greeting, reply line, then the version message, which it returns.
    Message handshake(std::string_view reply = "proto bin v4 r38985");

    // Sends a request with the next reference (1 up, never 0) and returns the reference.
    uint16_t request(uint16_t type, std::string_view path, const Bytes& block = {});
    // Sends a request with a reference of the caller's choice.
    void requestWith(uint16_t type, uint16_t reference, std::string_view path,
                     const Bytes& block = {});
    void sendRaw(const Bytes& bytes);

    // Waits until every request sent so far has been answered: sends an echo and reads up to
    // its answer (requests are answered in order). Throws std::runtime_error on a time-out or a
    // closed connection.
    void fence();
    // The messages answering the request with this reference, after a fence; taken out.
    std::vector<Message> answers(uint16_t reference);
    // request + answers.
    std::vector<Message> call(uint16_t type, std::string_view path, const Bytes& block = {});

    // Reads one message (any reference) within the time-out and files it: pushes into pushes(),
    // answers by reference. Returns it, or nothing on time-out or close.
    std::optional<Message> receiveOne(std::chrono::milliseconds timeout);
    // Reads until `done` holds or the time-out passes; returns whether it holds.
    bool receiveUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Reads until a pushed message satisfies `match`; returns it (taken out of pushes()).
    std::optional<Message> waitPush(const std::function<bool(const Message&)>& match,
                                    std::chrono::milliseconds timeout);

    std::deque<Message>& pushes() { return pushes_; }
    // Whether the server closed the connection within the time-out (messages read meanwhile are
    // filed as usual).
    bool seesClose(std::chrono::milliseconds timeout);
    bool closed() const { return closed_; }
    void close();
    int fd() const { return fd_; }

  private:
    void sendAll(const uint8_t* bytes, std::size_t length);
    // Reads what is there within the time-out into the decoder; false on close or time-out.
    bool readSome(std::chrono::milliseconds timeout);
    void file(const Message& message);
    uint16_t nextReference();

    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    MessageDecoder decoder_;
    std::string lineBuffer_;
    uint16_t reference_ = 0;
    bool closed_ = false;
    std::map<uint16_t, std::vector<Message>> answers_;
    std::deque<Message> pushes_;
};

}  // namespace talvo::test::proto
