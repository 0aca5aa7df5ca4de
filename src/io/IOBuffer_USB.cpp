/*
 * Carries out the waiting and cancelling that the USB bulk buffers share, and holds their log
 * lines and exceptions out of line. waitOverlapped waits in rounds of the policy's length while
 * the completion record reads pending. Past kOverdueRounds rounds it acts on the transfer in every
 * round. After a successful pipe abort it only collects the result. cancelOverlapped cancels and
 * then sleeps until the record ends or the sleep limit is reached.
 */
#include "io/IOBuffer_USB.h"

#include <cstdio>
#include <string>

#include "foundation/QVException.h"
#include "foundation/QVLogger.h"

namespace talvo::impl {

// The text is built in a 128-byte buffer, and snprintf cuts longer output, so a long message comes
// back truncated.
std::string errorText(const char* format, int error) {
    char text[128];
    std::snprintf(text, sizeof text, format, error);
    return text;
}

namespace {

int overdueAction(OverlappedFile& file, UsbDevice* device, uint8_t pipe, OverlappedEvent& event,
                  OverdueAction action) {
    // A policy that asks for a pipe abort falls back to cancelling I/O when no device is given, as
    // HardwareKestaUSB::device returns null.
    if (action == OverdueAction::abortPipe && device != nullptr) {
        return device->abortPipe(pipe);
    }
    return file.cancelIo(&event);
}

}  // namespace

int waitOverlapped(OverlappedFile& file, UsbDevice* device, uint8_t pipe, OverlappedEvent& event,
                   const UsbWaitPolicy& policy) {
    int round = 0;
    bool aborted = false;
    while (event.isPending() && !aborted) {
        // With kOverdueRounds 200 this first fires in round 201. The suffix completes the
        // millisecond count: 201 followed by "00ms)" reads 20100 ms for 100 ms rounds, and 201
        // followed by "0ms)" reads 2010 ms for 10 ms rounds.
        if (round > kOverdueRounds) {
            QV_LOG(error) << "Serious fail. Too long timeout (" << round << policy.overdueSuffix;
            const int error = overdueAction(file, device, pipe, event, policy.overdue);
            if (error != platform::winerror::kSuccess) {
                QV_LOG(error) << errorText("Error %d during read cancel.", error);
            } else if (policy.overdue == OverdueAction::abortPipe) {
                aborted = true;
            }
        }
        ++round;
        if (file.waitEvent(event, policy.round) != platform::winerror::kSuccess &&
            policy.waitFailure != nullptr) {
            QV_LOG(error) << policy.waitFailure;
            QV_THROW(QVIOInternalException(policy.waitFailure));
        }
    }
    // Collecting the result waits for it, as the overlapped result call does.
    while (event.isPending()) {
        // This loop has no round limit: it runs until the record ends or a wait fails, and a
        // failed wait's error is returned in place of the transfer's.
        const int error = file.waitEvent(event, policy.round);
        if (error != platform::winerror::kSuccess) {
            return error;
        }
    }
    return event.error();
}

bool cancelOverlapped(OverlappedFile& file, OverlappedEvent& event) {
    const int error = file.cancelIo(&event);
    if (error != platform::winerror::kSuccess) {
        QV_LOG(error) << errorText("Error %d during read cancel.", error);
    }
    int sleeps = 0;
    while (event.isPending()) {
        // The alertable sleep: completions are handled while it lasts.
        file.waitEvent(event, kCancelSleep);
        ++sleeps;
        // The cancel is given up after 11 sleeps of 100 ms, about 1.1 s; the errors of the waits
        // themselves are not checked.
        if (sleeps >= kCancelSleeps && event.isPending()) {
            QV_LOG(error) << "Could not cancel all transfers. "
                          << "This should never happen as it will create resource leakage.";
            return false;
        }
    }
    return true;
}

void UsbBufferReport::timeoutInReadAsync(uint64_t dataSize, uint64_t size) {
    QV_LOG(status) << "readAsync: Resize in timeout from " << dataSize << " to " << size;
}

void UsbBufferReport::throwReadTimeout(const char* text) {
    QV_THROW(QVIOTimeoutException(std::string(text)));
}

void UsbBufferReport::throwReadError(const char* format, int error) {
    QV_THROW(QVIOInternalException(errorText(format, error)));
}

void UsbBufferReport::logStatusOnSuccess(uint32_t status, uint64_t overlappedSize,
                                         uint64_t transferred) {
    // The bytes are kept: a status word beside a successful result is only reported.
    QV_LOG(warning) << "Size Overlapped: " << overlappedSize << ", Size: " << transferred
                    << ", Error: " << status << ".";
}

void UsbBufferReport::throwWriteTimeout(const char* text) {
    QV_THROW(QVIOTimeoutException(std::string(text)));
}

void UsbBufferReport::throwWriteError(const char* format, int error) {
    QV_THROW(QVIOInternalException(errorText(format, error)));
}

// It is noexcept because the destructors call it. An exception that is not a std::exception is
// logged with empty text.
void UsbBufferReport::logCancelFailure(std::exception_ptr failure) noexcept {
    try {
        std::string text;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
        }
        logCancelException(text);
    } catch (...) {
        // Logging itself failed on the way out; nothing is left to report to.
    }
}

void logCancelException(const std::string& text) {
    QV_LOG(error) << "Caught an exception during cancelling all pending transfers. "
                  << "This may result in resource leakage. " << text;
}

}  // namespace talvo::impl
