// Reader and writer of the calibration blob; the layout is in CalibBlob.h.
#include "modules/CalibBlob.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/ByteOrder.h"
#include "foundation/QVException.h"
#include "modules/ImpedanceCalibration.h"

namespace talvo {

namespace {

using namespace calib_blob;

// Texts of the blob's own checks and of the bounds this reader adds to them.
const char* const kNoSize = "Calibration blob is missing size and version.";
const char* const kBadLength = "Illegal length of calibration blob.";
const char* const kNewerFormat = "Calibration format is not yet supported by current software.";
const char* const kNoHeader = "Calibration format does not contain a header.";
const char* const kNoBlockLength = "Calibration format does not contain block length.";
const char* const kBadConditionEnd = "Illegal trace condition end address.";
const char* const kBadTraceEnd = "Illegal trace end address.";
const char* const kBadHeaderLength = "Illegal calibration header length.";
const char* const kBadPointSize = "Illegal calibration point size.";
const char* const kPastEnd = "Calibration blob ends before the data it announces.";

// Every check in this file ends here, so a rejected blob surfaces as a QVException carrying one of
// the texts above.
[[noreturn]] void fail(const char* text) {
    QV_THROW(QVException(text));
}

// Reads fields of the blob at absolute offsets; every read is checked against its size in 64-bit
// arithmetic first.
class BlobReader {
  public:
    explicit BlobReader(const std::vector<uint8_t>& blob) : blob_(blob) {}

    uint64_t size() const { return blob_.size(); }

    // The offset is tested against the size before the subtraction, so size - offset cannot wrap.
    // For a 10-byte blob, need(8, 4) fails because 4 > 10 - 8, and need(12, 0) fails on the first
    // test.
    void need(uint64_t offset, uint64_t bytes) const {
        if (offset > blob_.size() || bytes > blob_.size() - offset) {
            fail(kPastEnd);
        }
    }

    // Bounds-checked read of a T at an absolute offset, decoded little-endian as every field of
    // the layout is stored.
    template <typename T>
    T at(uint64_t offset) const {
        need(offset, sizeof(T));
        return loadLE<T>(blob_.data() + offset);
    }

    // A complex is two consecutive f64, real part first. Each half is checked on its own, so a
    // value cut off at the end of the blob fails on its imaginary part.
    Complex complexAt(uint64_t offset) const {
        return Complex(at<double>(offset), at<double>(offset + 8));
    }

    // Text fields have a fixed width. The string ends at the first zero byte or at the field's
    // end, which covers a text that fills its field with no terminator. An 8-byte field holding AB
    // and six zeros gives "AB".
    std::string text(uint64_t offset, uint64_t bytes) const {
        need(offset, bytes);
        const char* begin = reinterpret_cast<const char*>(blob_.data() + offset);
        return std::string(begin, std::find(begin, begin + bytes, '\0'));
    }

