/*
 * Implements CalibStorage, which moves an impedance channel's internal and user calibrations
 * between Kesta ".cal" files, the Pell flash, client JSON and the INFO/VALID nodes. A file read or
 * a flash buffer goes into loadBlob, which parses into a fresh CalibTraces, swaps it in, arms the
 * JSON transfer and reports through the host. Client JSON goes through uploadCalibrationJson
 * instead, and nothing is published back. For Pell, storeCalibrations arms the blob transfers and
 * sets pending flags, the length callbacks clear them, and the periodic stepFlashState turns the
 * flags into READ, COMMIT and WRITTEN actions.
 */
#include "modules/CalibStorage.h"

#include <fstream>
#include <sstream>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>

#include "foundation/FileReplace.h"
#include "foundation/Json.h"
#include "foundation/QVException.h"
#include "foundation/QVFolder.h"
#include "foundation/QVLogger.h"

namespace talvo {

namespace {

namespace fs = boost::filesystem;

// The blob's total length is a u32: a larger file cannot hold one.
constexpr uintmax_t kLargestBlob = 0xFFFFFFFF;

// Builds the INFO text for the internal slot. modeAsText selects the mode's name or its number:
// loadBlob passes false and uploadCalibrationJson passes true, so the two paths show the mode
// differently.
void writeInternalInfo(std::ostream& out, const CalibTraces& calib, bool modeAsText) {
    out << "Mode: ";
    if (modeAsText) {
        out << impedanceCalibrationModeToString(calib.mode);
    } else {
        out << static_cast<uint32_t>(calib.mode);
    }
    out << "\nTime: " << calib.TIME << "\nDevice: " << calib.DEVICE
        << "\nVersion: " << calib.VERSION << "\nInternal Traces: " << calib.traces.size()
        << "\nOpen Model: " << (calib.usesOpenModel() ? 1 : 0) << "\nComment: " << calib.COMMENT;
}

// The user text always names the mode and adds the frequency grid, e.g. "Freq Start: 1000 Hz".
void writeUserInfo(std::ostream& out, const CalibTraces& calib) {
    out << "Mode: " << impedanceCalibrationModeToString(calib.mode) << "\nTime: " << calib.TIME
        << "\nDevice: " << calib.DEVICE << "\nVersion: " << calib.VERSION
        << "\nUser Traces: " << calib.traces.size() << "\nComment: " << calib.COMMENT
        << "\nFreq Start: " << calib.START << " Hz"
        << "\nFreq Stop: " << calib.STOP << " Hz"
        << "\nFreq Points: " << calib.POINTS;
}

// Used only in log lines.
const char* slotName(CalibSlot slot) {
    return slot == CalibSlot::internal ? "internal" : "user";
}

}  // namespace

// The return after the switch covers values cast into FlashState that match no enumerator.
std::string flashStateToString(FlashState state) {
    switch (state) {
        case FLASH_STATE_WAIT_INIT:
            return "FLASH_STATE_WAIT_INIT";
        case FLASH_STATE_IDLE:
            return "FLASH_STATE_IDLE";
        case FLASH_STATE_BUSY_WRITE:
            return "FLASH_STATE_BUSY_WRITE";
        case FLASH_STATE_BUSY_VECTOR_WRITE:
            return "FLASH_STATE_BUSY_VECTOR_WRITE";
    }
    return "unknown";
}

// The cursor is built from the member after it has taken the content, not from the moved-from
// argument.
void CalibTransfer::arm(std::vector<uint8_t> content) {
    bytes = std::move(content);
    cursor = VectorBlockCursor(0, bytes);
}

CalibStorage::CalibStorage(std::string deviceId, uint64_t channel, ImpedanceFamily family,
                           bool flashStoreOption, CalibStorageHost& host)
    : deviceId_(std::move(deviceId)),
      channel_(channel),
      family_(family),
      flashStoreOption_(flashStoreOption),
      host_(host) {}

// DEVICE is set first, so a calibration that no file replaces still names this device. A blob that
// loads replaces the whole calibration, DEVICE included.
void CalibStorage::loadAtStart() {
    internal_.DEVICE = deviceId_;
    user_.DEVICE = deviceId_;
    std::vector<uint8_t> bytes;
    if (loadCalibrationFile(bytes, "Internal", CalibSlot::internal)) {
        loadInternalCalibrationBlob(bytes);
    }
    // Starts the user read from an empty buffer, whatever the internal read left behind.
    bytes.clear();
    if (loadCalibrationFile(bytes, "User", CalibSlot::user)) {
        loadUserCalibrationBlob(bytes);
    }
}

// Prefix "User" and device "dev1234" give
// ".../Tevarin/Ostrel/qvServer/UserCalibration_dev1234.cal" under the user settings folder.
std::string CalibStorage::calibrationFilePath(const std::string& prefix) const {
    const fs::path folder =
        fs::path(QVFolder::getQVFolder(QVFolder::userSettings)) / "Tevarin" / "Ostrel" / "qvServer";
    return (folder / (prefix + "Calibration_" + deviceId_ + ".cal")).string();
}

// Vorn gets a warning, Pell returns false silently, and only Kesta reads a file. Only thrown
// failures reach infoSlot's INFO; a missing or empty file is just logged.
bool CalibStorage::loadCalibrationFile(std::vector<uint8_t>& out, const std::string& prefix,
                                       CalibSlot infoSlot) {
    if (family_ == IMPEDANCE_FAMILY_VORN) {
        QV_LOG(warning) << "Loading of calibration data not supported for this device type.";
        return false;
    }
    if (family_ != IMPEDANCE_FAMILY_KESTA) {
        return false;  // Pell instruments keep theirs in flash
    }
    try {
        const std::string path = calibrationFilePath(prefix);
        boost::system::error_code error;
        // The error_code overload does not throw. A missing path, or one that is not a regular
        // file, leaves the stream closed and is reported as "not found".
        const bool regular = fs::is_regular_file(path, error);
        std::ifstream in;
        if (regular) {
            in.open(path, std::ios::binary);
        }
        if (!in.is_open()) {
            QV_LOG(status) << "No " << boost::algorithm::to_lower_copy(prefix)
                           << " impedance calibration data found in " << path;
            return false;
        }
        const uintmax_t size = fs::file_size(path, error);
        // A size error or a file over 4 GiB - 1 throws into the catch below, so it ends in INFO
        // rather than in a partial read.
        if (error || size > kLargestBlob) {
            QV_THROW(QVException("Could not read '" + path + "'."));
        }
        if (size == 0) {
            QV_LOG(error) << "File " << path << " is empty.";
            return false;
        }
        out.resize(size);
        // A short read clears out, so the caller never sees partial bytes.
        if (!in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size))) {
            out.clear();
            QV_THROW(QVException("Could not read '" + path + "'."));
        }
        return true;
    } catch (const QVException& e) {
        const std::string text = std::string("Loading of calibration data failed. ") + e.what();
        QV_LOG(error) << text;
        host_.setCalibInfo(infoSlot, text);
        return false;
    }
}

