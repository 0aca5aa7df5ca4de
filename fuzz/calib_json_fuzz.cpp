// link: talvo_modules
// Calibration documents come from clients: parse any bytes; what parses must be written as a
// document that reads back with the same traces.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "CalibRoundTrip.h"
#include "foundation/QVException.h"
#include "modules/ImpedanceCalibration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    talvo::CalibTraces calib;
    try {
        calib.parseCalibTraceJSON(std::vector<uint8_t>(data, data + size), "dev1234");
    } catch (const boost::property_tree::json_parser::json_parser_error&) {
        return 0;
    } catch (const talvo::QVException&) {
        return 0;
    }
    talvo::fuzz::checkJsonRoundTrip(calib);
    return 0;
}
