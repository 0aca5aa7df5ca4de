/*
 * Tests CalibStorage, which keeps an internal and a user impedance calibration for one device. It
 * reads and writes them as blob files under the XDG settings folder, accepts JSON uploads and
 * flash buffers, and steps a flash write state machine. Each test builds a storage from a device
 * name, a module number, an impedance family and a flag, where false refuses storing the internal
 * calibration to flash. It watches the storage through a RecordingHost, which records every
 * callback in order, and through a LogCapture of log lines. The fixture points XDG_CONFIG_HOME at
 * a fresh temporary directory so paths are predictable, and restores the variable afterwards.
 */
#include "modules/CalibStorage.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support/CalibrationFixtures.h"
#include "support/LogCapture.h"

namespace talvo {
namespace {

namespace fs = boost::filesystem;

// Records what the storage tells its module.
class RecordingHost : public CalibStorageHost {
  public:
    // Records "valid <slot> 1" or "valid <slot> 0", so tests can compare the exact order of
    // callbacks across both slots.
    void setCalibValid(CalibSlot slot, bool valid) override {
        events.push_back(std::string("valid ") + name(slot) + (valid ? " 1" : " 0"));
    }
    void setCalibInfo(CalibSlot slot, const std::string& text) override {
        // Index 0 is the internal slot and 1 is the user slot. Only the latest text per slot is
        // kept, while events keeps the whole order.
        info[slot == CalibSlot::internal ? 0 : 1] = text;
        events.push_back(std::string("info ") + name(slot));
    }
    void calibrationReplaced(CalibSlot slot) override {
        events.push_back(std::string("replaced ") + name(slot));
    }
    // Static, so the failure table can build the expected event strings without a host instance.
    static const char* name(CalibSlot slot) {
        return slot == CalibSlot::internal ? "internal" : "user";
    }
    const std::string& internalInfo() const { return info[0]; }
    const std::string& userInfo() const { return info[1]; }

    // Tests clear this between phases so that each expectation sees only the callbacks of one
    // action.
    std::vector<std::string> events;
    std::string info[2];
};

// Copies one byte per character, for feeding text documents to uploadCalibrationJson.
std::vector<uint8_t> bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Reads the whole file in binary mode. A file that cannot be opened yields an empty vector,
// because the stream buffer reports end of file at once.
std::vector<uint8_t> fileBytes(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// Creates the parent folders first, so a test can seed a file in a settings folder that does not
// exist yet.
void writeFile(const fs::path& path, const std::vector<uint8_t>& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), content.size());
}

// Uses the calibration's own blob writer, so these bytes are exactly what the storage must write
// to a file or flash.
std::vector<uint8_t> blobOf(const CalibTraces& calib) {
    std::vector<uint8_t> blob;
    calib.writeCalibTraceBlob(blob);
    return blob;
}

// The JSON the storage is expected to publish for a calibration, built with the same writer the
// calibration provides.
std::vector<uint8_t> jsonOf(const CalibTraces& calib) {
    std::vector<uint8_t> text;
    calib.writeCalibTraceJSON(text);
    return text;
}

// Settings folder in a fresh temporary directory ($XDG_CONFIG_HOME).
class CalibStorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // unique_path replaces each % with a random hex digit, so concurrent runs get separate
        // roots.
        root_ = fs::temp_directory_path() / fs::unique_path("talvo-calib-%%%%-%%%%");
        fs::create_directories(root_);
        // The old value is kept so TearDown can restore it. hadConfig_ separates an unset variable
        // from an empty one.
        const char* old = std::getenv("XDG_CONFIG_HOME");
        if (old != nullptr) {
            oldConfig_ = old;
            hadConfig_ = true;
        }
        ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
        // The folder the storage is expected to resolve under XDG_CONFIG_HOME. Tests that change
        // the variable still rely on TearDown cleaning up root_.
        folder_ = root_ / "Tevarin" / "Ostrel" / "qvServer";
    }
    void TearDown() override {
        if (hadConfig_) {
            ::setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
        // Removes everything the tests wrote, including files planted where folders should be.
        fs::remove_all(root_);
    }
    fs::path file(const std::string& prefix) const {
        // The prefix is "Internal" or "User". The "dev8" part matches the device name every test
        // passes to the storage.
        return folder_ / (prefix + "Calibration_dev8.cal");
    }

    fs::path root_;
    fs::path folder_;
    std::string oldConfig_;
    bool hadConfig_ = false;
    RecordingHost host_;
};

