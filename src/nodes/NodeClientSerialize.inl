// Client serialization of Node<T> (included at the end of nodes/Node.h): a node hands itself to
// the visitor's operation for its value type. The record writer is nodes/APINodeVisitor.h.
#pragma once

namespace talvo {

template <class T>
void Node<T>::acceptVisitor(AbstractNodeVisitor& visitor) {
    visitor.visit(*this);
}

}  // namespace talvo
