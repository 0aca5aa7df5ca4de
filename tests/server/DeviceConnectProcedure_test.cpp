/*
 * Drives connectDevice and disconnectDevice against an in-memory node tree whose clock advances
 * only through sleep, so waits are counted in 100 ms steps instead of being timed. Each test
 * starts from visibleDevice, changes a few nodes, and checks three things: the QVException code
 * and text, the writes recorded in sets, and the number of sleeps. onSleep is the only way a test
 * changes the tree while a procedure runs, and it is keyed on the sleep count. Refusals must leave
 * sets empty and sleeps at zero, so every check they cover happens before any write or wait.
 */
#include "server/DeviceConnectProcedure.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QVException.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

// The "/qv/devices" nodes of a pseudo-device as the procedures see them, on a clock that moves
// only when they sleep. `onSleep` lets a test change the tree while the procedure waits.
struct FakeDevices : DeviceConnectAccess {
    // Reads go through operator[], so a path a test never set reads as an empty text and is
    // inserted into the map.
    std::map<std::string, std::string> texts;
    // A missing number reads as 0, the same value the tests use for an unavailable device.
    std::map<std::string, double> numbers;
    // Every write in call order as "path=value", so a test can check both which writes happened
    // and in what order.
    std::vector<std::string> sets;
    Clock::time_point clock{};
    // With the fixed 100 ms step, a count of 150 is 15 s of fake time and 200 is 20 s.
    int sleeps = 0;
    std::function<void(FakeDevices&)> onSleep;

    std::string text(const std::string& path) override { return texts[path]; }
    double number(const std::string& path) override { return numbers[path]; }
    void setText(const std::string& path, const std::string& value) override {
        sets.push_back(path + "=" + value);
    }
    void setNumber(const std::string& path, double value) override {
        // The value is truncated to an int before it is recorded, so connect requests appear as
        // "connect=1" and "connect=0".
        sets.push_back(path + "=" + std::to_string(static_cast<int>(value)));
    }
    Clock::time_point now() override { return clock; }
    void sleep(std::chrono::milliseconds duration) override {
        // Every wait the procedures make must use a 100 ms step; any other step fails the test,
        // and the sleep counts asserted below rely on it.
        EXPECT_EQ(100ms, duration);
        clock += duration;
        ++sleeps;
        // Runs after the clock and count have advanced, so a hook that tests sleeps == 3 acts
        // during the third wait.
        if (onSleep) {
            onSleep(*this);
        }
    }
};

// DEV1234 visible on USB and 1GbE, available, not connected.
FakeDevices visibleDevice() {
    FakeDevices d;
    // Matching is by whole list item: the "not visible" case replaces this list with DEV12345,
    // which contains DEV1234 but is refused. The upper-case names here against the lower-case
    // "dev1234" passed to connectDevice show that names are compared ignoring case.
    d.texts["/qv/devices/visible"] = "DEV5678,DEV1234";
    d.texts["/qv/devices/connected"] = "DEV5678";
    d.texts["/qv/devices/dev1234/interface"] = "";
    d.texts["/qv/devices/dev1234/interfaces"] = "USB,1GbE";
    d.texts["/qv/devices/dev1234/status"] = "";
    // The ready state; tests set this to 0 together with a status text to reach the refusal and
    // wait branches.
    d.numbers["/qv/devices/dev1234/available"] = 1;
    return d;
}

// The code of the exception the connect raises, with its text; 0 when it succeeds.
struct Outcome {
    // 0 means connectDevice returned; every code these tests expect is nonzero.
    int32_t code = 0;
    std::string text;
};

// The default "1gbe" differs in case from the offered "1GbE", so each test that gets past the
// interface check also shows that interface names are compared ignoring case.
Outcome connect(FakeDevices& d, const std::string& interfaceName = "1gbe") {
    try {
        connectDevice(d, "dev1234", interfaceName);
    } catch (const QVException& e) {
        return {e.code(), e.message()};
    }
    return {};
}

