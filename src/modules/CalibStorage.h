#pragma once
// Where an impedance channel's two calibrations live and how they move: ".cal" files of Kesta
// instruments, the flash of Pell instruments (through the flash state machine and two blob
// transfers), JSON documents from and to clients, and the INFO and VALID texts that report the
// outcome. One per impedance module; it runs inside the module's calls and takes no lock.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "modules/ImpedanceCalibration.h"
#include "nodes/VectorTransfer.h"

namespace talvo {

// Family index of an impedance device.
enum ImpedanceFamily : uint32_t {
    IMPEDANCE_FAMILY_KESTA = 0,
    IMPEDANCE_FAMILY_VORN = 1,
    IMPEDANCE_FAMILY_PELL = 2,
};

enum class CalibSlot { internal, user };

// What the storage needs of its module.
class CalibStorageHost {
  public:
    virtual ~CalibStorageHost() = default;
    // CALIB/INTERNAL|USER/VALID and .../INFO: stored, marked changed, handler run.
    virtual void setCalibValid(CalibSlot slot, bool valid) = 0;
    virtual void setCalibInfo(CalibSlot slot, const std::string& text) = 0;
    // A load or upload replaced the calibration: rebuild the trace index (internal), select the
    // trace and forget both cached interpolation frequencies.
    virtual void calibrationReplaced(CalibSlot slot) = 0;
};

enum FlashState : uint32_t {
    FLASH_STATE_WAIT_INIT = 0,
    FLASH_STATE_IDLE = 1,
    FLASH_STATE_BUSY_WRITE = 2,
    FLASH_STATE_BUSY_VECTOR_WRITE = 3,
};

// The state's name, "unknown" for any other value.
std::string flashStateToString(FlashState state);

struct CalibFlashControl {
    FlashState state = FLASH_STATE_WAIT_INIT;
    bool deviceBusy = true;  // the first flash read waits for CALIB/BUSY 0
    bool internalPending = false;
    bool userPending = false;
};

// What the caller of stepFlashState does next.
enum FlashAction : uint32_t {
    FLASH_ACTION_NONE = 0,
    FLASH_ACTION_READ = 1,     // request both flash buffers from the instrument
    FLASH_ACTION_COMMIT = 2,   // write 1 to RAW/IMPEDANCE/CALIB/STORE
    FLASH_ACTION_WRITTEN = 3,  // reset CALIB/INTERNAL/STORE when it is set
};

// A byte vector written out block by block (element type 0) by the periodic update.
struct CalibTransfer {
    CalibTransfer() = default;
    CalibTransfer(const CalibTransfer&) = delete;
    CalibTransfer& operator=(const CalibTransfer&) = delete;

    // Takes the bytes and makes the cursor pending from the first block.
    void arm(std::vector<uint8_t> content);

    std::vector<uint8_t> bytes;
    VectorBlockCursor cursor;  // over bytes
};

class CalibStorage {
  public:
    CalibStorage(std::string deviceId, uint64_t channel, ImpedanceFamily family,
                 bool flashStoreOption, CalibStorageHost& host);
    CalibStorage(const CalibStorage&) = delete;
    CalibStorage& operator=(const CalibStorage&) = delete;

    // At module construction: both calibrations take the device id, then Kesta files are read.
    void loadAtStart();

    // The bytes of a non-empty ".cal" file of this device (prefix "Internal" or "User"); false,
    // with a log line, on other families and for a missing, empty or unreachable file.
    bool loadCalibrationFile(std::vector<uint8_t>& out, const std::string& prefix,
                             CalibSlot infoSlot);
    // Replaces the ".cal" file by the calibration's blob (Kesta only); a calibration without
    // traces leaves the file alone. A failure is logged and shown in infoSlot's INFO.
    void saveCalibrationFile(const CalibTraces& calib, const std::string& prefix,
                             CalibSlot infoSlot);
    // Full path of a ".cal" file; throws QVException when the settings folder is unusable.
    std::string calibrationFilePath(const std::string& prefix) const;

    // A calibration from blob bytes (a file or the flash). It replaces the current one only
    // when the whole blob reads; its JSON is then armed for publishing. VALID and INFO report.
    void loadInternalCalibrationBlob(const std::vector<uint8_t>& blob);
    void loadUserCalibrationBlob(const std::vector<uint8_t>& blob);

    // A client's JSON document for CALIB/INTERNAL|USER/DATA: true when it replaced the
    // calibration. A document that does not read, or an internal one of another device, leaves
    // the calibration as it was (VALID 0, INFO the error).
    bool uploadCalibrationJson(CalibSlot slot, const std::vector<uint8_t>& text);

    // The instrument's flash buffer for RAW/IMPEDANCE/CALIB/INTERNAL|USER/DATA.
    void flashBufferReceived(CalibSlot slot, const std::vector<uint8_t>& blob);

    // Instrument nodes that drive the flash state machine.
    void onDeviceBusyChanged(bool busy);
    void onInternalCalibLengthChanged(int64_t length);
    void onUserCalibLengthChanged(int64_t length);

    // CALIB/INTERNAL/STORE set to a non-zero value: stores both calibrations as the family
    // keeps them. True when STORE goes back to 0 at once, false while a flash write runs.
    bool storeCalibrations();

    // One step of the flash state machine (Pell, channel 0, every periodic update).
    FlashAction stepFlashState();
    void setFlashState(FlashState state);

    // INFO texts.
    void writeInternalCalibInfo(std::ostream& out, bool modeAsText) const;
    void writeUserCalibInfo(std::ostream& out) const;

    CalibTraces& calibration(CalibSlot slot) {
        return slot == CalibSlot::internal ? internal_ : user_;
    }
    const CalibTraces& calibration(CalibSlot slot) const {
        return slot == CalibSlot::internal ? internal_ : user_;
    }
    CalibFlashControl& flashControl() { return flash_; }
    // Documents for CALIB/INTERNAL|USER/DATA and blobs for RAW/IMPEDANCE/CALIB/INTERNAL|USER/DATA.
    CalibTransfer& jsonTransfer(CalibSlot slot) {
        return slot == CalibSlot::internal ? internalJson_ : userJson_;
    }
    CalibTransfer& blobTransfer(CalibSlot slot) {
        return slot == CalibSlot::internal ? internalBlob_ : userBlob_;
    }

  private:
    void loadBlob(CalibSlot slot, const std::vector<uint8_t>& blob);

    std::string deviceId_;
    uint64_t channel_;
    ImpedanceFamily family_;
    bool flashStoreOption_;
    CalibStorageHost& host_;
    CalibTraces internal_;
    CalibTraces user_;
    CalibFlashControl flash_;
    CalibTransfer internalJson_;
    CalibTransfer userJson_;
    CalibTransfer internalBlob_;
    CalibTransfer userBlob_;
};

}  // namespace talvo