  private:
    // A reference, so the reader must not outlive the vector passed in; parseCalibTraceBlob keeps
    // it local for this reason.
    const std::vector<uint8_t>& blob_;
};

// Copies at most `bytes` characters and writes no terminator. The field must already lie inside
// `out` and be zero-filled, so a shorter text ends up zero-padded and a longer one is cut to the
// field.
void putText(std::vector<uint8_t>& out, uint64_t offset, uint64_t bytes, const std::string& text) {
    std::memcpy(out.data() + offset, text.data(), std::min<uint64_t>(bytes, text.size()));
}

// Writes the 16-byte complex layout: the real part, then the imaginary part, each as a
// little-endian f64.
void appendComplex(std::vector<uint8_t>& out, const Complex& z) {
    appendLE<double>(out, z.real());
    appendLE<double>(out, z.imag());
}

// Filler for points a step has no value for: NaN real part and zero imaginary part.
const Complex kMissing(std::numeric_limits<double>::quiet_NaN(), 0.0);

// Reads a range list (u32 count, then the f32 values) at `offset`; returns the offset after it.
uint64_t readRanges(const BlobReader& in, uint64_t offset, std::vector<float>& ranges) {
    const uint64_t count = in.at<uint32_t>(offset);
    // The whole list is checked before reserving, so a corrupt count cannot make reserve ask for
    // more than the blob holds. For example, a count of 3 at offset 100 needs bytes 104..115, and
    // the function returns 116.
    in.need(offset + 4, 4 * count);
    ranges.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        ranges.push_back(in.at<float>(offset + 4 + 4 * i));
    }
    return offset + 4 + 4 * count;
}

// Reads one trace at T into `trace`; returns its end offset.
uint64_t readTrace(const BlobReader& in, uint64_t t, CalibTraceEntry& trace) {
    // Both offsets are absolute. A zero in either means the trace announces no block lengths.
    const uint64_t end = in.at<uint32_t>(t);
    const uint64_t d = in.at<uint32_t>(t + 4);
    if (end == 0 || d == 0) {
        fail(kNoBlockLength);
    }
    trace.FLAGS = in.at<uint32_t>(t + 8);
    trace.VOLTAGECHANNEL = in.at<uint32_t>(t + 12);
    // C and M follow from the list lengths. With nv = 2 at T = 200, the count is at 216, the
    // values at 220..227, and C = 228.
    const uint64_t c = readRanges(in, t + 16, trace.VOLTAGERANGES);
    trace.CURRENTCHANNEL = in.at<uint32_t>(c);
    const uint64_t m = readRanges(in, c + 4, trace.CURRENTRANGES);
    trace.SHORTRL = in.complexAt(m);
    trace.OPENRC = in.complexAt(m + 16);
    trace.LOADRC = in.complexAt(m + 32);
    trace.OUTPUTCHANNEL = in.at<uint32_t>(m + 48);
    trace.EXTVOLTAGEGAIN = in.at<float>(m + 52);
    trace.EXTCURRENTGAIN = in.at<float>(m + 56);
    // l tracks how far the condition reaches so far. It always covers the fixed part, and covers
    // the offsets and the second model only when D leaves room for them.
    uint64_t l = m + kConditionFixed;
    if (d >= m + kConditionOffsets) {
        trace.VOLTAGEOFFSET = in.at<double>(m + kConditionFixed);
        trace.CURRENTOFFSET = in.at<double>(m + kConditionFixed + 8);
        l = m + kConditionOffsets;
    }
    // Without room for all 48 bytes, the second model mirrors the first, as readCondition does
    // when a second value is missing from the JSON form.
    if (d >= l + kSecondModelBytes) {
        trace.SHORT2TRL = in.complexAt(l);
        trace.OPEN2TRC = in.complexAt(l + 16);
        trace.LOAD2TRC = in.complexAt(l + 32);
    } else {
        trace.SHORT2TRL = trace.SHORTRL;
        trace.OPEN2TRC = trace.OPENRC;
        trace.LOAD2TRC = trace.LOADRC;
    }
    // D must reach at least the end of what was taken as present. D = M + 100 reads the offsets,
    // copies the first model and passes; D = M + 50 fails because l = M + 64.
    if (d < l) {
        fail(kBadConditionEnd);
    }
    const uint64_t points = in.at<uint32_t>(d);
    const uint64_t pointBytes = in.at<uint32_t>(d + 4);
    // A B below 72 could not hold the frequency and the four steps that are always read.
    if (pointBytes < kPointMinimum) {
        fail(kBadPointSize);
    }
    // Below 2^64: P and B are 32-bit, D below 2^32.
    const uint64_t dataEnd = d + 8 + points * pointBytes;
    // Together with the next check, this bounds P * B by the blob size before anything is
    // reserved. P is therefore at most size / 72, and the reserves below stay within what the blob
    // can back.
    if (end < dataEnd) {
        fail(kBadTraceEnd);
    }
    if (end > in.size()) {
        fail(kPastEnd);
    }
    trace.FREQUENCY.reserve(points);
    std::vector<Complex>* steps[] = {&trace.step0, &trace.step1, &trace.step2,
                                     &trace.step8, &trace.step9, &trace.step10};
    for (std::vector<Complex>* step : steps) {
        step->reserve(points);
    }
    // B decides how many steps each point carries: 104 or more gives six, 88 to 103 gives five (no
    // step 10), and 72 to 87 gives four. Steps that are not stored stay empty. Extra bytes in a
    // point are skipped, because each point starts at D + 8 + p B.
    const uint64_t stepsPerPoint =
        pointBytes >= kPointWithStep10 ? 6 : (pointBytes >= kPointWithStep9 ? 5 : 4);
    for (uint64_t p = 0; p < points; ++p) {
        const uint64_t at = d + 8 + p * pointBytes;
        trace.FREQUENCY.push_back(in.at<double>(at));
        for (uint64_t s = 0; s < stepsPerPoint; ++s) {
            steps[s]->push_back(in.complexAt(at + 8 + 16 * s));
        }
    }
    // The caller continues at `end`, which skips anything stored after the points.
    return end;
}

}  // namespace