TEST(DeviceConnectProcedure, RefusalsTable) {
    struct Case {
        const char* name;
        std::function<void(FakeDevices&)> setUp;
        int32_t code;
        std::string text;
    };
    const Case cases[] = {
        {"not visible", [](FakeDevices& d) { d.texts["/qv/devices/visible"] = "DEV12345"; }, 0x8014,
         "Device 'dev1234' is not visible."},
        {"firmware too old",
         [](FakeDevices& d) {
             d.numbers["/qv/devices/dev1234/available"] = 0;
             d.texts["/qv/devices/dev1234/status"] = "Please upgrade device FW";
         },
         0x8019, "Device needs FW upgrade."},
        {"in use",
         [](FakeDevices& d) {
             d.numbers["/qv/devices/dev1234/available"] = 0;
             d.texts["/qv/devices/dev1234/status"] = "In use by hostA";
         },
         0x8015, "Device 'dev1234' In use by hostA."},
        {"interface not offered",
         [](FakeDevices& d) { d.texts["/qv/devices/dev1234/interfaces"] = "USB"; }, 0x8016,
         "Interface '1gbe' is not available."},
        {"connected elsewhere",
         [](FakeDevices& d) {
             d.texts["/qv/devices/connected"] = "DEV1234";
             d.texts["/qv/devices/dev1234/interface"] = "USB";
         },
         0x8018, "Device 'dev1234' is already connected to 'USB'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevices d = visibleDevice();
        c.setUp(d);
        // Every case must fail before touching the tree, because the checks below require no
        // writes and no sleeps.
        const Outcome outcome = connect(d);
        EXPECT_EQ(c.code, outcome.code);
        EXPECT_EQ(c.text, outcome.text);
        EXPECT_TRUE(d.sets.empty());
        EXPECT_EQ(0, d.sleeps);
    }
}

TEST(DeviceConnectProcedure, ConnectedOnTheSameInterfaceAnswersAtOnce) {
    FakeDevices d = visibleDevice();
    d.texts["/qv/devices/connected"] = "DEV1234";
    d.texts["/qv/devices/dev1234/interface"] = "1GbE";
    // Connected on "1GbE" while asking for "1gbe" counts as the same interface, so the call
    // returns at once without writing or waiting.
    EXPECT_EQ(0, connect(d).code);
    EXPECT_TRUE(d.sets.empty());
    EXPECT_EQ(0, d.sleeps);
}

TEST(DeviceConnectProcedure, RequestsTheConnectionAndWaitsForIt) {
    FakeDevices d = visibleDevice();
    // The device shows up as connected during the third 100 ms wait, so the procedure must poll
    // the connected list after writing its request.
    d.onSleep = [](FakeDevices& f) {
        if (f.sleeps == 3) {
            f.texts["/qv/devices/connected"] = "DEV5678,DEV1234";
        }
    };
    EXPECT_EQ(0, connect(d).code);
    // The interface is written before connect=1, and in the caller's spelling rather than as it is
    // listed in interfaces.
    EXPECT_EQ((std::vector<std::string>{"/qv/devices/dev1234/interface=1gbe",
                                        "/qv/devices/dev1234/connect=1"}),
              d.sets);
    EXPECT_EQ(3, d.sleeps);
}

TEST(DeviceConnectProcedure, NoConnectionWithin15SecondsTimesOut) {
    FakeDevices d = visibleDevice();
    const Outcome outcome = connect(d);
    EXPECT_EQ(0x8017, outcome.code);
    EXPECT_EQ("Connection timeout for device 'dev1234' on interface '1gbe'.", outcome.text);
    // Nothing ever marks the device connected, so the connection wait gives up after 150 steps of
    // 100 ms, that is 15 s.
    EXPECT_EQ(150, d.sleeps);
}

TEST(DeviceConnectProcedure, UnavailableDeviceStatusWait) {
    // Not ready for the whole 20 s: the procedure goes on and requests the connection.
    FakeDevices d = visibleDevice();
    d.numbers["/qv/devices/dev1234/available"] = 0;
    d.texts["/qv/devices/dev1234/status"] = "Device not yet ready";
    // 200 sleeps of 100 ms fill the 20 s status wait; the request is then written, and sleep 201,
    // the first of the connection wait, finds DEV1234 connected.
    d.onSleep = [](FakeDevices& f) {
        if (f.sleeps == 201) {
            f.texts["/qv/devices/connected"] = "DEV1234";
        }
    };
    EXPECT_EQ(0, connect(d).code);
    EXPECT_EQ(201, d.sleeps);
    EXPECT_EQ(2u, d.sets.size());

    // Becomes busy while waiting.
    FakeDevices busy = visibleDevice();
    busy.numbers["/qv/devices/dev1234/available"] = 0;
    busy.texts["/qv/devices/dev1234/status"] = "Device not yet ready";
    busy.onSleep = [](FakeDevices& f) {
        // The status is read again after each wait; after the fifth it reads as in use, so the
        // procedure refuses with 0x8015 instead of waiting on.
        if (f.sleeps == 5) {
            f.texts["/qv/devices/dev1234/status"] = "In use by hostB";
        }
    };
    EXPECT_EQ(0x8015, connect(busy).code);
    EXPECT_EQ(5, busy.sleeps);

    // Any other status ends the wait at once; an already connected device never waits.
    FakeDevices other = visibleDevice();
    other.numbers["/qv/devices/dev1234/available"] = 0;
    other.texts["/qv/devices/dev1234/status"] = "Available";
    // Status "Available" ends the status wait without a sleep, so the one sleep counted is the
    // first of the connection wait, during which the hook connects the device.
    other.onSleep = [](FakeDevices& f) { f.texts["/qv/devices/connected"] = "DEV1234"; };
    EXPECT_EQ(0, connect(other).code);
    EXPECT_EQ(1, other.sleeps);
}

TEST(DeviceConnectProcedure, Disconnect) {
    FakeDevices d = visibleDevice();
    // Disconnect writes only connect=0 and does not wait.
    disconnectDevice(d, "dev1234");
    EXPECT_EQ((std::vector<std::string>{"/qv/devices/dev1234/connect=0"}), d.sets);

    FakeDevices gone = visibleDevice();
    // An empty visible list makes the device invisible, and disconnectDevice must throw before any
    // write.
    gone.texts["/qv/devices/visible"] = "";
    try {
        disconnectDevice(gone, "dev1234");
        ADD_FAILURE() << "disconnected an invisible device";
    } catch (const QVException& e) {
        EXPECT_EQ(0x8014, e.code());
        EXPECT_EQ("Device 'dev1234' is not visible.", e.message());
    }
    EXPECT_TRUE(gone.sets.empty());
}

}  // namespace
}  // namespace talvo