// The golden calibration in internal mode, carrying the storage's own device name, unlike the
// foreign "dev9" document in the upload test.
CalibTraces internalCalibration() {
    CalibTraces calib = test::goldenCalibration();
    calib.mode = IMPCALIB_INTERNAL;
    calib.DEVICE = "dev8";
    calib.COMMENT = "factory";
    return calib;
}

// Kesta with no files: each missing file is logged once, the host gets no callback, and both slots
// still carry the device name given at construction.
TEST_F(CalibStorageTest, KestaWithoutFilesLogsBothAndChangesNothing) {
    CalibStorage storage("dev8", 0, IMPEDANCE_FAMILY_KESTA, false, host_);
    test::LogCapture log;
    storage.loadAtStart();
    EXPECT_EQ(1u, log.count("No internal impedance calibration data found in " +
                            file("Internal").string()));
    EXPECT_EQ(1u,
              log.count("No user impedance calibration data found in " + file("User").string()));
    EXPECT_TRUE(host_.events.empty());
    EXPECT_EQ("dev8", storage.calibration(CalibSlot::internal).DEVICE);
    EXPECT_EQ("dev8", storage.calibration(CalibSlot::user).DEVICE);
}

TEST_F(CalibStorageTest, EmptyAndCorruptFilesKeepTheCalibration) {
    // An empty internal file is only logged. The nine-byte user file is too short to be a blob.
    writeFile(file("Internal"), {});
    writeFile(file("User"), {1, 2, 3, 4, 5, 6, 7, 8, 9});
    CalibStorage storage("dev8", 0, IMPEDANCE_FAMILY_KESTA, false, host_);
    storage.loadUserCalibrationBlob(blobOf(test::goldenCalibration()));
    host_.events.clear();
    test::LogCapture log;
    storage.loadAtStart();
    EXPECT_EQ(1u, log.count("File " + file("Internal").string() + " is empty."));
    const std::string failure =
        "Loading of calibration data failed. Illegal length of calibration blob.";
    EXPECT_EQ(1u, log.count(failure));
    // Only user callbacks appear, invalid first and then the info text. No "replaced" event
    // follows, because no calibration was swapped in.
    EXPECT_EQ((std::vector<std::string>{"valid user 0", "info user"}), host_.events);
    EXPECT_EQ(failure, host_.userInfo());
    // The blob that did not read replaced nothing (start-up only named the device).
    CalibTraces expected = test::goldenCalibration();
    expected.DEVICE = "dev8";
    test::expectSameCalibration(expected, storage.calibration(CalibSlot::user));
}

