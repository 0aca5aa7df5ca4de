#pragma once
// APINodeVisitor: writes one node's data as a client data record (nodes/ClientRecord.h) at the
// end of a data message under construction. Built over a node, it writes at once; the caller
// then reads lastTimestamp and whether the packet grew. Runs on the session thread over the
// session's own node copies.
//
// Streaming (singleValue false) writes the unsent pending samples, as many as the byte budget
// allows, and advances the node's sentIndex. Single value writes the current value.
//
// The budget bounds how many entries go into one record. A record whose first entry alone is
// larger than the budget (a long text, a large PWA wave, a scope segment) is still written, as a
// record sized to that entry, so it is neither lost nor left unsent for ever.
#include <cstdint>
#include <vector>

#include "nodes/ClientRecord.h"
#include "nodes/Node.h"
#include "nodes/NodeVisitor.h"

namespace talvo {

class APINodeVisitor : public AbstractNodeVisitor {
  public:
    APINodeVisitor(NodeBase& node, std::vector<uint8_t>& packet, uint64_t maxBytes,
                   bool singleValue, bool withTimestamps);
    ~APINodeVisitor() override;

    void visit(Node<UpdateLengthDevicePellon>& node) override;
    void visit(Node<UpdateResourceDevicePellon>& node) override;
    void visit(Node<VectorDeviceAll>& node) override;
    void visit(Node<BoardVersionDeviceAll>& node) override;
    void visit(Node<SweepNodeDeviceAll>& node) override;
    void visit(Node<OptionDevicePellon>& node) override;
    void visit(Node<OptionDeviceVorn>& node) override;
    void visit(Node<PresetLabelDeviceAll>& node) override;
    void visit(Node<FwLogDeviceVorn>& node) override;
    void visit(Node<StringDeviceAll>& node) override;
    void visit(Node<FreqNodeDeviceVorn>& node) override;
    void visit(Node<DioNodeDeviceVorn>& node) override;
    void visit(Node<AuxInNodeDeviceVorn>& node) override;
    void visit(Node<CntDeviceAll>& node) override;
    void visit(Node<ImpedanceDeviceAll>& node) override;
    void visit(Node<SingleDemodDeviceVorn>& node) override;
    void visit(Node<DemodNodeDeviceVorn>& node) override;
    void visit(Node<scalingAuxInDeviceVorn>& node) override;
    void visit(Node<scalingPIDDeviceVorn>& node) override;
    void visit(Node<scalingBoxcarDeviceVorn>& node) override;
    void visit(Node<scalingDemodDeviceVorn>& node) override;
    void visit(Node<MacDeviceAll>& node) override;
    void visit(Node<Ip4DeviceAll>& node) override;
    void visit(Node<doubleDeviceAll>& node) override;
    void visit(Node<floatDeviceAll>& node) override;
    void visit(Node<uint64DeviceAll>& node) override;
    void visit(Node<int32DeviceAll>& node) override;
    void visit(Node<uint32DeviceAll>& node) override;
    void visit(Node<ScopeDeviceAll>& node) override;
    void visit(Node<AuDeviceVorn>& node) override;
    void visit(Node<PwaDeviceVorn>& node) override;
    void visit(Node<StreamPIDShiftDeviceVorn>& node) override;
    void visit(Node<StreamPIDErrorDeviceVorn>& node) override;
    void visit(Node<StreamPIDValueDeviceVorn>& node) override;
    void visit(Node<StreamPIDDeviceVorn>& node) override;
    void visit(Node<BoxcarDeviceVorn>& node) override;
    void visit(Node<FeaturesDeviceVorn>& node) override;

    std::vector<uint8_t>* packet;  // the message being built; records go at its end; not owned
    uint64_t maxBytes;             // byte budget of one record
    bool singleValue;              // write the current value only
    bool withTimestamps;           // time-stamped codes (32, 33, 38) for numbers and texts
    uint64_t lastTimestamp = 0;    // time stamp of the last sample written when streaming

  private:
    template <class T, class Write>
    void writeFixed(Node<T>& node, uint16_t code, std::size_t entryBytes, Write write);
    template <class T, class Value>
    void writeNumbers(Node<T>& node, bool isInteger, Value value);
    template <class T, class Text>
    void writeTexts(Node<T>& node, Text text);
};

}  // namespace talvo
