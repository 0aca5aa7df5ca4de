// Device write serialization of Node<T> (included at the end of nodes/Node.h): a node's values
// as the bytes the instrument expects at the node's address. The bytes of one value are the
// value type's own serialize member (nodes/ValueSerialize.cpp); vector nodes take client vector
// writes block by block instead.
#pragma once

#include <cstring>

#include "foundation/QVException.h"

namespace talvo {

// Refusing value types throw at the first pending sample; without samples nothing happens.
template <class T>
void Node<T>::serializePending(std::vector<uint8_t>& out, const GlobalState& state) const {
    for (const T& sample : pending) {
        sample.serialize(out, state);
    }
}

template <class T>
void Node<T>::serializeCurrent(std::vector<uint8_t>& out, const GlobalState& state) const {
    current.serialize(out, state);
}

// Only vector nodes take vector writes.
template <class T>
bool Node<T>::serializeVector(std::vector<uint8_t>&, uint64_t, uint64_t, uint32_t, uint8_t,
                              const uint8_t*, uint64_t) {
    return false;
}

// One block of a client's vector write. Server-held and server-vector nodes gather the vector
// and take it as their value with the last block; every node but a server-held one also gets the
// block in device form in `out`. A refused block leaves `out` untouched.
template <>
inline bool Node<VectorDeviceAll>::serializeVector(std::vector<uint8_t>& out,
                                                   uint64_t totalElements, uint64_t blockOffset,
                                                   uint32_t blockElements,
                                                   uint8_t vectorElementType, const uint8_t* data,
                                                   uint64_t timestamp) {
    VectorWriteState& state = vectorState();
    const uint64_t elementSize = vectorElementSize(vectorElementType);
    const bool keep = (flags & (NODEFLAG_VIRTUAL | NODEFLAG_SERVERVECTOR)) != 0;
    // Checked before the state takes the block, so that a refused size starts no transfer and
    // nothing is reserved.
    if (keep && blockOffset == 0 && elementSize != 0 &&
        totalElements > kMaxServerVectorBytes / elementSize) {
        state.abandonTransfer();
        QV_THROW(QVIOException("Virtual node max vector size exceeded"));
    }
    state.update(totalElements, blockOffset, blockElements, vectorElementType);

    if (keep) {
        if (blockOffset == 0) {
            state.accumulation.clear();
            state.accumulation.reserve(totalElements * elementSize);
        }
        state.accumulation.insert(state.accumulation.end(), data, data + state.frameBytes);
        if (state.lastBlock) {
            current.timestamp = timestamp;
            current.elementType = state.vectorElementType;
            current.data.swap(state.accumulation);
            hasValueFlag = true;
        }
    }
    if (flags & NODEFLAG_VIRTUAL) {
        return state.lastBlock;
    }

    const uint64_t padding = state.partialWord ? (4 - state.frameBytes % 4) % 4 : 0;
    const std::size_t start = out.size();
    out.resize(start + kVectorBlockHeaderBytes + state.frameBytes + padding, 0);
    writeVectorBlockHeader(out.data() + start, state.numBlocks, state.blockIndex,
                           state.vectorElementType, state.totalElements * elementSize,
                           state.offsetWords);
    if (state.frameBytes > 0) {
        std::memcpy(out.data() + start + kVectorBlockHeaderBytes, data, state.frameBytes);
    }
    return state.lastBlock;
}

}  // namespace talvo