TEST_F(CalibStorageTest, FilesRoundTripWithSummariesAndPublishedDocuments) {
    {
        // The inner scope destroys this storage before the files are checked, so the checks see
        // only what storeCalibrations wrote.
        CalibStorage storage("dev8", 0, IMPEDANCE_FAMILY_KESTA, false, host_);
        storage.loadInternalCalibrationBlob(blobOf(internalCalibration()));
        storage.loadUserCalibrationBlob(blobOf(test::goldenCalibration()));
        test::LogCapture log;
        EXPECT_TRUE(storage.storeCalibrations());
        EXPECT_EQ(2u, log.count("Saved calibration data."));
    }
    // The files must hold the blob bytes exactly, with no extra header or padding.
    EXPECT_EQ(blobOf(internalCalibration()), fileBytes(file("Internal")));
    EXPECT_EQ(blobOf(test::goldenCalibration()), fileBytes(file("User")));
    // No temporary file is left after a successful save. The failed-save test shows the ".tmp"
    // name in use while writing.
    EXPECT_FALSE(fs::exists(file("User").string() + ".tmp"));

    RecordingHost host;
    CalibStorage storage("dev8", 0, IMPEDANCE_FAMILY_KESTA, false, host);
    test::LogCapture log;
    storage.loadAtStart();
    // A load from file reports per slot in the order replaced, valid, info, with the internal slot
    // first. An upload uses a different order.
    EXPECT_EQ((std::vector<std::string>{"replaced internal", "valid internal 1", "info internal",
                                        "replaced user", "valid user 1", "info user"}),
              host.events);
    EXPECT_EQ(2u, log.count("Loaded calibration data."));
    test::expectSameCalibration(internalCalibration(), storage.calibration(CalibSlot::internal));
    test::expectSameCalibration(test::goldenCalibration(), storage.calibration(CalibSlot::user));
    // Blob summaries: the internal mode as its number.
    EXPECT_EQ(
        "Mode: 16\nTime: 2026-12-14 10:00:00\nDevice: dev8\nVersion: 3\nInternal Traces: 1\n"
        "Open Model: 0\nComment: factory",
        host.internalInfo());
    // The user summary has a "User Traces" count and frequency lines where the internal one has
    // "Open Model". It keeps the golden device name, so loading a file does not rename the device.
    EXPECT_EQ(
        "Mode: SOL\nTime: 2026-12-14 10:00:00\nDevice: dev1234\nVersion: 3\nUser Traces: 1\n"
        "Comment: golden \"SOL\"\nFreq Start: 1000 Hz\nFreq Stop: 100000 Hz\nFreq Points: 3",
        host.userInfo());
    // Both documents are armed for publishing.
    for (CalibSlot slot : {CalibSlot::internal, CalibSlot::user}) {
        // A reference, because cursor.source must point at this transfer's own bytes member.
        const CalibTransfer& transfer = storage.jsonTransfer(slot);
        EXPECT_EQ(jsonOf(storage.calibration(slot)), transfer.bytes);
        EXPECT_TRUE(transfer.cursor.more);
        EXPECT_EQ(&transfer.bytes, transfer.cursor.source);
        // Blocks of 1024 bytes, rounded up. For example, 1500 bytes give (1500 + 1023) / 1024 = 2
        // blocks.
        EXPECT_EQ((transfer.bytes.size() + 1023) / 1024, transfer.cursor.numBlocks);
        EXPECT_EQ(0u, transfer.cursor.blockIndex);
    }
}

// The user calibration is never loaded here, so only the internal one is written and the earlier
// user file keeps its three bytes. storeCalibrations still returns true.
TEST_F(CalibStorageTest, StoringAnEmptyUserCalibrationKeepsItsFile) {
    writeFile(file("User"), {7, 7, 7});
    CalibStorage storage("dev8", 0, IMPEDANCE_FAMILY_KESTA, false, host_);
    storage.loadInternalCalibrationBlob(blobOf(internalCalibration()));
    test::LogCapture log;
    EXPECT_TRUE(storage.storeCalibrations());
    EXPECT_EQ(1u, log.count("Saved calibration data."));
    EXPECT_EQ(1u,
              log.count("No calibration data available. Will not create any calibration file."));
    EXPECT_EQ(blobOf(internalCalibration()), fileBytes(file("Internal")));
    EXPECT_EQ((std::vector<uint8_t>{7, 7, 7}), fileBytes(file("User")));
}

