/*
 * Tests DeviceList's routing over four DeviceListBase lists. Probe and update calls reach only the
 * lists whose interface mask and family mask both meet the masks given. getDeviceUIDs gathers UIDs
 * list by list, in the order addLists received the lists, and each look-up goes to the list that
 * holds the UID. TestList records every probe and update call in a shared vector and installs its
 * staged map on update, so a test stages identities, calls updateLists, and only then queries. A
 * UID that no list holds raises QVIOException with the UID in its text.
 */
#include "io/DeviceList.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QVException.h"
#include "support/ExpectThrow.h"

namespace talvo {
namespace {

using test::expectThrowText;

// Identity with no IO: createIO returns nullptr, and the constructor stores the serial in info and
// passes the UID's own family on to DeviceID.
class TestIdentity : public DeviceID {
  public:
    TestIdentity(const DeviceUID& uid, uint32_t serial) : DeviceID(uid, uid.family) {
        info.serial = serial;
    }
    std::shared_ptr<IODeviceBase> createIO() override { return nullptr; }
    void logDescription() override {}
};

// A list whose update installs what the test staged, and which records its calls.
class TestList : public DeviceListBase {
  public:
    TestList(std::string name, uint16_t interfaces, uint16_t families,
             std::vector<std::string>* calls)
        : DeviceListBase(interfaces, families), name_(std::move(name)), calls_(calls) {}

    void probe() override { calls_->push_back("probe " + name_); }
    void update() override {
        calls_->push_back("update " + name_);
        // Because devices_ is replaced by the whole staged map, an identity is visible to
        // DeviceList only after an update of its own list.
        devices_ = staged;
    }
    std::shared_ptr<TestIdentity> stage(uint32_t index, uint32_t serial) {
        // x & -x keeps only the lowest set bit, so every staged UID takes the list's lowest
        // interface and family bits: the tcp list (6, 2) stages i2.d2 and the pcie list (8, 4)
        // stages i8.d4.
        const DeviceUID uid{static_cast<uint16_t>(getInterfaceMask() & -getInterfaceMask()),
                            static_cast<uint16_t>(getFamilyMask() & -getFamilyMask()), index};
        auto id = std::make_shared<TestIdentity>(uid, serial);
        staged[uid] = id;
        return id;
    }

    std::map<DeviceUID, std::shared_ptr<DeviceID>> staged;

  private:
    std::string name_;
    // Not owned; it points at the calls vector of the Lists that built this list, which must
    // outlive it.
    std::vector<std::string>* calls_;
};

struct Lists {
    std::vector<std::string> calls;
    // The order the server adds them in: Kesta USB, Vorn USB, network, PCIe.
    std::shared_ptr<TestList> kesta = std::make_shared<TestList>("kesta", 1, 1, &calls);
    std::shared_ptr<TestList> vornUsb = std::make_shared<TestList>("vornusb", 1, 2, &calls);
    std::shared_ptr<TestList> tcp = std::make_shared<TestList>("tcp", 6, 2, &calls);
    std::shared_ptr<TestList> pcie = std::make_shared<TestList>("pcie", 8, 4, &calls);
    DeviceList list;

