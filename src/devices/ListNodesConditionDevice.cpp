/*
 * Keeps a node in a listing only when it lies under the device's RAW prefix, and under
 * RAW/CALIBRATION, exactly as the listed path does.
 */
#include "devices/ListNodesConditionDevice.h"

#include <boost/algorithm/string/predicate.hpp>

#include "nodes/NodeBase.h"

namespace talvo::impl {

using boost::algorithm::starts_with;

ListNodesConditionDevice::ListNodesConditionDevice(const std::string& listedPath,
                                                   const std::string& deviceName)
    : rawPrefix("/" + upperCasePath(deviceName) + "/RAW"),
      calibrationPrefix(rawPrefix + "/CALIBRATION"),
      listedUnderRaw(starts_with(listedPath, rawPrefix)),
      listedUnderCalibration(starts_with(listedPath, calibrationPrefix)) {}

bool ListNodesConditionDevice::test(const std::shared_ptr<NodeBase>& node) const {
    // With device dev listing /DEV/RAW, node /DEV/RAW/CALIBRATION/X differs on the second prefix
    // and is left out.
    return starts_with(node->path, rawPrefix) == listedUnderRaw &&
           starts_with(node->path, calibrationPrefix) == listedUnderCalibration;
}

}  // namespace talvo::impl