TEST_F(CalibStorageTest, FailedSavesReportAndKeepTheOldFileWhole) {
    writeFile(file("Internal"), {1, 2, 3});
    // A directory at the temporary path makes creating the temporary file fail, with the system's
    // "Is a directory" text.
    fs::create_directories(file("Internal").string() + ".tmp");  // in the way
    CalibStorage storage("dev8", 0, IMPEDANCE_FAMILY_KESTA, false, host_);
    test::LogCapture log;
    storage.saveCalibrationFile(internalCalibration(), "Internal", CalibSlot::internal);
    const std::string expected = "Saving of calibration data failed. Could not create '" +
                                 file("Internal").string() + ".tmp': Is a directory";
    EXPECT_EQ(1u, log.count(expected));
    // The same failure text goes to the log and to the internal info. The original file keeps its
    // three bytes because the rename never happens.
    EXPECT_EQ(expected, host_.internalInfo());
    EXPECT_FALSE(log.contains("Saved calibration data."));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), fileBytes(file("Internal")));

    // A file where the folder should be.
    fs::remove_all(root_ / "Tevarin");
    // A plain file at the top of the settings path makes creating the folder fail.
    writeFile(root_ / "Tevarin", {0});
    log.clear();
    // The internal calibration is saved under the "User" prefix. The slot argument alone decides
    // which info text receives the failure.
    storage.saveCalibrationFile(internalCalibration(), "User", CalibSlot::user);
    // find == 0 checks only the start of the message, leaving the filesystem error text that
    // follows unchecked.
    EXPECT_EQ(0u, host_.userInfo().find("Saving of calibration data failed. Could not create "
                                        "directory"));
    EXPECT_FALSE(log.contains("Saved calibration data."));
}

TEST_F(CalibStorageTest, UnusableSettingsFolderWhileLoading) {
    // XDG_CONFIG_HOME is pointed at a regular file, so no settings folder can exist below it.
    writeFile(root_ / "not-a-folder", {0});
    ::setenv("XDG_CONFIG_HOME", (root_ / "not-a-folder").c_str(), 1);
    CalibStorage storage("dev8", 0, IMPEDANCE_FAMILY_KESTA, false, host_);
    test::LogCapture log;
    storage.loadAtStart();
    const std::string text =
        "Loading of calibration data failed. Could not identify/create the user setting "
        "directory or directory is not accessible.";
    // The same failure is logged once per slot, and each slot's info receives it.
    EXPECT_EQ(2u, log.count(text));
    EXPECT_EQ(text, host_.internalInfo());
    EXPECT_EQ(text, host_.userInfo());
}

