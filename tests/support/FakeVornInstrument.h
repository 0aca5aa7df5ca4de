#pragma once
// A Vorn instrument behind the fake USB layer: answers the device-information request (0xC0)
// and the acquire request (0xC3) from its fields, and lets bulk writes complete at once.
#include <cstdint>
#include <memory>

#include "foundation/ByteOrder.h"
#include "support/FakeUsbBackend.h"

namespace talvo::test {

struct FakeVornInstrument {
    uint8_t infoError = 0;
    uint8_t level = 6;
    uint8_t available = 1;
    uint8_t active = 0;
    uint8_t identifier[6] = {1, 2, 3, 4, 5, 6};
    uint32_t serial = 1234;
    uint32_t hwRev = 0x80000011;  // factory flag set
    uint32_t fwRev = 52000;
    uint8_t device[4] = {192, 168, 1, 10};
    uint8_t host[4] = {10, 0, 0, 1};
    uint64_t options = 0x140;
    uint32_t deviceType = 2;
    uint32_t minServerRevision = 30000;
    uint32_t featureListBytes = 3201;
    uint8_t acquireError = 0;
    uint8_t acquired = 1;

    // Installs the answers on `fake` (the instrument must outlive the fake's use).
    void attach(FakeUsbBackend& fake) {
        fake.onControl = [this](const UsbSetupPacket& setup, uint8_t* data, uint32_t& transferred) {
            if (setup.request == 0xC0 && setup.length == 52) {
                data[1] = infoError;
                data[2] = level;
                data[3] = available;
                data[4] = active;
                for (int i = 0; i < 6; ++i) {
                    data[6 + i] = identifier[i];
                }
                storeLE<uint32_t>(data + 12, serial);
                storeLE<uint32_t>(data + 16, hwRev);
                storeLE<uint32_t>(data + 20, fwRev);
                for (int i = 0; i < 4; ++i) {
                    data[24 + i] = device[i];
                    data[28 + i] = host[i];
                }
                storeLE<uint64_t>(data + 32, options);
                storeLE<uint32_t>(data + 40, deviceType);
                storeLE<uint32_t>(data + 44, minServerRevision);
                storeLE<uint32_t>(data + 48, featureListBytes);
                transferred = 52;
            } else if (setup.request == 0xC3 && setup.length == 5) {
                data[1] = acquireError;
                data[4] = acquired;
                transferred = 5;
            }
            return 0;
        };
        fake.onTransfer = [](FakeTransfer& t, uint32_t& transferred) {
            if ((t.pipe & 0x80) != 0) {
                return 997;
            }
            transferred = t.length;
            return 0;
        };
    }
};

}  // namespace talvo::test