void CalibStorage::saveCalibrationFile(const CalibTraces& calib, const std::string& prefix,
                                       CalibSlot infoSlot) {
    // Vorn and Pell both end here with a warning.
    if (family_ != IMPEDANCE_FAMILY_KESTA) {
        QV_LOG(warning) << "Saving of calibration data not supported for this device type.";
        return;
    }
    std::vector<uint8_t> blob;
    calib.writeCalibTraceBlob(blob);
    // An empty blob means no traces. The existing file is kept rather than overwritten with
    // nothing.
    if (blob.empty()) {
        QV_LOG(error) << "No calibration data available. Will not create any calibration file.";
        return;
    }
    try {
        const fs::path path = calibrationFilePath(prefix);
        boost::system::error_code error;
        // An error from exists counts as "absent". createDirectories then throws into the catch if
        // the folder really cannot be made.
        if (!fs::exists(path.parent_path(), error)) {
            createDirectories(path.parent_path());
        }
        // The old file stays whole until the new one is complete on disk.
        replaceFile(path.string(), blob);
        QV_LOG(status) << "Saved calibration data.";
    } catch (const QVException& e) {
        const std::string text = std::string("Saving of calibration data failed. ") + e.what();
        QV_LOG(error) << text;
        host_.setCalibInfo(infoSlot, text);
    }
}