// The Vorn family neither loads nor saves. Each direction logs once per slot, storeCalibrations
// still returns true, and no folder is created.
TEST_F(CalibStorageTest, VornKeepsNoCalibration) {
    CalibStorage storage("dev8", 0, IMPEDANCE_FAMILY_VORN, false, host_);
    test::LogCapture log;
    storage.loadAtStart();
    EXPECT_EQ(2u, log.count("Loading of calibration data not supported for this device type."));
    storage.loadUserCalibrationBlob(blobOf(test::goldenCalibration()));
    EXPECT_TRUE(storage.storeCalibrations());
    EXPECT_EQ(2u, log.count("Saving of calibration data not supported for this device type."));
    EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(CalibStorageTest, JsonUploadsReplaceOnlyOnSuccess) {
    // A Pell storage with the flag set. Uploads go through JSON rather than files.
    CalibStorage storage("dev8", 0, IMPEDANCE_FAMILY_PELL, true, host_);
    test::LogCapture log;
    // A good internal upload: summary with the mode as text.
    EXPECT_TRUE(storage.uploadCalibrationJson(CalibSlot::internal, jsonOf(internalCalibration())));
    EXPECT_EQ(1u, log.count("Received internal calib data: "));
    // A successful upload reports info, then valid, then replaced. This is the reverse of the
    // order seen when loading from a file.
    EXPECT_EQ((std::vector<std::string>{"info internal", "valid internal 1", "replaced internal"}),
              host_.events);
    EXPECT_EQ(
        "Mode: INTERNAL\nTime: 2026-12-14 10:00:00\nDevice: dev8\nVersion: 3\n"
        "Internal Traces: 1\nOpen Model: 0\nComment: factory",
        host_.internalInfo());
    EXPECT_FALSE(storage.jsonTransfer(CalibSlot::internal).cursor.more);  // not published back

    // One rejected upload: the slot it targets, the document text, and the exact text expected
    // both as the slot's info and in the log.
    struct Failure {
        CalibSlot slot;
        std::string document;
        std::string info;
    };
    // An internal-mode document naming another device. Both slots reject it for the same reason,
    // and the slot only changes the wording between calibration and compensation.
    std::string foreign = "{\"HEADER\": {\"MODE\": \"INTERNAL\", \"DEVICE\": \"dev9\"}}";
    const Failure failures[] = {
        {CalibSlot::internal, "{\"HEADER\": }",
         "Error parsing JSON calibration data: <unspecified file>(1): expected value"},
        {CalibSlot::user, "{\"HEADER\": }",
         "Error parsing JSON compensation data: <unspecified file>(1): expected value"},
        {CalibSlot::internal, foreign,
         "Error reading calibration data: Internal calibration cannot be transferred between "
         "devices."},
        {CalibSlot::user, foreign,
         "Error reading compensation data: Internal calibration cannot be transferred between "
         "devices."},
        {CalibSlot::internal,
         "{\"TRACES\": [{\"CONDITION\": {\"VOLTAGERANGES\": [], \"CURRENTRANGES\": [1]}}]}",
         "Error parsing JSON calibration data: <unspecified file>: invalid value: conversion of "
         "data to type \"d\" failed"},
    };
    // Every case must return false and report info then invalid. The log is cleared per case, so
    // each count of 1 covers only that case.
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.info);
        host_.events.clear();
        log.clear();
        EXPECT_FALSE(storage.uploadCalibrationJson(f.slot, bytes(f.document)));
        const char* name = RecordingHost::name(f.slot);
        EXPECT_EQ((std::vector<std::string>{std::string("info ") + name,
                                            std::string("valid ") + name + " 0"}),
                  host_.events);
        EXPECT_EQ(f.info, f.slot == CalibSlot::internal ? host_.internalInfo() : host_.userInfo());
        EXPECT_EQ(1u, log.count(f.info));
    }
    // The internal calibration survived every failed upload.
    test::expectSameCalibration(internalCalibration(), storage.calibration(CalibSlot::internal));

    // An empty upload empties the calibration and reports its summary.
    host_.events.clear();
    // An empty document is accepted and resets the user slot to a default calibration with no
    // traces, as the summary below shows.
    EXPECT_TRUE(storage.uploadCalibrationJson(CalibSlot::user, {}));
    EXPECT_TRUE(storage.calibration(CalibSlot::user).traces.empty());
    EXPECT_EQ(
        "Mode: NONE\nTime: \nDevice: \nVersion: 1\nUser Traces: 0\nComment: \nFreq Start: 1000 "
        "Hz\nFreq Stop: 10000 Hz\nFreq Points: 2",
        host_.userInfo());
    // The reset reports in the same order as any successful upload.
    EXPECT_EQ((std::vector<std::string>{"info user", "valid user 1", "replaced user"}),
              host_.events);
}

