#include "nodes/ServerModuleBase.h"

namespace talvo {

// A module hears every bound instrument node; by default it follows none of them.
void ServerModuleBase::onChangeDouble(NodeKind_enum, uint64_t, uint64_t, double) {}
void ServerModuleBase::onChangeFloat(NodeKind_enum, uint64_t, uint64_t, float) {}
void ServerModuleBase::onChangeInteger(NodeKind_enum, uint64_t, uint64_t, uint32_t) {}
void ServerModuleBase::onChangeBool(NodeKind_enum, uint64_t, uint64_t, bool) {}
void ServerModuleBase::onChangeVector(NodeKind_enum, uint64_t, uint64_t, const VectorDeviceAll&) {}

}  // namespace talvo
