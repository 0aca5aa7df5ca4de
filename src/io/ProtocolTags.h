#pragma once
// Stream-format tags of the transfer buffers: they only tell the instances apart.

namespace talvo {

struct ProtocolVorn {};
struct ProtocolKesta {};
struct ProtocolSessionRaw {};

}  // namespace talvo