TEST_F(CalibStorageTest, FlashBuffers) {
    // Module number 2 appears as the prefix of the flash log lines below.
    CalibStorage storage("dev8", 2, IMPEDANCE_FAMILY_PELL, true, host_);
    test::LogCapture log;
    // An empty flash buffer is only logged and causes no callback.
    storage.flashBufferReceived(CalibSlot::user, {});
    EXPECT_EQ(1u,
              log.count("Impedance module 2: got user calibration data from flash buffer, size=0"));
    EXPECT_TRUE(host_.events.empty());
    storage.flashBufferReceived(CalibSlot::internal, blobOf(internalCalibration()));
    // 664 is the blob length of internalCalibration(). The same length is reported in the
    // state-machine test.
    EXPECT_EQ(1u, log.count("Impedance module 2: got internal calibration data from flash "
                            "buffer, size=664"));
    // Flash blobs are summarised like blob files, with the mode as a number.
    EXPECT_EQ(0u, host_.internalInfo().find("Mode: 16\n"));
    test::expectSameCalibration(internalCalibration(), storage.calibration(CalibSlot::internal));
    // A blob whose mode has no name cannot be published: refused as a whole, and the INFO
    // text is the failure alone.
    std::vector<uint8_t> odd = blobOf(test::goldenCalibration());
    odd[12] = 9;
    storage.flashBufferReceived(CalibSlot::user, odd);
    // The invalid flag is the second-to-last event, before the failure info.
    EXPECT_EQ("valid user 0", host_.events[host_.events.size() - 2]);
    EXPECT_EQ("Loading of calibration data failed. Invalid ImpedanceCalibMode_enum value",
              host_.userInfo());
    EXPECT_TRUE(storage.calibration(CalibSlot::user).traces.empty());
}

// One step of the scripted run: the action stepFlashState must return and the state it must leave
// behind.
struct Step {
    const char* script;  // what happens before the step
    FlashAction action;
    FlashState state;
};

TEST_F(CalibStorageTest, FlashStateMachineUnderScriptedBusyAndLengths) {
    CalibStorage storage("dev8", 0, IMPEDANCE_FAMILY_PELL, true, host_);
    storage.loadInternalCalibrationBlob(blobOf(internalCalibration()));
    test::LogCapture log;
    // Any script not listed, such as the empty string, does nothing before the step.
    const auto run = [&](const std::string& script) {
        if (script == "busy 0") {
            storage.onDeviceBusyChanged(false);
        } else if (script == "busy 1") {
            storage.onDeviceBusyChanged(true);
        } else if (script == "store") {
            // Returns false because the flash write is only queued here and finishes in later
            // steps.
            EXPECT_FALSE(storage.storeCalibrations());
        } else if (script == "internal length") {
            // The length reported for the internal blob, 664 bytes. It must arrive together with
            // the user length before a commit.
            storage.onInternalCalibLengthChanged(664);
        } else if (script == "user length") {
            storage.onUserCalibLengthChanged(0);
        }
    };
    // The storage starts out busy. Only "busy 0" leads to the read, and only the second length
    // report leads to COMMIT. After COMMIT the storage waits for a busy period to end before
    // reporting WRITTEN.
    const Step steps[] = {
        {"", FLASH_ACTION_NONE, FLASH_STATE_WAIT_INIT},  // busy from the start
        {"busy 1", FLASH_ACTION_NONE, FLASH_STATE_WAIT_INIT},
        {"busy 0", FLASH_ACTION_READ, FLASH_STATE_IDLE},
        {"", FLASH_ACTION_NONE, FLASH_STATE_IDLE},
        {"store", FLASH_ACTION_NONE, FLASH_STATE_BUSY_VECTOR_WRITE},
        {"", FLASH_ACTION_NONE, FLASH_STATE_BUSY_VECTOR_WRITE},
        {"internal length", FLASH_ACTION_NONE, FLASH_STATE_BUSY_VECTOR_WRITE},
        {"user length", FLASH_ACTION_COMMIT, FLASH_STATE_BUSY_WRITE},
        {"", FLASH_ACTION_NONE, FLASH_STATE_BUSY_WRITE},  // busy again until the write ends
        {"busy 1", FLASH_ACTION_NONE, FLASH_STATE_BUSY_WRITE},
        {"busy 0", FLASH_ACTION_WRITTEN, FLASH_STATE_IDLE},
        {"", FLASH_ACTION_NONE, FLASH_STATE_IDLE},
    };
    // Each step runs its script, steps the machine once, then checks the returned action and the
    // resulting state.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.script);
        run(s.script);
        EXPECT_EQ(s.action, storage.stepFlashState());
        EXPECT_EQ(s.state, storage.flashControl().state);
    }
    // Each transition is logged exactly once, with both state names.
    EXPECT_EQ(1u, log.count("FlashState switching from FLASH_STATE_WAIT_INIT to FLASH_STATE_IDLE"));
    EXPECT_EQ(1u, log.count("FlashState switching from FLASH_STATE_IDLE to "
                            "FLASH_STATE_BUSY_VECTOR_WRITE"));
    EXPECT_EQ(1u,
              log.count("FlashState switching from FLASH_STATE_BUSY_WRITE to FLASH_STATE_IDLE"));
    // Both blobs went out: the internal one and the empty user one (a header block alone).
    EXPECT_EQ(blobOf(internalCalibration()), storage.blobTransfer(CalibSlot::internal).bytes);
    // The internal blob stays armed for transfer after the write.
    EXPECT_TRUE(storage.blobTransfer(CalibSlot::internal).cursor.more);
    EXPECT_TRUE(storage.blobTransfer(CalibSlot::user).bytes.empty());
    EXPECT_TRUE(storage.blobTransfer(CalibSlot::user).cursor.more);
    EXPECT_EQ(1u, storage.blobTransfer(CalibSlot::user).cursor.numBlocks);

    // A state value with no name is reset to idle in one step, returning no action and logging
    // twice.
    storage.flashControl().state = static_cast<FlashState>(7);
    EXPECT_EQ(FLASH_ACTION_NONE, storage.stepFlashState());
    EXPECT_EQ(FLASH_STATE_IDLE, storage.flashControl().state);
    EXPECT_EQ(1u, log.count("Unknown flash state, resetting to idle."));
    EXPECT_EQ(1u, log.count("FlashState switching from unknown to FLASH_STATE_IDLE"));
}

