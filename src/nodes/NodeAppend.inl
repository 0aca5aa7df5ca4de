// Device data into Node<T> (included at the end of nodes/Node.h). A value type without a format
// of its own takes nothing: it returns the record's length and changes nothing. The formats:
//   NodeAppend.cpp     register scheme, texts, labels, firmware log, sweep, frequency, feature
//                      list, vector blocks, scale factors, update nodes
//   StreamSamples.cpp  demodulator, arithmetic unit, auxiliary inputs, boxcar, PID streams,
//                      counter, digital I/O; predecoded demodulator and impedance samples
//   WaveAssembly.cpp   scope segments and PWA frames
// Every reader checks the record's length before it reads; an empty record changes nothing and
// returns 0. Layouts: nodes/DeviceRecords.h.
#pragma once

namespace talvo {

template <class T>
uint64_t Node<T>::append(const Seq_t& record, GlobalState&, TimeStampGatingState&) {
    return record.length;
}

template <class T>
uint64_t Node<T>::appendPredecoded(const Seq_t& record, uint32_t, GlobalState&,
                                   TimeStampGatingState&) {
    return record.length;
}

#define TALVO_DECLARE_APPEND(T)                                       \
    template <>                                                       \
    uint64_t Node<T>::append(const Seq_t& record, GlobalState& state, \
                             TimeStampGatingState& gating);

#define TALVO_DECLARE_APPEND_PREDECODED(T)                                                        \
    template <>                                                                                   \
    uint64_t Node<T>::appendPredecoded(const Seq_t& record, uint32_t channel, GlobalState& state, \
                                       TimeStampGatingState& gating);

// Register scheme.
TALVO_DECLARE_APPEND(uint32DeviceAll)
TALVO_DECLARE_APPEND(int32DeviceAll)
TALVO_DECLARE_APPEND(uint64DeviceAll)
TALVO_DECLARE_APPEND(floatDeviceAll)
TALVO_DECLARE_APPEND(doubleDeviceAll)
TALVO_DECLARE_APPEND(BoardVersionDeviceAll)
TALVO_DECLARE_APPEND(Ip4DeviceAll)
TALVO_DECLARE_APPEND(MacDeviceAll)
TALVO_DECLARE_APPEND(OptionDeviceVorn)
TALVO_DECLARE_APPEND(OptionDevicePellon)
// Own formats.
TALVO_DECLARE_APPEND(StringDeviceAll)
TALVO_DECLARE_APPEND(PresetLabelDeviceAll)
TALVO_DECLARE_APPEND(FwLogDeviceVorn)
TALVO_DECLARE_APPEND(SweepNodeDeviceAll)
TALVO_DECLARE_APPEND(FreqNodeDeviceVorn)
TALVO_DECLARE_APPEND(FeaturesDeviceVorn)
TALVO_DECLARE_APPEND(VectorDeviceAll)
TALVO_DECLARE_APPEND(scalingDemodDeviceVorn)
TALVO_DECLARE_APPEND(scalingAuxInDeviceVorn)
TALVO_DECLARE_APPEND(scalingBoxcarDeviceVorn)
TALVO_DECLARE_APPEND(scalingPIDDeviceVorn)
TALVO_DECLARE_APPEND(UpdateLengthDevicePellon)
TALVO_DECLARE_APPEND(UpdateResourceDevicePellon)
// Stream records.
TALVO_DECLARE_APPEND(DemodNodeDeviceVorn)
TALVO_DECLARE_APPEND(AuDeviceVorn)
TALVO_DECLARE_APPEND(AuxInNodeDeviceVorn)
TALVO_DECLARE_APPEND(BoxcarDeviceVorn)
TALVO_DECLARE_APPEND(StreamPIDValueDeviceVorn)
TALVO_DECLARE_APPEND(StreamPIDErrorDeviceVorn)
TALVO_DECLARE_APPEND(StreamPIDShiftDeviceVorn)
TALVO_DECLARE_APPEND(CntDeviceAll)
TALVO_DECLARE_APPEND(DioNodeDeviceVorn)
// Wave assembly.
TALVO_DECLARE_APPEND(ScopeDeviceAll)
TALVO_DECLARE_APPEND(PwaDeviceVorn)
// Samples the server decoded or computed itself.
TALVO_DECLARE_APPEND_PREDECODED(SingleDemodDeviceVorn)
TALVO_DECLARE_APPEND_PREDECODED(ImpedanceDeviceAll)

#undef TALVO_DECLARE_APPEND
#undef TALVO_DECLARE_APPEND_PREDECODED

}  // namespace talvo
