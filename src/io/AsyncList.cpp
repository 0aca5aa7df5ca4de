/*
 * Runs device discovery rounds over UDP from one local interface. sendRequest opens a socket bound
 * to the interface address and sends the request datagram. collectAnswers then drives the object's
 * own io_context on the calling thread, posting one receive at a time beside a silence timer.
 * handleAnswer parses each datagram and keeps device answers in currentRound_, keyed by sender
 * address. At the end of a round the two maps are swapped, so an instrument that answers in
 * consecutive rounds keeps the same AsyncListDevice object. Interface_DeviceList wraps one
 * AsyncList and pairs one send with one round.
 */
#include "io/AsyncList.h"

#include <boost/asio/ip/multicast.hpp>
#include <boost/system/system_error.hpp>

#include "foundation/QVLogger.h"
#include "io/DeviceWire.h"
#include "io/DiscoveryAnswer.h"
#include "platform/ErrorCodes.h"

namespace talvo {

namespace {

namespace asio = boost::asio;
namespace winerror = platform::winerror;

// Answers are at most this long. Linux cuts a longer datagram silently, so one byte more is
// received and a full buffer counts as too large.
constexpr std::size_t kAnswerBufferSize = 800;

}  // namespace

std::string udpEndpointText(const asio::ip::udp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

AsyncList::AsyncList(const asio::ip::address_v4& interfaceAddress, uint16_t devicePort,
                     uint16_t requestPort, DiscoveryRoundLimits limits)
    : devicePort_(devicePort),
      requestPort_(requestPort),
      limits_(limits),
      interfaceAddress_(interfaceAddress),
      socket_(io_),
      timer_(io_) {}

// Error codes are passed and ignored, so destruction does not throw when the timer or socket is
// already closed.
AsyncList::~AsyncList() {
    boost::system::error_code ignored;
    timer_.cancel(ignored);
    socket_.close(ignored);
    io_.stop();
}

// Opening happens only once, so sendRequest and collectAnswers share one socket and answers return
// to the port the request left from. Port 0 lets the platform pick the port.
void AsyncList::openSocket() {
    if (socket_.is_open()) {
        return;
    }
    socket_.open(asio::ip::udp::v4());
    // reuse_address is on only for the bind and is switched off right after it.
    socket_.set_option(asio::socket_base::reuse_address(true));
    socket_.bind(asio::ip::udp::endpoint(interfaceAddress_, 0));
    socket_.set_option(asio::socket_base::reuse_address(false));
    // With the unspecified address the platform's default multicast interface is left in place.
    if (!interfaceAddress_.is_unspecified()) {
        boost::system::error_code error;
        socket_.set_option(asio::ip::multicast::outbound_interface(interfaceAddress_), error);
        if (error) {
            throw boost::system::system_error(error, "set_option");
        }
    }
}

void AsyncList::sendRequest(const asio::ip::address& address) {
    openSocket();
    const auto request = discoveryRequest();
    boost::system::error_code error;
    socket_.send_to(asio::buffer(request), asio::ip::udp::endpoint(address, requestPort_), 0,
                    error);
    if (error) {
        throw boost::system::system_error(error, "send_to");
    }
}

// Clearing answerReceived_ before posting makes the wait loop in collectAnswers wait for this
// receive's own completion. The handler captures this, so the receive must be completed or drained
// before the object goes away.
void AsyncList::startReceive() {
    answerReceived_ = false;
    buffer_.assign(kAnswerBufferSize + 1, 0);
    socket_.async_receive_from(asio::buffer(buffer_), sender_,
                               [this](const boost::system::error_code& error, std::size_t size) {
                                   handleAnswer(error, size);
                               });
}

std::vector<std::shared_ptr<AsyncListDevice>> AsyncList::collectAnswers() {
    timedOut_ = false;
    currentRound_.clear();
    openSocket();
    io_.restart();
    std::size_t answers = 0;
    for (;;) {
        // Each answer posts a fresh receive and re-arms the timer, so silence is counted from the
        // last answer. With 3000 ms and answers at 1 s and 2.5 s, the round ends about 5.5 s after
        // it starts.
        startReceive();
        timer_.expires_after(limits_.silence);
        timer_.async_wait([this](const boost::system::error_code& error) {
            // A timer that is cancelled or re-armed completes with operation_aborted, which must
            // not end the round.
            if (error != asio::error::operation_aborted) {
                timedOut_ = true;
            }
        });
        while (!answerReceived_ && !timedOut_) {
            // run_one returns 0 when io_ has no work left, which would otherwise spin forever.
            if (io_.run_one() == 0) {
                timedOut_ = true;  // nothing left to wait for
            }
        }
        if (timedOut_) {
            break;
        }
        timer_.cancel();
        // Every completion counts, including errors and non-device answers, because handleAnswer
        // marks each one as received.
        if (++answers >= limits_.maxAnswers) {
            break;
        }
    }
    // Drain: deliver the completions of whatever is still outstanding.
    boost::system::error_code ignored;
    // A round that ended by silence still has a receive posted. Cancelling it and running io_ to
    // the end delivers its aborted completion now, so no handler touches buffer_ or the maps
    // during the next round. restart then readies io_ for the next run.
    socket_.cancel(ignored);
    timer_.cancel();
    io_.run();
    io_.restart();

    // The swap makes the returned list follow the std::map's address order. The old round left in
    // currentRound_ is cleared when the next round starts.
    lastRound_.swap(currentRound_);
    std::vector<std::shared_ptr<AsyncListDevice>> devices;
    devices.reserve(lastRound_.size());
    for (const auto& item : lastRound_) {
        devices.push_back(item.second);
    }
    return devices;
}

// Each completion, failed or not, sets answerReceived_ so the wait loop moves on. Only a time-out
// error ends the round early, and an abort is not logged.
void AsyncList::handleAnswer(const boost::system::error_code& error, std::size_t size) {
    answerReceived_ = true;
    if (error) {
        const int number = platform::windowsErrorNumber(error);
        if (number == winerror::kMessageSize || number == winerror::kNoBufferSpace) {
            QV_LOG(status) << "AsyncList: Got a too large answer from " << udpEndpointText(sender_);
        } else if (number == winerror::kTimedOut) {
            QV_LOG(status) << "AsyncList: Timeout.";
            timedOut_ = true;
        } else if (number != winerror::kOperationAborted) {
            QV_LOG(error) << "AsyncList: " << error.message();
        }
        return;
    }
    // A size of 801 means the datagram filled the spare byte.
    if (size > kAnswerBufferSize) {
        QV_LOG(status) << "AsyncList: Got a too large answer from " << udpEndpointText(sender_);
        return;
    }
    const asio::ip::address address = sender_.address();
    DiscoveryAnswerResult answer =
        parseDiscoveryAnswer(buffer_.data(), size, address.to_string(), udpEndpointText(sender_));
    if (answer.kind != DiscoveryAnswerKind_enum::device) {
        return;
    }
    // operator[] makes an empty slot for a first answer. A sender known from the last round reuses
    // its object, so holders of that pointer see the new info. A repeated answer within a round
    // only overwrites info.
    std::shared_ptr<AsyncListDevice>& entry = currentRound_[address];
    const auto known = lastRound_.find(address);
    if (known != lastRound_.end()) {
        entry = known->second;
    } else if (!entry) {
        entry = std::make_shared<AsyncListDevice>();
        entry->address = address;
        entry->devicePort = devicePort_;
        QV_LOG(debug) << "AsyncList: Found new device ip=" << address.to_string() << ", "
                      << answer.info.toString();
    }
    entry->info = answer.info;
}

Interface_DeviceList::Interface_DeviceList(uint16_t devicePort, uint16_t requestPort,
                                           DiscoveryRoundLimits limits)
    : list_(std::make_shared<AsyncList>(asio::ip::address_v4(), devicePort, requestPort, limits)) {}

Interface_DeviceList::Interface_DeviceList(const std::string& interfaceAddress, uint16_t devicePort,
                                           uint16_t requestPort, DiscoveryRoundLimits limits)
    : list_(std::make_shared<AsyncList>(asio::ip::make_address_v4(interfaceAddress), devicePort,
                                        requestPort, limits)) {}

std::vector<std::shared_ptr<AsyncListDevice>> Interface_DeviceList::probeAddress(
    const asio::ip::address& address) {
    // A send failure throws before any round runs.
    list_->sendRequest(address);
    return list_->collectAnswers();
}

std::vector<std::shared_ptr<AsyncListDevice>> Interface_DeviceList::probeMulticast() {
    return probeAddress(asio::ip::make_address(kDiscoveryMulticastGroup));
}

}  // namespace talvo