TEST_F(CalibStorageTest, FlashStoreRules) {
    {
        // Without traces the internal calibration is not flashed; the user blob still goes.
        CalibStorage storage("dev8", 0, IMPEDANCE_FAMILY_PELL, true, host_);
        storage.loadUserCalibrationBlob(blobOf(test::goldenCalibration()));
        test::LogCapture log;
        // Returns false, as when any flash write is queued. Only the user blob is queued, because
        // the internal calibration has no traces.
        EXPECT_FALSE(storage.storeCalibrations());
        const char* text =
            "No internal calibration data available. The instrument keeps its stored one.";
        EXPECT_EQ(1u, log.count(text));
        EXPECT_EQ(text, host_.internalInfo());
        EXPECT_FALSE(storage.flashControl().internalPending);
        EXPECT_FALSE(storage.blobTransfer(CalibSlot::internal).cursor.more);
        EXPECT_TRUE(storage.flashControl().userPending);
        EXPECT_EQ(blobOf(test::goldenCalibration()), storage.blobTransfer(CalibSlot::user).bytes);
    }
    {
        // With the flag false, the internal flash store is refused with the permission text. The
        // user calibration, never loaded here, is not queued either. The call returns true.
        CalibStorage storage("dev8", 0, IMPEDANCE_FAMILY_PELL, false, host_);
        test::LogCapture log;
        EXPECT_TRUE(storage.storeCalibrations());
        const char* text = "Storing internal device calibration is not permitted to the user.";
        EXPECT_EQ(1u, log.count(text));
        EXPECT_EQ(text, host_.internalInfo());
        EXPECT_FALSE(storage.flashControl().userPending);
    }
    // Values without a name map to "unknown", as the reset log line above also shows.
    EXPECT_EQ("unknown", flashStateToString(static_cast<FlashState>(4)));
}

}  // namespace
}  // namespace talvo