void CalibTraces::writeCalibTraceBlob(std::vector<uint8_t>& out) const {
    // With no traces, `out` is left as it was, not emptied.
    if (traces.empty()) {
        return;
    }
    const uint64_t delays = COMPDELAY.size();
    // The header is zero-filled up to the first delay value, so the word at 164 and the padding of
    // every text field are zero without further writes.
    out.assign(kDelayValues, 0);
    storeLE<uint32_t>(&out[4], kFormatVersion);
    // H = 160 + 8 n puts the first trace, at H + 8, right after the n delay values. With n = 2, H
    // = 176 and traces start at 184 = 168 + 16.
    storeLE<uint32_t>(&out[8], static_cast<uint32_t>(kHeaderWithDelays + 8 * delays));
    storeLE<uint32_t>(&out[12], mode);
    storeLE<uint32_t>(&out[16], static_cast<uint32_t>(traces.size()));
    storeLE<uint32_t>(&out[20], VERSION);
    putText(out, kDeviceAt, kDeviceBytes, DEVICE);
    putText(out, kPreampAt, kPreampBytes, PREAMP);
    putText(out, kTimeAt, kTimeBytes, TIME);
    putText(out, kCommentAt, kCommentBytes, COMMENT);
    putText(out, kLastInternalAt, kLastInternalBytes, LASTINTERNALCALIB);
    storeLE<double>(&out[136], START);
    storeLE<double>(&out[144], STOP);
    storeLE<uint64_t>(&out[152], POINTS);
    storeLE<uint32_t>(&out[160], static_cast<uint32_t>(delays));
    for (double delay : COMPDELAY) {
        appendLE<double>(out, delay);
    }
    for (const CalibTraceEntry& trace : traces) {
        const std::size_t t = out.size();
        // A trace's offsets are known only after it is written, so eight bytes hold their place
        // and are filled in at the end of the loop.
        out.resize(t + 8);  // end and data offsets, filled in below
        appendLE<uint32_t>(out, trace.FLAGS);
        appendLE<uint32_t>(out, trace.VOLTAGECHANNEL);
        appendLE<uint32_t>(out, static_cast<uint32_t>(trace.VOLTAGERANGES.size()));
        for (float range : trace.VOLTAGERANGES) {
            appendLE<float>(out, range);
        }
        appendLE<uint32_t>(out, trace.CURRENTCHANNEL);
        appendLE<uint32_t>(out, static_cast<uint32_t>(trace.CURRENTRANGES.size()));
        for (float range : trace.CURRENTRANGES) {
            appendLE<float>(out, range);
        }
        appendComplex(out, trace.SHORTRL);
        appendComplex(out, trace.OPENRC);
        appendComplex(out, trace.LOADRC);
        appendLE<uint32_t>(out, trace.OUTPUTCHANNEL);
        appendLE<float>(out, trace.EXTVOLTAGEGAIN);
        appendLE<float>(out, trace.EXTCURRENTGAIN);
        // The reserved word at M + 60. The offsets and the second model follow it, so D = M + 128
        // and a reader sees every optional condition field.
        appendLE<uint32_t>(out, 0);
        appendLE<double>(out, trace.VOLTAGEOFFSET);
        appendLE<double>(out, trace.CURRENTOFFSET);
        appendComplex(out, trace.SHORT2TRL);
        appendComplex(out, trace.OPEN2TRC);
        appendComplex(out, trace.LOAD2TRC);
        const std::size_t d = out.size();
        const std::size_t points = trace.FREQUENCY.size();
        appendLE<uint32_t>(out, static_cast<uint32_t>(points));
        // Every point is written with all six steps (8 + 6 * 16 = 104 bytes), whatever B the blob
        // was read with.
        appendLE<uint32_t>(out, kPointBytes);
        for (std::size_t p = 0; p < points; ++p) {
            appendLE<double>(out, trace.FREQUENCY[p]);
            // Points run over FREQUENCY, and a step with fewer values is padded with kMissing. A
            // step never read, such as step 10 from a blob with B = 88, therefore comes back as
            // NaN entries.
            for (uint64_t step : kTraceSteps) {
                const std::vector<Complex>& data = *trace.stepData(step);
                appendComplex(out, p < data.size() ? data[p] : kMissing);
            }
        }
        // The end offset points right after the last point, so the next trace starts exactly
        // there.
        storeLE<uint32_t>(&out[t], static_cast<uint32_t>(out.size()));
        storeLE<uint32_t>(&out[t + 4], static_cast<uint32_t>(d));
    }
    // The total length is known only now, so it goes to offset 0 last.
    storeLE<uint32_t>(&out[0], static_cast<uint32_t>(out.size()));
}

