// link: talvo_modules
// Calibration blobs come from instrument flash and from ".cal" files: parse any bytes; what
// parses must write the same blob back and a JSON document that reads back with its traces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "CalibRoundTrip.h"
#include "foundation/QVException.h"
#include "modules/ImpedanceCalibration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    talvo::CalibTraces calib;
    try {
        calib.parseCalibTraceBlob(std::vector<uint8_t>(data, data + size));
    } catch (const talvo::QVException&) {
        return 0;
    }
    // Written again, the blob must read back to a calibration that writes the same bytes.
    std::vector<uint8_t> blob;
    calib.writeCalibTraceBlob(blob);
    if (!blob.empty()) {
        talvo::CalibTraces again;
        std::vector<uint8_t> second;
        try {
            again.parseCalibTraceBlob(blob);
        } catch (const talvo::QVException&) {
            std::abort();
        }
        again.writeCalibTraceBlob(second);
        if (second != blob) {
            std::abort();
        }
    } else if (!calib.traces.empty()) {
        std::abort();
    }
    talvo::fuzz::checkJsonRoundTrip(calib);
    return 0;
}