// Everything that can throw (parse, summary, JSON) runs before any member changes, so a bad blob
// keeps the old calibration and its armed JSON. Only VALID goes to 0, and INFO is set in both
// cases.
void CalibStorage::loadBlob(CalibSlot slot, const std::vector<uint8_t>& blob) {
    std::string info;
    // Read into a fresh calibration: a blob that does not read leaves the current one in place.
    CalibTraces fresh;
    try {
        fresh.parseCalibTraceBlob(blob);
        std::ostringstream summary;
        if (slot == CalibSlot::internal) {
            writeInternalInfo(summary, fresh, false);
        } else {
            writeUserInfo(summary, fresh);
        }
        std::vector<uint8_t> json;
        fresh.writeCalibTraceJSON(json);
        info = summary.str();
        // The swap comes before calibrationReplaced, so the host rebuilds from the new traces.
        calibration(slot) = std::move(fresh);
        jsonTransfer(slot).arm(std::move(json));
        host_.calibrationReplaced(slot);
        host_.setCalibValid(slot, true);
        QV_LOG(status) << "Loaded calibration data.";
    } catch (const QVException& e) {
        info = std::string("Loading of calibration data failed. ") + e.what();
        QV_LOG(error) << info;
        host_.setCalibValid(slot, false);
    }
    host_.setCalibInfo(slot, info);
}

void CalibStorage::loadInternalCalibrationBlob(const std::vector<uint8_t>& blob) {
    loadBlob(CalibSlot::internal, blob);
}

void CalibStorage::loadUserCalibrationBlob(const std::vector<uint8_t>& blob) {
    loadBlob(CalibSlot::user, blob);
}

// Only JSON parser errors and QVException are caught here; any other exception propagates with the
// calibration unchanged. Error texts say "calibration" for the internal slot and "compensation"
// for the user slot.
bool CalibStorage::uploadCalibrationJson(CalibSlot slot, const std::vector<uint8_t>& text) {
    const bool internal = slot == CalibSlot::internal;
    QV_LOG(status) << "Received " << slotName(slot) << " calib data: " << text.size();
    CalibTraces fresh;
    std::string failure;
    try {
        fresh.parseCalibTraceJSON(text, deviceId_);
    } catch (const boost::property_tree::json_parser::json_parser_error& e) {
        failure = std::string(internal ? "Error parsing JSON calibration data: "
                                       : "Error parsing JSON compensation data: ") +
                  e.what();
    } catch (const QVException& e) {
        failure = std::string(internal ? "Error reading calibration data: "
                                       : "Error reading compensation data: ") +
                  e.what();
    }
    // The fixed prefixes keep failure non-empty even when what() is empty, so an empty string
    // means the parse succeeded.
    if (!failure.empty()) {
        QV_LOG(error) << failure;
        host_.setCalibInfo(slot, failure);
        host_.setCalibValid(slot, false);
        return false;
    }
    calibration(slot) = std::move(fresh);
    std::ostringstream info;
    if (internal) {
        // Reads the member just replaced, so the summary describes the uploaded calibration.
        writeInternalInfo(info, internal_, true);
    } else {
        writeUserInfo(info, user_);
    }
    // The client's text stays the node's value: nothing is published back.
    host_.setCalibInfo(slot, info.str());
    host_.setCalibValid(slot, true);
    host_.calibrationReplaced(slot);
    return true;
}

// An empty buffer changes nothing, not even VALID or INFO. Otherwise it takes the same path as a
// file.
void CalibStorage::flashBufferReceived(CalibSlot slot, const std::vector<uint8_t>& blob) {
    QV_LOG(status) << "Impedance module " << channel_ << ": got " << slotName(slot)
                   << " calibration data from flash buffer, size=" << blob.size();
    if (!blob.empty()) {
        loadBlob(slot, blob);
    }
}

// Only recorded here; stepFlashState acts on it at its next call.
void CalibStorage::onDeviceBusyChanged(bool busy) {
    flash_.deviceBusy = busy;
}

// The arrival of a length counts as the instrument having taken the blob. The value itself is only
// logged.
void CalibStorage::onInternalCalibLengthChanged(int64_t length) {
    QV_LOG(debug) << "Impedance module " << channel_
                  << ": got internal calibration flash buffer length=" << length;
    flash_.internalPending = false;
}