void CalibTraces::parseCalibTraceBlob(const std::vector<uint8_t>& blob) {
    const BlobReader in(blob);
    // Tested before any read so that a blob this short gets this message rather than the generic
    // past-end one.
    if (blob.size() < 8) {
        fail(kNoSize);
    }
    const uint64_t total = in.at<uint32_t>(0);
    // The announced length must match exactly: neither trailing bytes nor truncation pass.
    if (total != blob.size()) {
        fail(kBadLength);
    }
    // Equal or older versions are read. The optional fields below depend on H, not on the version.
    if (in.at<uint32_t>(4) > kFormatVersion) {
        fail(kNewerFormat);
    }
    // A total of at least 136 makes the fixed fields and texts readable. An H of at least 136
    // keeps the first trace, at H + 8, past them.
    if (total < kHeaderMinimum) {
        fail(kNoHeader);
    }
    const uint64_t h = in.at<uint32_t>(8);
    if (h < kHeaderMinimum) {
        fail(kBadHeaderLength);
    }
    mode = static_cast<ImpedanceCalibMode_enum>(in.at<uint32_t>(12));
    const uint64_t count = in.at<uint32_t>(16);
    VERSION = in.at<uint32_t>(20);
    DEVICE = in.text(kDeviceAt, kDeviceBytes);
    PREAMP = in.text(kPreampAt, kPreampBytes);
    TIME = in.text(kTimeAt, kTimeBytes);
    COMMENT = in.text(kCommentAt, kCommentBytes);
    LASTINTERNALCALIB = in.text(kLastInternalAt, kLastInternalBytes);
    if (h >= kHeaderWithRange) {
        START = in.at<double>(136);
        STOP = in.at<double>(144);
        POINTS = in.at<uint64_t>(152);
    }
    if (h >= kHeaderWithDelays) {
        const uint64_t delays = in.at<uint32_t>(160);
        // The delay values are checked as a whole before reserving, so the reserve is bounded by
        // the blob size. They are appended to any delays already held.
        in.need(kDelayValues, 8 * delays);
        COMPDELAY.reserve(COMPDELAY.size() + delays);
        for (uint64_t i = 0; i < delays; ++i) {
            COMPDELAY.push_back(in.at<double>(kDelayValues + 8 * i));
        }
    }
    // Traces start right after the last header field. With H = 160 and no delays, that is offset
    // 168.
    uint64_t t = h + 8;
    for (uint64_t i = 0; i < count; ++i) {
        CalibTraceEntry trace;
        // The end offset lies beyond the trace's data, so every trace starts further on.
        t = readTrace(in, t, trace);
        addTrace(std::move(trace));
    }
}

}  // namespace talvo
