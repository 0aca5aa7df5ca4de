#pragma once
// The JSON document through which clients read and replace a calibration (the byte value of
// /devN/IMPS/n/CALIB/INTERNAL/DATA and .../USER/DATA). The server writes it itself in a fixed
// layout; reading is lenient about letter case, member order and unknown members.
//
// A calibration with one SOL trace (numbers with 8 significant digits, non-finite ones as null,
// which reads back as NaN; steps with missing data are left out):
//
//   {
//     "HEADER":
//     {
//       "MODE": "SOL",
//       "VERSION": 1,
//       "TIME": "...",
//       "DEVICE": "dev1234",
//       "COMMENT": "...",
//       "PREAMP": "",
//       "LASTINTERNALCALIB": "",
//       "START": 1000,
//       "STOP": 10000,
//       "POINTS": 2,
//       "COMPDELAY": [1e-09 ,2e-09]
//     },
//     "TRACES":
//     [
//       {
//         "CONDITION":
//         {
//           "FLAGS": 0,
//           "VOLTAGECHANNEL": 0,
//           "VOLTAGERANGES": [1 ,10],
//           "CURRENTCHANNEL": 0,
//           "CURRENTRANGES": [0.001],
//           "OUTPUTCHANNEL": 0,
//           "EXTVOLTAGEGAIN": 1,
//           "EXTCURRENTGAIN": 1,
//           "VOLTAGEOFFSET": 0,
//           "CURRENTOFFSET": 0,
//           "SHORTRL": [0.001, 0],
//           "OPENRC": [0, 1e-13],
//           "LOADRC": [1000, 0],
//           "SHORT2TRL": [0.001, 0],
//           "OPEN2TRC": [0, 1e-13],
//           "LOAD2TRC": [1000, 0]
//         },
//         "TRACE":
//         {
//           "FREQUENCY": [1000 ,10000],
//           "LOAD": [[100, 1] ,[101, 2]],
//           "OPEN": [[0.5, -0.5] ,[0.25, -0.75]],
//           "SHORT": [[1, 2] ,[3, 4]]
//         }
//       }
//     ]
//   }
//
// Without traces "HEADER" is an empty object and "TRACES" an empty array. Steps are written in
// the order 2, 1, 0, 8, 9, 10 under their names for the mode (LOAD2, LOAD1, LOAD0 in mode LLL).
#include <cstdint>

#include "foundation/Json.h"

namespace talvo {

// The document nests six levels (root, TRACES, trace, TRACE, step, pair). Half a million values
// hold some 26,000 grid points over all traces, far more than any instrument's calibration, and
// bound the parser's tree to about 150 MB.
constexpr JsonLimits kCalibJsonLimits{8, 500000};

}  // namespace talvo
