/*
 * Defines the double-dispatch interface for nodes. A node's acceptVisitor calls the visit overload
 * that matches its value type, so a visitor gets a fully typed Node<T> without casts. Each value
 * type has its own pure virtual overload, so every concrete visitor must handle all of them.
 */
#pragma once
// The visitor interface through which a node hands itself, typed by its value type, to a writer
// of client data records (nodes/APINodeVisitor.h). A node's acceptVisitor calls the visit
// operation of its own value type and nothing else.
#include "nodes/ValueTypes.h"

namespace talvo {

// A declaration is enough because the overloads take nodes by reference only.
template <class T>
class Node;

// Adding a value type means adding an overload here. visitTyped's visitor implements visit only
// for the types in AllValueTypes, so a type listed here but missing there leaves that visitor
// abstract and stops it compiling.
class AbstractNodeVisitor {
  public:
    // Virtual so that a visitor can be destroyed through a base pointer.
    virtual ~AbstractNodeVisitor();

    virtual void visit(Node<UpdateLengthDevicePellon>& node) = 0;
    virtual void visit(Node<UpdateResourceDevicePellon>& node) = 0;
    virtual void visit(Node<VectorDeviceAll>& node) = 0;
    virtual void visit(Node<BoardVersionDeviceAll>& node) = 0;
    virtual void visit(Node<SweepNodeDeviceAll>& node) = 0;
    virtual void visit(Node<OptionDevicePellon>& node) = 0;
    virtual void visit(Node<OptionDeviceVorn>& node) = 0;
    virtual void visit(Node<PresetLabelDeviceAll>& node) = 0;
    virtual void visit(Node<FwLogDeviceVorn>& node) = 0;
    virtual void visit(Node<StringDeviceAll>& node) = 0;
    virtual void visit(Node<FreqNodeDeviceVorn>& node) = 0;
    virtual void visit(Node<DioNodeDeviceVorn>& node) = 0;
    virtual void visit(Node<AuxInNodeDeviceVorn>& node) = 0;
    virtual void visit(Node<CntDeviceAll>& node) = 0;
    virtual void visit(Node<ImpedanceDeviceAll>& node) = 0;
    virtual void visit(Node<SingleDemodDeviceVorn>& node) = 0;
    virtual void visit(Node<DemodNodeDeviceVorn>& node) = 0;
    virtual void visit(Node<scalingAuxInDeviceVorn>& node) = 0;
    virtual void visit(Node<scalingPIDDeviceVorn>& node) = 0;
    virtual void visit(Node<scalingBoxcarDeviceVorn>& node) = 0;
    virtual void visit(Node<scalingDemodDeviceVorn>& node) = 0;
    virtual void visit(Node<MacDeviceAll>& node) = 0;
    virtual void visit(Node<Ip4DeviceAll>& node) = 0;
    virtual void visit(Node<doubleDeviceAll>& node) = 0;
    virtual void visit(Node<floatDeviceAll>& node) = 0;
    virtual void visit(Node<uint64DeviceAll>& node) = 0;
    virtual void visit(Node<int32DeviceAll>& node) = 0;
    virtual void visit(Node<uint32DeviceAll>& node) = 0;
    virtual void visit(Node<ScopeDeviceAll>& node) = 0;
    virtual void visit(Node<AuDeviceVorn>& node) = 0;
    virtual void visit(Node<PwaDeviceVorn>& node) = 0;
    virtual void visit(Node<StreamPIDShiftDeviceVorn>& node) = 0;
    virtual void visit(Node<StreamPIDErrorDeviceVorn>& node) = 0;
    virtual void visit(Node<StreamPIDValueDeviceVorn>& node) = 0;
    virtual void visit(Node<StreamPIDDeviceVorn>& node) = 0;
    virtual void visit(Node<BoxcarDeviceVorn>& node) = 0;
    virtual void visit(Node<FeaturesDeviceVorn>& node) = 0;
};

}  // namespace talvo
