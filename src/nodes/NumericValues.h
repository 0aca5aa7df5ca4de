#pragma once
// Numeric node values: a device time stamp (ticks of the device clock, 0 for values the server
// built itself) and one number. Plain aggregates, stored by value in the nodes' sample vectors.
#include <cstdint>
#include <vector>

namespace talvo {

struct GlobalState;

struct uint32DeviceAll {
    uint64_t timestamp = 0;
    uint32_t value = 0;
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

struct int32DeviceAll {
    uint64_t timestamp = 0;
    int32_t value = 0;
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

struct uint64DeviceAll {
    uint64_t timestamp = 0;
    uint64_t value = 0;
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

struct floatDeviceAll {
    uint64_t timestamp = 0;
    float value = 0.0f;
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

struct doubleDeviceAll {
    uint64_t timestamp = 0;
    double value = 0.0;
    void serialize(std::vector<uint8_t>& out, const GlobalState& state) const;
};

// Streams that carry one double each; separate types so that each gets its own node decoding.
struct AuDeviceVorn : doubleDeviceAll {};
struct StreamPIDDeviceVorn : doubleDeviceAll {};
struct StreamPIDValueDeviceVorn : doubleDeviceAll {};
struct StreamPIDErrorDeviceVorn : doubleDeviceAll {};
struct StreamPIDShiftDeviceVorn : doubleDeviceAll {};

}  // namespace talvo
