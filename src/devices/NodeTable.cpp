/*
 * Walks a node table held as data and registers one node per row and instance into a NodeRegistry.
 * TableContext::run cuts the rows into runs of one group; runGroup decides how often a run repeats
 * and sets n; runInstance cuts it again into runs of one inner loop and sets k; registerRow then
 * builds the path, address, index, callback and initial value and hands them to add<V> for the
 * row's type. The counters n, k, entry, variant and kPathBias live on the context, and rules set
 * them directly and reset them afterwards. What the generic code cannot know comes from TableHost,
 * whose base methods throw.
 */
#include "devices/NodeTable.h"

#include <functional>

#include "foundation/QVException.h"
#include "io/DeviceID.h"
#include "nodes/DeviceTexts.h"
#include "nodes/Node.h"
#include "nodes/NodePathTemplate.h"
#include "nodes/ValueTraits.h"

namespace talvo {
namespace nodetable {

namespace {

// Indexed by v in sigInCalibrationVariants, so the position of a name fixes which 0x1000-byte
// block of the calibration table it labels through $variant$.
const char* const kVariantNames[] = {"DC1MS", "AC1MS", "DC50S", "AC50S"};

// Initial values that are numbers; the others are texts.
bool numericInit(TableContext& table, const Row& row, double& value) {
    const DeviceBase& device = table.device;
    // Numeric kinds fill value and return true; MaxFrequency is asked of the host. Every other
    // kind returns false so initialValue falls back to textInit. None and EmptyVector never get
    // here because initialValue handles them first.
    switch (row.init) {
        case Init::Value:
            value = row.value;
            return true;
        case Init::FpgaRevision:
            value = device.getFpgaRevision();
            return true;
        case Init::FwRevision:
            value = device.getFirmwareRevision();
            return true;
        case Init::ClockBase:
            value = device.clockBase();
            return true;
        case Init::MaxFrequency:
            value = table.host.initialNumber(row.init);
            return true;
        default:
            return false;
    }
}

// Only reached for kinds numericInit rejected; the text kinds not listed here, such as the network
// configuration texts, go to the host, whose base method throws.
std::string textInit(TableContext& table, const Row& row) {
    const DeviceBase& device = table.device;
    switch (row.init) {
        case Init::Serial:
            // The serial becomes decimal text, and the node type's fromText parses it back.
            return std::to_string(device.getSerial());
        case Init::DevType:
            return device.getDeviceType();
        case Init::Owner:
            return device.getDeviceID()->getOwner();
        case Init::ActiveInterface:
            return interfaceText(device.getDeviceID()->uid.interface);
        default:
            return table.host.initialText(row.init);
    }
}

// Picks the value in a fixed order: type default for None and EmptyVector, then a number, then a
// text. Example: Init::Value with row.value 5 on a uint32 node gives Traits::fromDouble(5.0).
template <class V>
V initialValue(TableContext& table, const Row& row) {
    using Traits = ValueTraits<V>;
    if (row.init == Init::None || row.init == Init::EmptyVector)
        return Traits::defaultValue();
    double number = 0.0;
    if (numericInit(table, row, number))
        return Traits::fromDouble(number);
    return Traits::fromText(textInit(table, row));
}

// Chooses among three addNode forms (with callback, with value, without value) by the type's trait
// flags and the row's init, and throws when the row asks for a form the type does not offer.
template <class V>
void add(TableContext& table, const Row& row, const std::string& path, uint32_t address,
         uint32_t index, NodeBase::ChangeCallback callback) {
    using Traits = ValueTraits<V>;
    NodeRegistry& registry = table.registry;
    // The callback form is used only when the type allows it and the row named a callback; an
    // empty callback falls through to the other forms.
    if constexpr (Traits::registerWithCallback) {
        if (callback) {
            addNode<V>(registry, path, address, index, initialValue<V>(table, row), row.flags,
                       std::move(callback));
            return;
        }
    }
    // A non-empty callback that got here means the type has no callback form, so the callback
    // would otherwise be dropped silently.
    if (callback)
        QV_THROW(QVInternalException("Node type takes no change callback: " + path));
    if constexpr (Traits::registerWithValue) {
        // A value is passed when the row names an init, or when the type cannot register without
        // one, in which case Init::None gives the type's default.
        if (row.init != Init::None || !Traits::registerWithoutValue) {
            addNode<V>(registry, path, address, index, initialValue<V>(table, row), row.flags);
            return;
        }
    }
    // Reached with Init::None only when the type can register without a value.
    if constexpr (Traits::registerWithoutValue) {
        if (row.init == Init::None) {
            addNode<V>(registry, path, address, index, row.flags);
            return;
        }
    }
    // Reached when the row names an init but the type registers only without a value, or when the
    // type has none of the flags.
    QV_THROW(QVInternalException("Node type takes no initial value: " + path));
}

// The lambdas copy kind, n and k at registration time, so later changes to the context's counters
// do not reach them. They keep a raw device pointer, so they rely on the device outliving their
// calls. k is passed only for rows indexed by K, else 0.
NodeBase::ChangeCallback notifyCallback(TableContext& table, const Row& row) {
    DeviceBase* device = &table.device;
    const NodeKind_enum kind = row.kind;
    const uint64_t n = table.n;
    const uint64_t k = row.index == Index::K ? table.k : 0;
    switch (row.callback) {
        case Callback::None:
            return {};
        case Callback::Double:
            return
                [device, kind, n](NodeBase& node) { device->notifyModulesDouble(node, kind, n); };
        case Callback::Float:
            return [device, kind, n, k](NodeBase& node) {
                device->notifyModulesFloat(node, kind, n, k);
            };
        case Callback::Integer:
            return [device, kind, n, k](NodeBase& node) {
                device->notifyModulesInteger(node, kind, n, k);
            };
        case Callback::Bool:
            return [device, kind, n, k](NodeBase& node) {
                device->notifyModulesBool(node, kind, n, k);
            };
        case Callback::Vector:
            return [device, kind, n, k](NodeBase& node) {
                device->notifyModulesVector(node, kind, n, k);
            };
        default:
            // Any other callback kind is the platform's; the base TableHost throws for it.
            return table.host.platformCallback(row.callback);
    }
}

// Ends a run in runInstance as soon as a row belongs to a different inner loop.
bool innerEnd(const Row& a, const Row& b) {
    return a.inner != b.inner;
}

}  // namespace

// These base methods throw, so a platform whose table names one of these callbacks, values, texts
// or member rows must override the matching method.
NodeBase::ChangeCallback TableHost::platformCallback(Callback) {
    QV_THROW(QVInternalException("Node table names a callback this platform does not have."));
}

double TableHost::initialNumber(Init) {
    QV_THROW(QVInternalException("Node table names a value this platform does not have."));
}

std::string TableHost::initialText(Init) {
    QV_THROW(QVInternalException("Node table names a text this platform does not have."));
}

void TableHost::insertMember(NodeRegistry&, uint32_t) {
    QV_THROW(QVInternalException("Node table inserts members this platform does not have."));
}

// The prefix is built once; every registered path is this prefix plus the expanded row path.
TableContext::TableContext(DeviceBase& device, TableHost& host, NodeRegistry& registry)
    : device(device),
      host(host),
      registry(registry),
      prefix("/" + upperCaseAscii(device.getDeviceName())) {}

// Only consecutive rows form a run, so a group index that reappears later runs again on its own.
// Example: groups 0,0,1,0 give three runs: [0,0], [1], [0].
void TableContext::run(const Table& table) {
    const Row* rows = table.rows;
    const Row* end = rows + table.rowCount;
    while (rows != end) {
        const Row* last = rows;
        while (last != end && last->group == rows->group)
            ++last;
        runGroup(table, table.groups[rows->group], rows, last);
        rows = last;
    }
}

void TableContext::runGroup(const Table& table, const Group& group, const Row* first,
                            const Row* last) {
    // Reset per group so a previous group's last n or k does not leak into Once, IfHas or IfLacks
    // instances or into rules.
    n = 0;
    k = 0;
    switch (group.loop) {
        case Loop::Once:
            runInstance(table, first, last);
            return;
        case Loop::IfHas:
            if (device.instanceCount(group.block) > 0 &&
                (group.also == NONE || device.instanceCount(group.also) > 0)) {
                runInstance(table, first, last);
            }
            return;
        case Loop::IfLacks:
            if (device.instanceCount(group.block) == 0)
                runInstance(table, first, last);
            return;
        // The also feature guards the whole group; the bound count(block) is read again on every
        // pass of the loop.
        case Loop::Each:
            if (group.also != NONE && device.instanceCount(group.also) == 0)
                return;
            for (n = 0; n < device.instanceCount(group.block); ++n)
                runInstance(table, first, last);
            return;
        // With a named block, a device lacking it registers none of the fixed instances.
        case Loop::Fixed:
            if (group.block != NONE && device.instanceCount(group.block) == 0)
                return;
            for (n = 0; n < group.count; ++n)
                runInstance(table, first, last);
            return;
        case Loop::EachDemod: {
            const uint64_t demods = device.getDemodCount();
            // A demodulator count above kMaxInstanceCount is refused before any row of this group
            // is registered.
            if (demods > kMaxInstanceCount) {
                QV_THROW(QVIOInternalException("Feature 'DEMOD' reports " + std::to_string(demods) +
                                               " demodulators, more than the " +
                                               std::to_string(kMaxInstanceCount) +
                                               " a block may have."));
            }
            for (n = 0; n < demods; ++n)
                runInstance(table, first, last);
            return;
        }
        case Loop::Rule:
            // The rule does its own looping and sets n, k and entry itself.
            group.rule(*this, first, last, group.block, group.also);
            return;
        case Loop::Members:
            // Member rows are not registered through registerRow: only the offset reaches the
            // host, and they do not count toward registered.
            for (const Row* row = first; row != last; ++row)
                host.insertMember(registry, row->offset);
            return;
    }
}

void TableContext::runInstance(const Table& table, const Row* first, const Row* last) {
    // Rows are registered k-major. Example: rows A and B share an inner Fixed loop of count 2,
    // giving A(k0), B(k0), A(k1), B(k1).
    while (first != last) {
        const Row* runEnd = first;
        while (runEnd != last && !innerEnd(*first, *runEnd))
            ++runEnd;
        const Inner& inner = table.inners[first->inner];
        // The bias changes only the $k$ in paths; address, index and callbacks use the unbiased k.
        kPathBias = inner.pathBias;
        auto each = [&](uint32_t kk) {
            k = kk;
            for (const Row* row = first; row != runEnd; ++row)
                registerRow(*row);
        };
        switch (inner.loop) {
            case InnerLoop::None:
                each(0);
                break;
            case InnerLoop::Each:
                for (uint32_t kk = 0; kk < device.instanceCount(inner.block); ++kk)
                    each(kk);
                break;
            case InnerLoop::Fixed:
                for (uint32_t kk = 0; kk < inner.count; ++kk)
                    each(kk);
                break;
            case InnerLoop::IfBelow:
                // Runs once, with k 0, for the outer instances n that the block also has.
                if (n < device.instanceCount(inner.block))
                    each(0);
                break;
            case InnerLoop::IfStrideAbove:
                if (device.stride(inner.block) > inner.count)
                    each(0);
                break;
            case InnerLoop::IfEven:
                if (n % 2 == 0)
                    each(0);
                break;
            case InnerLoop::IfOdd:
                if (n % 2 == 1)
                    each(0);
                break;
            case InnerLoop::Mixer: {
                // With no mixer channels the loop would run zero times anyway; m below is the same
                // count. Example: m 4, output n 1, not all channels: only k 3 is admitted, because
                // 3 + 1 == 2 * 2.
                if (device.instanceCount(inner.block) == 0)
                    break;
                for (uint32_t kk = 0; kk < device.instanceCount(inner.block); ++kk) {
                    if (mixerChannelAdmitted(device.instanceCount(inner.block), n, kk,
                                             device.getAllOutputChannels())) {
                        each(kk);
                    }
                }
                break;
            }
        }
        // Cleared so the next inner run, or the next instance, starts from k 0 with no bias.
        k = 0;
        kPathBias = 0;
        first = runEnd;
    }
}

// Base term by At, then offset, n * nStep and k * kStep in wrapping 32-bit arithmetic. Example:
// At::Base with base 0x1000, offset 8, nStep 0x10, n 2, kStep 4, k 1 gives 0x1000 + 8 + 0x20 + 4 =
// 0x102C.
uint32_t TableContext::address(const Row& row) const {
    uint32_t a = 0;
    switch (row.at) {
        case At::Base:
            a = device.baseAddress(row.block);
            break;
        case At::Inst:
            a = device.instanceAddress(row.block, n);
            break;
        case At::Sub:
            a = device.instanceAddress(row.block, k);
            break;
        case At::Entry:
            a = entry;
            break;
        case At::Fixed:
            break;
    }
    return a + row.offset + n * row.nStep + k * row.kStep;
}

void TableContext::registerRow(const Row& row) {
    // The count is incremented before the check and covers the whole walk of one context, since
    // registerTable makes a fresh context per table.
    if (++registered > kMaxTableNodes) {
        QV_THROW(QVIOInternalException("The feature list describes more than " +
                                       std::to_string(kMaxTableNodes) + " nodes."));
    }
    NodePathTemplate path;
    path.setParameter("n", n);
    // pair is n halved and rounded down: n 5 gives pair 2.
    path.setParameter("pair", n / 2);
    path.setParameter("variant", variant);
    const uint32_t address = this->address(row);
    const uint32_t index = row.index == Index::N ? n : row.index == Index::K ? k : 0;
    NodeBase::ChangeCallback callback = notifyCallback(*this, row);
    // Set after the address, index and callback are computed, so only the path sees the bias.
    // Example: k 0 with bias 7 writes 7 into the path but uses 0 for the address.
    path.setParameter("k", k + kPathBias);
    const std::string full = prefix + path.expand(row.path);
    // Each row type maps to exactly one node class; add<V> returns void, so each case returns its
    // call.
    switch (row.type) {
        case Type::U:
            return add<uint32DeviceAll>(*this, row, full, address, index, callback);
        case Type::I:
            return add<int32DeviceAll>(*this, row, full, address, index, callback);
        case Type::L:
            return add<uint64DeviceAll>(*this, row, full, address, index, callback);
        case Type::F:
            return add<floatDeviceAll>(*this, row, full, address, index, callback);
        case Type::D:
            return add<doubleDeviceAll>(*this, row, full, address, index, callback);
        case Type::Q:
            return add<FreqNodeDeviceVorn>(*this, row, full, address, index, callback);
        case Type::V:
            return add<VectorDeviceAll>(*this, row, full, address, index, callback);
        case Type::S:
            return add<StringDeviceAll>(*this, row, full, address, index, callback);
        case Type::B:
            return add<BoardVersionDeviceAll>(*this, row, full, address, index, callback);
        case Type::IP:
            return add<Ip4DeviceAll>(*this, row, full, address, index, callback);
        case Type::MAC:
            return add<MacDeviceAll>(*this, row, full, address, index, callback);
        case Type::Features:
            return add<FeaturesDeviceVorn>(*this, row, full, address, index, callback);
        case Type::DemodStream:
            return add<DemodNodeDeviceVorn>(*this, row, full, address, index, callback);
        case Type::PidStream:
            return add<StreamPIDDeviceVorn>(*this, row, full, address, index, callback);
        case Type::Dio:
            return add<DioNodeDeviceVorn>(*this, row, full, address, index, callback);
        case Type::AuxIn:
            return add<AuxInNodeDeviceVorn>(*this, row, full, address, index, callback);
        case Type::Scope:
            return add<ScopeDeviceAll>(*this, row, full, address, index, callback);
        case Type::Boxcar:
            return add<BoxcarDeviceVorn>(*this, row, full, address, index, callback);
        case Type::Pwa:
            return add<PwaDeviceVorn>(*this, row, full, address, index, callback);
        case Type::Au:
            return add<AuDeviceVorn>(*this, row, full, address, index, callback);
        case Type::PresetLabel:
            return add<PresetLabelDeviceAll>(*this, row, full, address, index, callback);
        case Type::FwLog:
            return add<FwLogDeviceVorn>(*this, row, full, address, index, callback);
        case Type::ScaleDemod:
            return add<scalingDemodDeviceVorn>(*this, row, full, address, index, callback);
        case Type::ScaleBoxcar:
            return add<scalingBoxcarDeviceVorn>(*this, row, full, address, index, callback);
        case Type::ScalePid:
            return add<scalingPIDDeviceVorn>(*this, row, full, address, index, callback);
        case Type::ScaleAuxIn:
            return add<scalingAuxInDeviceVorn>(*this, row, full, address, index, callback);
        case Type::OptionVorn:
            return add<OptionDeviceVorn>(*this, row, full, address, index, callback);
        case Type::OptionPell:
            return add<OptionDevicePellon>(*this, row, full, address, index, callback);
        case Type::SingleDemod:
            return add<SingleDemodDeviceVorn>(*this, row, full, address, index, callback);
        case Type::PidValue:
            return add<StreamPIDValueDeviceVorn>(*this, row, full, address, index, callback);
        case Type::PidError:
            return add<StreamPIDErrorDeviceVorn>(*this, row, full, address, index, callback);
        case Type::PidShift:
            return add<StreamPIDShiftDeviceVorn>(*this, row, full, address, index, callback);
        case Type::SweepNode:
            return add<SweepNodeDeviceAll>(*this, row, full, address, index, callback);
        case Type::Cnt:
            return add<CntDeviceAll>(*this, row, full, address, index, callback);
    }
}

bool mixerChannelAdmitted(uint32_t m, uint32_t n, uint32_t k, bool allOutputChannels) {
    // Computed in 64 bits so (n + 1) * (m / 2) cannot wrap. m / 2 rounds down: m 8 admits k 3 for
    // n 0 and k 7 for n 1; m 1 admits nothing unless all output channels are present.
    return allOutputChannels || static_cast<uint64_t>(k) + 1 == (uint64_t{n} + 1) * (m / 2);
}

void twoLevelCalibration(TableContext& table, const Row* first, const Row* last, Feature block,
                         Feature parent) {
    DeviceBase& device = table.device;
    // This guard keeps the division below from dividing by zero and skips devices that lack either
    // level.
    if (device.instanceCount(block) == 0 || device.instanceCount(parent) == 0)
        return;
    // Integer division drops leftover instances: block 6 and parent 4 give per 1, so only records
    // 0 to 3 are registered.
    const uint32_t per = device.instanceCount(block) / device.instanceCount(parent);
    for (uint32_t i = 0; i < device.instanceCount(parent); ++i) {
        for (uint32_t j = 0; j < per; ++j) {
            table.n = i;
            table.k = j;
            // Rows of this rule use At::Entry, so their address comes from this entry.
            table.entry = device.instanceAddress(block, i * per + j);
            for (const Row* row = first; row != last; ++row)
                table.registerRow(*row);
        }
    }
    table.n = table.k = 0;
}

void sigInCalibrationVariants(TableContext& table, const Row* first, const Row* last, Feature block,
                              Feature) {
    DeviceBase& device = table.device;
    if (device.instanceCount(block) == 0)
        return;
    // 2 inputs * 4 variants * 64 ranges give 512 registrations per row. Example: s 1, v 2, r 3
    // gives base + 0x4000 + 0x2000 + 120 = base + 0x6078.
    for (uint32_t s = 0; s < 2; ++s) {
        for (uint32_t v = 0; v < 4; ++v) {
            for (uint32_t r = 0; r < 64; ++r) {
                table.n = s;
                table.k = r;
                table.variant = kVariantNames[v];
                table.entry = device.baseAddress(block) + s * 0x4000 + v * 0x1000 + r * 40;
                for (const Row* row = first; row != last; ++row)
                    table.registerRow(*row);
            }
        }
    }
    table.n = table.k = 0;
    // Cleared so $variant$ expands empty again for groups that follow.
    table.variant.clear();
}

void registerTable(DeviceBase& device, TableHost& host, NodeRegistry& registry,
                   const Table& table) {
    // A fresh context per table starts n, k, entry and the registered count at zero.
    TableContext context(device, host, registry);
    context.run(table);
}

}  // namespace nodetable
}  // namespace talvo