void CalibStorage::onUserCalibLengthChanged(int64_t length) {
    QV_LOG(debug) << "Impedance module " << channel_
                  << ": got user calibration flash buffer length=" << length;
    flash_.userPending = false;
}

bool CalibStorage::storeCalibrations() {
    // Kesta and Vorn go to files (Vorn only warns). Returning true lets STORE fall back to 0 at
    // once.
    if (family_ != IMPEDANCE_FAMILY_PELL) {
        saveCalibrationFile(internal_, "Internal", CalibSlot::internal);
        saveCalibrationFile(user_, "User", CalibSlot::user);
        return true;
    }
    if (!flashStoreOption_) {
        const char* text = "Storing internal device calibration is not permitted to the user.";
        QV_LOG(error) << text;
        host_.setCalibInfo(CalibSlot::internal, text);
        return true;
    }
    // With no internal traces, only the user flag is set, so only the user blob is sent and INFO
    // explains why.
    if (internal_.traces.empty()) {
        // An empty blob would erase the instrument's internal calibration for good.
        const char* text =
            "No internal calibration data available. The instrument keeps its stored one.";
        QV_LOG(error) << text;
        host_.setCalibInfo(CalibSlot::internal, text);
    } else {
        std::vector<uint8_t> blob;
        internal_.writeCalibTraceBlob(blob);
        internalBlob_.arm(std::move(blob));
        flash_.internalPending = true;
    }
    // The user blob is armed and flagged even when user_ has no traces.
    std::vector<uint8_t> blob;
    user_.writeCalibTraceBlob(blob);
    userBlob_.arm(std::move(blob));
    flash_.userPending = true;
    // false keeps STORE set until the state machine reports FLASH_ACTION_WRITTEN.
    return false;
}

// Trace from start: deviceBusy starts true, so WAIT_INIT waits for CALIB/BUSY 0, then returns READ
// once. IDLE moves to BUSY_VECTOR_WRITE when a flag is pending and returns NONE on that step.
// BUSY_VECTOR_WRITE waits until both flags clear, then COMMIT. BUSY_WRITE waits for busy 0, then
// WRITTEN.
FlashAction CalibStorage::stepFlashState() {
    switch (flash_.state) {
        case FLASH_STATE_WAIT_INIT:
            if (flash_.deviceBusy) {
                return FLASH_ACTION_NONE;
            }
            setFlashState(FLASH_STATE_IDLE);
            return FLASH_ACTION_READ;
        case FLASH_STATE_IDLE:
            if (flash_.internalPending || flash_.userPending) {
                setFlashState(FLASH_STATE_BUSY_VECTOR_WRITE);
            }
            return FLASH_ACTION_NONE;
        case FLASH_STATE_BUSY_VECTOR_WRITE:
            if (flash_.internalPending || flash_.userPending) {
                return FLASH_ACTION_NONE;
            }
            // Busy until the instrument reports the end of the flash write.
            flash_.deviceBusy = true;
            // Setting busy here stops BUSY_WRITE from seeing the stale 0 left over from before the
            // commit.
            setFlashState(FLASH_STATE_BUSY_WRITE);
            return FLASH_ACTION_COMMIT;
        case FLASH_STATE_BUSY_WRITE:
            if (flash_.deviceBusy) {
                return FLASH_ACTION_NONE;
            }
            setFlashState(FLASH_STATE_IDLE);
            return FLASH_ACTION_WRITTEN;
    }
    // Reached only for a state value outside the enum.
    QV_LOG(error) << "Unknown flash state, resetting to idle.";
    setFlashState(FLASH_STATE_IDLE);
    return FLASH_ACTION_NONE;
}

// Logs every transition with both names.
void CalibStorage::setFlashState(FlashState state) {
    QV_LOG(status) << "FlashState switching from " << flashStateToString(flash_.state) << " to "
                   << flashStateToString(state);
    flash_.state = state;
}

// Describes the current internal calibration, not a pending upload.
void CalibStorage::writeInternalCalibInfo(std::ostream& out, bool modeAsText) const {
    writeInternalInfo(out, internal_, modeAsText);
}

void CalibStorage::writeUserCalibInfo(std::ostream& out) const {
    writeUserInfo(out, user_);
}

}  // namespace talvo
