#pragma once
// The platforms' node tables as data: one Row per registration statement, in registration
// order, grouped by the loop that repeats them. registerRows walks a table and registers every
// node through NodeRegistry/addNode; the few rules that are not plain loops (output mixer, aux
// input pairs, trigger-input stride, calibration tables, member insertion) are named functions
// here. The platform supplies what only it knows (its own callbacks, texts, member nodes)
// through TableHost.
#include <cstdint>
#include <string>

#include "devices/DeviceBase.h"
#include "nodes/NodeBase.h"
#include "nodes/NodeKind.h"
#include "nodes/NodeRegistry.h"

namespace talvo {
namespace nodetable {

using Feature = DeviceBase::Feature_enum;
constexpr Feature NONE = DeviceBase::FEATURE_7;  // "no block" in the tables

// Value type of a row (the letters of the tables and the written-out stream types).
enum class Type : uint8_t {
    U,
    I,
    L,
    F,
    D,
    Q,
    V,
    S,
    B,
    IP,
    MAC,
    Features,
    DemodStream,
    PidStream,
    Dio,
    AuxIn,
    Scope,
    Boxcar,
    Pwa,
    Au,
    PresetLabel,
    FwLog,
    ScaleDemod,
    ScaleBoxcar,
    ScalePid,
    ScaleAuxIn,
    OptionVorn,
    OptionPell,
    SingleDemod,
    PidValue,
    PidError,
    PidShift,
    SweepNode,
    Cnt,
};

// Address of a row: a term below, + offset + n * nStep + k * kStep (32 bits, wrapping).
enum class At : uint8_t {
    Base,   // base(block)
    Inst,   // block[n], n the group's instance
    Sub,    // block[k], k the inner loop's instance
    Entry,  // the entry address a rule computes
    Fixed,  // 0: the offset is the address
};

enum class Index : uint8_t { Zero, N, K };

enum class Init : uint8_t {
    None,             // the type's default
    Value,            // Row::value, exactly as written
    Serial,           // the serial as decimal text
    DevType,          // the device type text
    FpgaRevision,     // bits 0 to 30 of "VERSION"
    FwRevision,       // bits 0 to 30 of "FW_VER"
    ClockBase,        // the platform clock
    Owner,            // the identity's owner text
    ActiveInterface,  // the name of the identity's interface bit
    MaxFrequency,     // the platform's maximum frequency by installed options (TableHost)
    EmptyVector,      // an empty vector
    NicAddress,
    NicMask,
    NicGateway,
    NicMac,
    NicDefaultAddress,
    NicDefaultMask,
    NicDefaultGateway,  // the network configuration texts (TableHost)
};

enum class Callback : uint8_t {
    None,
    Double,
    Float,
    Integer,
    Bool,
    Vector,  // DeviceBase::notifyModules* with kind, n, k
    TimeConstant,
    RestartRequest,
    FanPwmRequest,
    CleanupRequest,
    SaveIp,
    DefaultIp4,
    DefaultMask,
    DefaultGateway,
    Static,  // platform callbacks (TableHost)
};

// One registration statement.
struct Row {
    uint16_t group;  // index into the table's groups; rows of one group are consecutive
    uint16_t inner;  // index into the table's inner loops (0: none); consecutive rows with
                     // the same inner loop run together, k-major
    Type type;
    const char* path;  // after the device prefix; $n$, $k$, $pair$ (n / 2), $variant$
    At at;
    Feature block;
    uint32_t offset;
    uint32_t nStep;
    uint32_t kStep;
    uint32_t flags;
    Index index;
    Init init;
    double value;
    Callback callback;
    NodeKind_enum kind;
};

class TableContext;
using Rule = void (*)(TableContext& table, const Row* first, const Row* last, Feature block,
                      Feature also);

enum class Loop : uint8_t {
    Once,       // one instance, no guard: its blocks must exist
    IfHas,      // one instance when count(block) > 0 (and count(also) > 0 when also is named)
    IfLacks,    // one instance when count(block) == 0
    Each,       // n < count(block), the count read again after each instance (guard: also)
    Fixed,      // n < count, a fixed bound (guard: block, when named)
    EachDemod,  // n < the demodulator count
    Rule,       // the rule does the looping
    Members,    // each row inserts the platform's member node at the row's address
};

struct Group {
    Loop loop;
    Feature block;
    Feature also;
    uint32_t count;  // Fixed: the bound
    Rule rule;
};

enum class InnerLoop : uint8_t {
    None,
    Each,           // k < count(block)
    Fixed,          // k < count
    IfBelow,        // once when n < count(block)
    IfStrideAbove,  // once when stride(block) > count
    IfEven,         // once for an even n (aux input pairs)
    IfOdd,          // once for an odd n
    Mixer,          // the admitted output mixer channels k of output n
};

struct Inner {
    InnerLoop loop;
    Feature block;
    uint32_t count;
    uint32_t pathBias;  // added to k in the path
};

struct Table {
    const Group* groups;
    const Inner* inners;
    const Row* rows;
    std::size_t rowCount;
};

// What the platform adds to the generic registration.
class TableHost {
  public:
    virtual ~TableHost() = default;
    // Callbacks other than the module notifications.
    virtual NodeBase::ChangeCallback platformCallback(Callback callback);
    virtual double initialNumber(Init init);
    virtual std::string initialText(Init init);
    // Inserts the member node made for `address` (NodeRegistry insertNode).
    virtual void insertMember(NodeRegistry& registry, uint32_t address);
};

// One walk over a table into one registry.
class TableContext {
  public:
    TableContext(DeviceBase& device, TableHost& host, NodeRegistry& registry);

    void run(const Table& table);
    // Registers one row for the current instance numbers and entry address.
    void registerRow(const Row& row);

    DeviceBase& device;
    TableHost& host;
    NodeRegistry& registry;
    std::string prefix;  // "/" + the upper-case device name
    uint32_t n = 0;
    uint32_t k = 0;
    uint32_t entry = 0;
    std::string variant;
    uint32_t kPathBias = 0;   // an inner loop may write k with a bias (TEMPERATURES/7 on)
    uint32_t registered = 0;  // rows registered so far (bounded by kMaxTableNodes)

  private:
    void runGroup(const Table& table, const Group& group, const Row* first, const Row* last);
    void runInstance(const Table& table, const Row* first, const Row* last);
    uint32_t address(const Row& row) const;
};

// Rules.
// Output mixer channel k of output n with m mixer channels: every channel when the device has
// all output channels, else only channel (n + 1) * (m / 2) - 1.
bool mixerChannelAdmitted(uint32_t m, uint32_t n, uint32_t k, bool allOutputChannels);
// Calibration records on two levels: for i < count(parent) and j < count(block) / count(parent)
// the record at block[i * per + j] (n = i, k = j).
void twoLevelCalibration(TableContext& table, const Row* first, const Row* last, Feature block,
                         Feature parent);
// The Selvane signal-input calibration table: inputs 0 and 1, four input variants, 64 ranges,
// 40-byte entries (n = input, k = range, $variant$ the variant name).
void sigInCalibrationVariants(TableContext& table, const Row* first, const Row* last, Feature block,
                              Feature also);

// The platforms' tables (SelvaneNodeTable.cpp, DrumelNodeTable.cpp).
const Table& selvaneTable();
const Table& drumelTable();
const Table& drumelMemberTable();

// Registers the whole table.
void registerTable(DeviceBase& device, TableHost& host, NodeRegistry& registry, const Table& table);

}  // namespace nodetable
}  // namespace talvo
