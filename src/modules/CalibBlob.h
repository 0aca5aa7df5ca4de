#pragma once
// Binary form of an impedance calibration (CalibTraces), kept in the flash of Pell instruments
// and in the ".cal" files of Kesta instruments. Little-endian; offsets are absolute from the
// first byte of the blob; complex values are two f64, real part first; texts are cut to their
// field and zero-padded (a text that fills its field has no terminating zero).
//
// Header
//   offset  size  type  content
//   0       4     u32   total length of the blob in bytes
//   4       4     u32   format version (1)
//   8       4     u32   H: offset of the last 8-byte header field; the first trace is at H + 8.
//                       Written as 160 + 8 n
//   12      4     u32   mode (ImpedanceCalibMode_enum)
//   16      4     u32   number of traces
//   20      4     u32   VERSION
//   24      8     text  DEVICE
//   32      8     text  PREAMP
//   40      32    text  TIME
//   72      32    text  COMMENT
//   104     32    text  LASTINTERNALCALIB
//   136     8     f64   START           (H >= 152)
//   144     8     f64   STOP            (H >= 152)
//   152     8     u64   POINTS          (H >= 152)
//   160     4     u32   n, COMPDELAY count (H >= 160)
//   164     4     zero
//   168     8 n   f64   COMPDELAY values
//
// Trace at T (T = H + 8, then each trace's end offset); nv, ni: lengths of the range lists
//   T       4     u32   end offset of the trace (absolute): the next trace starts there
//   T+4     4     u32   D, data offset (absolute): end of the condition
//   T+8     4     u32   FLAGS
//   T+12    4     u32   VOLTAGECHANNEL
//   T+16    4     u32   nv
//   T+20    4 nv  f32   VOLTAGERANGES
//   C       4     u32   CURRENTCHANNEL            (C = T + 20 + 4 nv)
//   C+4     4     u32   ni
//   C+8     4 ni  f32   CURRENTRANGES
//   M       16    cplx  SHORTRL                   (M = C + 8 + 4 ni)
//   M+16    16    cplx  OPENRC
//   M+32    16    cplx  LOADRC
//   M+48    4     u32   OUTPUTCHANNEL
//   M+52    4     f32   EXTVOLTAGEGAIN
//   M+56    4     f32   EXTCURRENTGAIN
//   M+60    4     zero
//   M+64    8     f64   VOLTAGEOFFSET             (D >= M + 80)
//   M+72    8     f64   CURRENTOFFSET             (D >= M + 80)
//   M+80    16    cplx  SHORT2TRL                 (D >= M + 128; else the first model values)
//   M+96    16    cplx  OPEN2TRC
//   M+112   16    cplx  LOAD2TRC
//   D       4     u32   P, number of points
//   D+4     4     u32   B, bytes per point (written 104, at least 72)
//   D+8     P B         points
//
// Point, B bytes
//   0       8     f64   frequency, Hz
//   8       16    cplx  step 0 (SHORT; LLL: LOAD0)
//   24      16    cplx  step 1 (OPEN; LLL: LOAD1)
//   40      16    cplx  step 2 (LOAD; LLL: LOAD2)
//   56      16    cplx  step 8 (COMMONMODE)
//   72      16    cplx  step 9 (SHORT2PT)         (B >= 88)
//   88      16    cplx  step 10 (LOAD2PT)         (B >= 104)
//
// Bytes of a point beyond these, between the last point and the trace's end offset and after
// the last trace are skipped. The writer puts the data right after the condition (D = M + 128)
// and ends each trace right after its points.
#include <cstdint>

namespace talvo::calib_blob {

constexpr uint32_t kFormatVersion = 1;
constexpr uint64_t kHeaderMinimum = 136;     // the fixed fields up to LASTINTERNALCALIB
constexpr uint64_t kHeaderWithRange = 152;   // H from which START, STOP and POINTS are there
constexpr uint64_t kHeaderWithDelays = 160;  // H from which COMPDELAY is there
constexpr uint64_t kDelayValues = 168;

constexpr uint64_t kDeviceAt = 24, kDeviceBytes = 8;
constexpr uint64_t kPreampAt = 32, kPreampBytes = 8;
constexpr uint64_t kTimeAt = 40, kTimeBytes = 32;
constexpr uint64_t kCommentAt = 72, kCommentBytes = 32;
constexpr uint64_t kLastInternalAt = 104, kLastInternalBytes = 32;

constexpr uint64_t kConditionFixed = 64;    // M to the optional offsets
constexpr uint64_t kConditionOffsets = 80;  // M to the second model values
constexpr uint64_t kSecondModelBytes = 48;
constexpr uint64_t kConditionFull = 128;  // M to D as written

constexpr uint32_t kPointBytes = 104;
constexpr uint32_t kPointMinimum = 72;  // frequency and steps 0, 1, 2, 8
constexpr uint32_t kPointWithStep9 = 88;
constexpr uint32_t kPointWithStep10 = 104;

}  // namespace talvo::calib_blob
