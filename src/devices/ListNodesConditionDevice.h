#pragma once
// The listing filter of an instrument: the raw register nodes under /RAW stay out of a listing
// unless the listed path lies under /RAW, and the calibration nodes under /RAW/CALIBRATION stay
// out unless it lies there.
#include <memory>
#include <string>

#include "devices/NodePaths.h"

namespace talvo::impl {

class ListNodesConditionDevice : public ListNodesConditionBase {
  public:
    // `listedPath` is the upper-cased, converted path of the listing.
    ListNodesConditionDevice(const std::string& listedPath, const std::string& deviceName);

    bool test(const std::shared_ptr<NodeBase>& node) const override;

  private:
    std::string rawPrefix;
    std::string calibrationPrefix;
    bool listedUnderRaw = false;
    bool listedUnderCalibration = false;
};

}  // namespace talvo::impl
