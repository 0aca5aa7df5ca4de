/*
 * Turns each decoded request into its answer messages. handle picks a handler by message type.
 * Each handler runs its core call inside attempt, which converts exceptions into an Outcome, and
 * then sends either a reply or an error message under the request's reference; gets and sets
 * follow their reply with a DATA message. Asynchronous requests answer with a reply record in a
 * DATA message with reference 0. All handlers share one reply buffer, and each send takes over its
 * contents, so a body is built and sent before the next one starts.
 */
#include "server/SessionDispatch.h"

#include <exception>
#include <string>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"
#include "nodes/APINodeVisitor.h"
#include "server/SessionMessages.h"
#include "server/SessionRequest.h"

namespace talvo {

namespace {

// How a call into the core ended.
struct Outcome {
    // kNotFound and kReadOnly are kept apart from kFailed so that handlers can answer a missing
    // path with found false and a write refusal with its own code.
    enum Kind { kDone, kNotFound, kReadOnly, kFailed };
    Kind kind = kDone;
    uint16_t code = 0;  // the exception's own code; 0x800E for one outside the family
    std::string text;

    bool done() const { return kind == kDone; }
};

// Runs a call into the core and catches what it raises. Only the core runs inside, never the
// session's output, so a lost connection still ends the session.
template <typename Call>
Outcome attempt(Call&& call) {
    // A default Outcome is kDone, so returning it untouched after the call means success.
    Outcome outcome;
    try {
        call();
        return outcome;
    } catch (const QVNotFoundException& e) {
        outcome = {Outcome::kNotFound, static_cast<uint16_t>(e.code()), e.message()};
    } catch (const QVReadOnlyException& e) {
        outcome = {Outcome::kReadOnly, static_cast<uint16_t>(e.code()), e.message()};
    } catch (const QVException& e) {
        outcome = {Outcome::kFailed, static_cast<uint16_t>(e.code()), e.message()};
    } catch (const std::exception& e) {
        // A failure outside the family (a conversion, an allocation) is answered like any
        // other failure of the request; it must not end the session.
        outcome = {Outcome::kFailed, kErrorRequestFailed, e.what()};
    }
    // Every caught failure is logged as a warning, including not-found, before the handler chooses
    // its answer.
    QV_LOG(warning) << outcome.text;
    return outcome;
}

std::string pathOf(const SessionRawSeqRD_t& request) {
    return std::string(request.path);
}

// Only the three SYNC_SET types ask the core for a synchronous set; the plain SET types pass
// false.
bool isSync(uint16_t type) {
    return type == BINMSGTYPE_SYNC_SET_INT || type == BINMSGTYPE_SYNC_SET_DOUBLE ||
           type == BINMSGTYPE_SYNC_SET_STRING;
}

}  // namespace

bool SessionDispatcher::handle(const SessionRawSeqRD_t& request, SessionOutput& out,
                               std::vector<uint8_t>& reply) {
    // Each handled type returns true once answered; an unknown type returns false without sending
    // anything.
    switch (request.type) {
        case BINMSGTYPE_LIST_NODES:
            listNodes(request, out, reply);
            return true;
        case BINMSGTYPE_GET:
            get(request, out, reply);
            return true;
        case BINMSGTYPE_GET_QUEUED:
            getQueued(request, out, reply);
            return true;
        case BINMSGTYPE_SET_INT:
        case BINMSGTYPE_SET_DOUBLE:
        case BINMSGTYPE_SET_STRING:
        case BINMSGTYPE_SYNC_SET_INT:
        case BINMSGTYPE_SYNC_SET_DOUBLE:
        case BINMSGTYPE_SYNC_SET_STRING:
            set(request, out, reply);
            return true;
        case BINMSGTYPE_SUBSCRIBE:
        case BINMSGTYPE_UNSUBSCRIBE:
            subscription(request, out, reply);
            return true;
        case BINMSGTYPE_ECHO:
            // The echo reply sends back the reply buffer as it is, empty between requests, so it
            // has no body.
            out.send(BINMSGTYPE_ECHO_REPLY, request.reference, reply);
            return true;
        case BINMSGTYPE_DEVICE_CONNECT:
        case BINMSGTYPE_DEVICE_DISCONNECT:
            deviceConnection(request, out, reply);
            return true;
        case BINMSGTYPE_SYNC:
            sync(request, out, reply);
            return true;
        case BINMSGTYPE_SUBSCRIBE_ASYNC:
        case BINMSGTYPE_UNSUBSCRIBE_ASYNC:
            subscriptionAsync(request, out, reply);
            return true;
        case BINMSGTYPE_GET_ASYNC:
            getAsync(request, out, reply);
            return true;
        case BINMSGTYPE_VECTOR_WRITE:
            vectorWrite(request, out, reply);
            return true;
        case BINMSGTYPE_VECTOR_WRITE_GET_STATUS:
            QV_LOG(debug) << "BINMSGTYPE_VECTOR_WRITE_GET_STATUS";
            appendVectorStatusAnswer(reply);
            out.send(BINMSGTYPE_VECTOR_WRITE_GET_STATUS_REPLY, request.reference, reply);
            return true;
        default:
            QV_LOG(error) << "Illegal message type " << request.type;
            return false;
    }
}

void SessionDispatcher::sendError(const SessionRawSeqRD_t& request, SessionOutput& out,
                                  std::vector<uint8_t>& reply, uint16_t code) {
    // Clears any partial body first, so an error message never carries leftovers of the answer
    // that failed.
    reply.clear();
    appendErrorCode(reply, code);
    out.send(BINMSGTYPE_ERROR, request.reference, reply);
}

void SessionDispatcher::sendAsyncReply(SessionOutput& out, std::vector<uint8_t>& reply,
                                       uint16_t command, uint16_t result, uint32_t tag) {
    const AsyncReplyRecord entry = asyncReplyEntry(static_cast<AsyncCommand>(command), result, tag);
    // The record is time-stamped with the core's server clock and goes out like the data push's
    // records: a DATA message with reference 0.
    appendAsyncReplies(reply, &entry, 1, [this] { return core_.serverTimestamp(); });
    out.send(BINMSGTYPE_DATA, 0, reply);
}

void SessionDispatcher::listNodes(const SessionRawSeqRD_t& request, SessionOutput& out,
                                  std::vector<uint8_t>& reply) {
    std::string list;
    // The flags are read inside attempt, so an exception from reading the request block is
    // answered with an error, the same as a core failure.
    const Outcome outcome = attempt([&] {
        const uint64_t flags = RequestBlockReader(request).u64();
        list = core_.listNodes(pathOf(request), flags);
    });
    if (!outcome.done()) {
        sendError(request, out, reply, kErrorRequestFailed);
        return;
    }
    appendListText(reply, list);
    out.send(BINMSGTYPE_LIST_NODES_REPLY, request.reference, reply);
}

void SessionDispatcher::get(const SessionRawSeqRD_t& request, SessionOutput& out,
                            std::vector<uint8_t>& reply) {
    std::shared_ptr<NodeBase> node;
    const Outcome outcome = attempt([&] { node = core_.get(pathOf(request)); });
    // A missing path is an ordinary answer, GET_REPLY with found false, not an error message.
    if (outcome.kind == Outcome::kNotFound) {
        appendFoundAnswer(reply, false);
        out.send(BINMSGTYPE_GET_REPLY, request.reference, reply);
        return;
    }
    if (!outcome.done()) {
        sendError(request, out, reply, kErrorRequestFailed);
        return;
    }
    // Kept only after a successful get; a failed one leaves the previous node in place.
    lastNode_ = node;
    appendFoundAnswer(reply, true);
    out.send(BINMSGTYPE_GET_REPLY, request.reference, reply);
    if (node) {
        // The found answer was taken by send, so the visitor writes into an empty buffer. With a
        // null node, or when nothing is written, the found-true reply is followed by a
        // kErrorNoDataRecord error instead of data.
        APINodeVisitor visitor(*node, reply, bufferSize_, true, protocolV4_);
    }
    if (reply.empty()) {
        sendError(request, out, reply, kErrorNoDataRecord);
        return;
    }
    out.send(BINMSGTYPE_DATA, request.reference, reply);
}

void SessionDispatcher::getQueued(const SessionRawSeqRD_t& request, SessionOutput& out,
                                  std::vector<uint8_t>& reply) {
    // Queues the value with tag 0, so no reply record follows. Not-found is answered as found
    // false; the other failures get an error message.
    const Outcome outcome = attempt([&] { core_.getAsync(pathOf(request), 0); });
    if (outcome.kind == Outcome::kFailed || outcome.kind == Outcome::kReadOnly) {
        sendError(request, out, reply, kErrorRequestFailed);
        return;
    }
    appendFoundAnswer(reply, outcome.done());
    out.send(BINMSGTYPE_GET_REPLY, request.reference, reply);
}

void SessionDispatcher::set(const SessionRawSeqRD_t& request, SessionOutput& out,
                            std::vector<uint8_t>& reply) {
    const bool sync = isSync(request.type);
    // Echo defaults are integer type with value 1. A double set changes only the type. A string
    // set keeps the integer type and echoes the text length: setting "abc" echoes 3.
    ApiValueType_enum echoCode = APIVALUE_INTEGER;
    uint64_t echoValue = 1;
    const Outcome outcome = attempt([&] {
        RequestBlockReader block(request);
        switch (request.type) {
            case BINMSGTYPE_SET_INT:
            case BINMSGTYPE_SYNC_SET_INT:
                // Integers reach the core as double, because the core interface has only double
                // and string sets.
                core_.set(pathOf(request), static_cast<double>(block.i64()), sync);
                break;
            case BINMSGTYPE_SET_DOUBLE:
            case BINMSGTYPE_SYNC_SET_DOUBLE:
                echoCode = APIVALUE_DOUBLE;
                core_.set(pathOf(request), block.f64(), sync);
                break;
            default: {
                const std::string_view text = block.longString();
                echoValue = text.size();
                core_.set(pathOf(request), std::string(text), sync);
                break;
            }
        }
    });
    switch (outcome.kind) {
        case Outcome::kDone:
            break;
        case Outcome::kNotFound:
            appendFoundAnswer(reply, false);
            out.send(BINMSGTYPE_SET_REPLY, request.reference, reply);
            return;
        case Outcome::kReadOnly:
            sendError(request, out, reply, kErrorReadOnly);
            return;
        case Outcome::kFailed:
            sendError(request, out, reply, kErrorRequestFailed);
            return;
    }
    // On success two messages go out: SET_REPLY with found true, then a DATA echo of the path with
    // the type and value chosen above.
    appendFoundAnswer(reply, true);
    out.send(BINMSGTYPE_SET_REPLY, request.reference, reply);
    appendSetEcho(reply, echoCode, request.path, echoValue);
    out.send(BINMSGTYPE_DATA, request.reference, reply);
}

void SessionDispatcher::subscription(const SessionRawSeqRD_t& request, SessionOutput& out,
                                     std::vector<uint8_t>& reply) {
    const bool subscribe = request.type == BINMSGTYPE_SUBSCRIBE;
    const Outcome outcome = attempt([&] {
        if (subscribe) {
            core_.subscribe(pathOf(request));
        } else {
            core_.unsubscribe(pathOf(request));
        }
    });
    if (!outcome.done()) {
        sendError(request, out, reply, kErrorRequestFailed);
        return;
    }
    out.send(subscribe ? BINMSGTYPE_SUBSCRIBE_REPLY : BINMSGTYPE_UNSUBSCRIBE_REPLY,
             request.reference, reply);
}

void SessionDispatcher::subscriptionAsync(const SessionRawSeqRD_t& request, SessionOutput& out,
                                          std::vector<uint8_t>& reply) {
    const bool subscribe = request.type == BINMSGTYPE_SUBSCRIBE_ASYNC;
    uint32_t tag = 0;
    const Outcome tagRead = attempt([&] { tag = RequestBlockReader(request).u32(); });
    if (!tagRead.done()) {
        // Without a tag there is nothing to reply to.
        sendError(request, out, reply, kErrorRequestFailed);
        return;
    }
    const Outcome outcome = attempt([&] {
        if (subscribe) {
            core_.subscribe(pathOf(request));
        } else {
            core_.unsubscribe(pathOf(request));
        }
    });
    // The core's outcome never becomes an error message here; it becomes the record's result, 0 on
    // success or kErrorRequestFailed.
    sendAsyncReply(out, reply, subscribe ? ASYNC_CMD_SUBSCRIBE : ASYNC_CMD_UNSUBSCRIBE,
                   outcome.done() ? 0 : kErrorRequestFailed, tag);
}

void SessionDispatcher::getAsync(const SessionRawSeqRD_t& request, SessionOutput& out,
                                 std::vector<uint8_t>& reply) {
    uint32_t tag = 0;
    const Outcome tagRead = attempt([&] { tag = RequestBlockReader(request).u32(); });
    if (!tagRead.done()) {
        sendError(request, out, reply, kErrorRequestFailed);
        return;
    }
    // Tag 0 is refused without calling the core, and a successful queue sends nothing now.
    if (tag != 0 && attempt([&] { core_.getAsync(pathOf(request), tag); }).done()) {
        return;  // the value and its reply record come with the data push
    }
    // Reached for tag 0 or a failed core call; the failure record carries the request's tag, even
    // 0.
    sendAsyncReply(out, reply, ASYNC_CMD_GET, kErrorRequestFailed, tag);
}

void SessionDispatcher::deviceConnection(const SessionRawSeqRD_t& request, SessionOutput& out,
                                         std::vector<uint8_t>& reply) {
    const bool connect = request.type == BINMSGTYPE_DEVICE_CONNECT;
    const Outcome outcome = attempt([&] {
        RequestBlockReader block(request);
        // Both requests start with the serial; only connect reads a second short string, the
        // interface name.
        const std::string serial(block.shortString());
        if (connect) {
            const std::string interfaceName(block.shortString());
            QV_LOG(debug) << "BINMSGTYPE_DEVICE_CONNECT deviceSerial=" << serial
                          << ", deviceInterface=" << interfaceName;
            connectDevice(devices_, serial, interfaceName);
        } else {
            QV_LOG(debug) << "BINMSGTYPE_DEVICE_DISCONNECT deviceSerial=" << serial;
            disconnectDevice(devices_, serial);
        }
    });
    if (!outcome.done()) {
        // Device errors answer with outcome.code: the exception's own code, or kErrorRequestFailed
        // for one outside the QVException family.
        sendError(request, out, reply, outcome.code);
        return;
    }
    out.send(connect ? BINMSGTYPE_DEVICE_CONNECT_REPLY : BINMSGTYPE_DEVICE_DISCONNECT_REPLY,
             request.reference, reply);
}

void SessionDispatcher::sync(const SessionRawSeqRD_t& request, SessionOutput& out,
                             std::vector<uint8_t>& reply) {
    QV_LOG(debug) << "BINMSGTYPE_SYNC";
    // Order matters here. After the sync, the gathered data is read into the push's maps, and
    // requestPoll then makes the next push step poll again and begin a new walk from the first
    // map.
    const Outcome outcome = attempt([&] {
        core_.sync();
        core_.readAll(push_.outputMaps());
        push_.requestPoll();
    });
    if (!outcome.done()) {
        sendError(request, out, reply, outcome.code);
        return;
    }
    out.send(BINMSGTYPE_SYNC_REPLY, request.reference, reply);
}

void SessionDispatcher::vectorWrite(const SessionRawSeqRD_t& request, SessionOutput& out,
                                    std::vector<uint8_t>& reply) {
    Outcome outcome;
    // Catches on its own instead of through attempt. Not-found and read-only map to their vector
    // codes, and other failures are logged as errors rather than warnings.
    try {
        const VectorWriteBlock block = readVectorWriteBlock(request.data, request.blockSize);
        QV_LOG(debug) << vectorWriteLogText(block);
        // The length check runs before the core sees the elements; a throw from it becomes an
        // error answer with that exception's code.
        checkVectorWriteLength(block);
        core_.vectorWrite(pathOf(request), block.totalElements, block.blockOffset,
                          block.blockElements, block.vectorElementType, block.elements);
    } catch (const QVNotFoundException& e) {
        QV_LOG(warning) << e.message();
        outcome = {Outcome::kNotFound, kErrorVectorPathMissing, e.message()};
    } catch (const QVReadOnlyException& e) {
        QV_LOG(warning) << e.message();
        outcome = {Outcome::kReadOnly, kErrorReadOnly, e.message()};
    } catch (const QVException& e) {
        QV_LOG(error) << e.message();
        outcome = {Outcome::kFailed, static_cast<uint16_t>(e.code()), e.message()};
    } catch (const std::exception& e) {
        QV_LOG(error) << e.what();
        outcome = {Outcome::kFailed, kErrorRequestFailed, e.what()};
    }
    if (!outcome.done()) {
        sendError(request, out, reply, outcome.code);
        return;
    }
    // Only a write that raised nothing gets the vector-write answer.
    appendVectorWriteAnswer(reply);
    out.send(BINMSGTYPE_VECTOR_WRITE_REPLY, request.reference, reply);
}

}  // namespace talvo