    // The order given here is the order of the probe and update calls and of the UID listing.
    Lists() { list.addLists({kesta, vornUsb, tcp, pcie}); }
};

TEST(DeviceListTest, ProbeAndUpdateSelectListsByBothMasks) {
    Lists l;
    // Family mask 0xFFFFFFFE lacks bit 0, so only the kesta list (family 1) is skipped.
    l.list.probeLists(0xFFFFFFFF, 0xFFFFFFFE);
    EXPECT_EQ((std::vector<std::string>{"probe vornusb", "probe tcp", "probe pcie"}), l.calls);
    l.calls.clear();
    l.list.updateLists(2, 0xFFFFFFFF);  // the network flag alone
    EXPECT_EQ((std::vector<std::string>{"update tcp"}), l.calls);
    l.calls.clear();
    // 9 is interface bits 1|8 and 5 is family bits 1|4; vornusb fails on family (2 & 5 is 0) and
    // tcp fails on interface (6 & 9 is 0).
    l.list.updateLists(9, 5);  // USB and PCIe interfaces, Kesta and Pell families
    EXPECT_EQ((std::vector<std::string>{"update kesta", "update pcie"}), l.calls);
}

TEST(DeviceListTest, UIDsListByListAscendingWithin) {
    Lists l;
    EXPECT_TRUE(l.list.getDeviceUIDs().empty());
    l.pcie->stage(3, 1);
    l.tcp->stage(0x90000000u, 2);
    l.tcp->stage(5, 3);
    l.kesta->stage(7, 4);
    l.list.updateLists(0xF, 0x7);
    std::vector<std::string> texts;
    for (const DeviceUID& uid : l.list.getDeviceUIDs()) {
        texts.push_back(uid.toString());
    }
    // Lists come in addLists order, and indices ascend within a list as unsigned values: p5 comes
    // before p2415919104 (0x90000000), whatever order they were staged in.
    EXPECT_EQ((std::vector<std::string>{"i1.d1.p7", "i2.d2.p5", "i2.d2.p2415919104", "i8.d4.p3"}),
              texts);
}

TEST(DeviceListTest, LookupsGoToTheOwningList) {
    Lists l;
    auto vorn = l.tcp->stage(11, 2034);
    vorn->info.host = "10.0.0.7";
    vorn->info.active = 4;
    auto free = l.vornUsb->stage(12, 0);
    l.list.updateLists(0xF, 0x7);

    EXPECT_EQ(vorn, l.list.getDeviceId(vorn->uid));
    // Equal addresses show that getDeviceInfo returns a reference to the identity's own info.
    EXPECT_EQ(&vorn->info, &l.list.getDeviceInfo(vorn->uid));
    EXPECT_EQ("10.0.0.7", l.list.getDeviceOwner(vorn->uid));
    EXPECT_EQ(2034u, l.list.getDeviceSerial(vorn->uid));
    // Node names are DEV followed by the decimal serial, so serial 0 gives DEV0.
    EXPECT_EQ("DEV2034", l.list.getDeviceNodeName(vorn->uid));
    EXPECT_EQ("DEV0", l.list.getDeviceNodeName(free->uid));
    // vorn has a nonzero active value and reads as not free, while free keeps the info it was
    // staged with.
    EXPECT_FALSE(l.list.isDeviceFree(vorn->uid));
    EXPECT_TRUE(l.list.isDeviceFree(free->uid));
    EXPECT_EQ(2, l.list.getInterface(vorn->uid));
    EXPECT_EQ(2, l.list.getFamily(vorn->uid));
    // The interface is read from the UID itself, so a UID held by no list still answers 77 without
    // throwing.
    EXPECT_EQ(77, l.list.getInterface(DeviceUID{77, 9, 1}));  // no look-up
}

TEST(DeviceListTest, UnknownUIDsAreInvalidNeverUnknown) {
    Lists l;
    l.pcie->stage(3, 1);
    l.list.updateLists(0xF, 0x7);
    const std::vector<DeviceUID> missing{
        {8, 4, 17},  // matches the PCIe list's masks, but it does not hold it
        {16, 4, 3},  // no list serves the interface
        {2, 1, 3},   // interface of the network list, family of none
    };
    // Every getter throws the same message, whichever way the UID is missing.
    for (const DeviceUID& uid : missing) {
        const std::string text = "Invalid device UID: " + uid.toString();
        expectThrowText<QVIOException>([&] { l.list.getDeviceId(uid); }, text);
        expectThrowText<QVIOException>([&] { l.list.getDeviceInfo(uid); }, text);
        expectThrowText<QVIOException>([&] { l.list.getDeviceOwner(uid); }, text);
        expectThrowText<QVIOException>([&] { l.list.getDeviceSerial(uid); }, text);
        expectThrowText<QVIOException>([&] { l.list.getDeviceNodeName(uid); }, text);
        expectThrowText<QVIOException>([&] { l.list.isDeviceFree(uid); }, text);
    }
    expectThrowText<QVIOException>(
        [&] {
            l.list.getDeviceId({8, 4, 17});
        },
        "Invalid device UID: i8.d4.p17");

    // A DeviceList with no lists holds no UIDs and throws in the same way.
    DeviceList empty;
    EXPECT_TRUE(empty.getDeviceUIDs().empty());
    expectThrowText<QVIOException>(
        [&] {
            empty.getDeviceSerial({8, 4, 17});
        },
        "Invalid device UID: i8.d4.p17");
    // The list's own look-up of a UID it does not hold.
    expectThrowText<QVIOException>(
        [&] {
            // The list's own message differs, so the text naming the UID comes from DeviceList
            // rather than from the list.
            l.pcie->getDeviceId({8, 4, 17});
        },
        "Device UID not known.");
}

}  // namespace
}  // namespace talvo
