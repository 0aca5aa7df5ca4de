#pragma once
// A server module's local parameters: typed values that mirror module nodes, copies of
// instrument nodes or plain internal state, each with an optional change handler, an optional
// node path and a changed flag. The module owns its parameters; its SLocalParamsRepo only
// registers them, finds them by key for node changes and writes changed ones to their nodes.
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "nodes/NodeKind.h"
#include "nodes/NodeWrapper.h"

namespace talvo {

// Tolerances of the double comparisons: parameters (2^-23) and pending device writes (2^-52).
constexpr double kLocalParamTolerance = 1.1920928955078125e-07;
constexpr double kPendingTolerance = 2.220446049250313e-16;

class SLocalParamBase {
  public:
    using Handler = std::function<void()>;

    virtual ~SLocalParamBase() = default;
    // 0 double, 1 float, 2 int64, 3 bool, 4 string.
    virtual int typeCode() const = 0;

    Handler handler;       // run after every store of a value; may be empty
    std::string path;      // full path of the mirrored node; empty mirrors none
    bool changed = false;  // the node has not been told the value yet

  protected:
    void runHandler() const {
        if (handler) {
            handler();
        }
    }
};

template <typename T>
struct LocalParamTypeCode;
template <>
struct LocalParamTypeCode<double> : std::integral_constant<int, 0> {};
template <>
struct LocalParamTypeCode<float> : std::integral_constant<int, 1> {};
template <>
struct LocalParamTypeCode<int64_t> : std::integral_constant<int, 2> {};
template <>
struct LocalParamTypeCode<bool> : std::integral_constant<int, 3> {};
template <>
struct LocalParamTypeCode<std::string> : std::integral_constant<int, 4> {};

// Whether a new value differs from the stored one as the parameters count it.
inline bool localParamDiffers(double a, double b) {
    return std::abs(a - b) > kLocalParamTolerance;
}
inline bool localParamDiffers(float a, float b) {
    return std::abs(a - b) > kLocalParamTolerance;
}
template <typename T>
bool localParamDiffers(const T& a, const T& b) {
    return a != b;
}

template <typename T>
class SLocalParam : public SLocalParamBase {
  public:
    static constexpr int kTypeCode = LocalParamTypeCode<T>::value;

    int typeCode() const override { return kTypeCode; }

    // Module logic changes the value: stored, marked changed, handler run.
    void set(T newValue) {
        value = std::move(newValue);
        changed = true;
        runHandler();
    }

    // As set, but only when the value differs (doubles by more than 2^-23).
    bool setIfChanged(T newValue) {
        static_assert(kTypeCode != 4, "text parameters have no setIfChanged");
        if (!localParamDiffers(newValue, value)) {
            return false;
        }
        set(std::move(newValue));
        return true;
    }

    // A node change stores the value and runs the handler without marking the parameter.
    void storeFromNode(T newValue) {
        value = std::move(newValue);
        runHandler();
    }

    T value{};
};

// For the pending device writes: pending becomes {true, value} when value differs from the
// pending value by more than 2^-52; otherwise only the flag is cleared. Returns the flag.
bool updatePendingDouble(std::pair<bool, double>& pending, double value);

// Key of a parameter: node role and the node's indexes; kLocalParamAny in an index matches any
// index (and an index of kLocalParamAny also matches any index2).
constexpr uint64_t kLocalParamAny = ~uint64_t{0};

struct LocalParamKey {
    LocalParamKey() = default;
    LocalParamKey(NodeKind_enum kind, uint64_t index, uint64_t index2)
        : kind(kind), index(index), index2(index2) {}

    bool hasWildcard() const { return index == kLocalParamAny || index2 == kLocalParamAny; }
    // Kinds equal, indexes equal or either a wildcard; when either index is a wildcard the
    // index2 values are not compared.
    bool matches(const LocalParamKey& other) const;

    NodeKind_enum kind = NODEKIND_NONE;
    uint64_t index = kLocalParamAny;
    uint64_t index2 = kLocalParamAny;
};

using NodeWrapperMap = std::map<std::string, std::shared_ptr<NodeWrapper>>;

template <typename T>
struct Identity {
    using type = T;
};
template <typename T>
using NonDeduced = typename Identity<T>::type;

// Registers a module's parameters (not owning them) in registration order, finds them by key
// and writes the changed ones to their nodes.
//
// A key with a kind other than 0 makes a parameter reachable by node changes. Lookup first
// takes the parameter registered under exactly that key (the earliest when several were), then
// the first parameter in registration order whose key matches through a wildcard.
class SLocalParamsRepo {
  public:
    // Full form: path, value and key; the parameter starts changed, so the first setChanged
    // writes it to its node.
    template <typename T>
    void addParam(SLocalParam<T>& param, const std::string& path, NonDeduced<T> value,
                  const LocalParamKey& key, SLocalParamBase::Handler handler) {
        param.value = std::move(value);
        registerParam(param, path, key, true, std::move(handler));
    }
    // Without value: the fresh value, not changed.
    template <typename T>
    void addParam(SLocalParam<T>& param, const std::string& path, const LocalParamKey& key,
                  SLocalParamBase::Handler handler) {
        param.value = T{};
        registerParam(param, path, key, false, std::move(handler));
    }
    // Value only: no path, the empty key, changed.
    template <typename T>
    void addParam(SLocalParam<T>& param, NonDeduced<T> value, SLocalParamBase::Handler handler) {
        param.value = std::move(value);
        registerParam(param, std::string(), LocalParamKey(), true, std::move(handler));
    }
    // Key only: no path, the fresh value, not changed.
    template <typename T>
    void addParam(SLocalParam<T>& param, const LocalParamKey& key,
                  SLocalParamBase::Handler handler) {
        param.value = T{};
        registerParam(param, std::string(), key, false, std::move(handler));
    }
    // New: a fresh parameter that the owner list keeps, registered as the form without value.
    template <typename T>
    SLocalParam<T>& addParam(std::vector<std::unique_ptr<SLocalParam<T>>>& owner,
                             const std::string& path, const LocalParamKey& key,
                             SLocalParamBase::Handler handler) {
        owner.push_back(std::make_unique<SLocalParam<T>>());
        addParam(*owner.back(), path, key, std::move(handler));
        return *owner.back();
    }

    // A node change by key: the value is stored and the handler runs (also when the value did
    // not change); the parameter is not marked changed. Answers {changed, value after the
    // handler}, or {false, value} when no parameter has the key or it has another type (logged).
    std::pair<bool, double> setValueDouble(NodeKind_enum kind, uint64_t index, uint64_t index2,
                                           double value);
    std::pair<bool, int64_t> setValueInt64(NodeKind_enum kind, uint64_t index, uint64_t index2,
                                           int64_t value);
    std::pair<bool, bool> setValueBool(NodeKind_enum kind, uint64_t index, uint64_t index2,
                                       bool value);
    std::pair<bool, std::string> setValueString(NodeKind_enum kind, uint64_t index, uint64_t index2,
                                                const std::string& value);

    // Writes every changed parameter that has a path to its node in `targets`, in registration
    // order, clearing the flags. A path missing from targets is logged and not retried.
    void setChanged(const std::shared_ptr<NodeWrapperMap>& targets);

    // Appends the path of every parameter that has one, in registration order.
    void collectPaths(std::vector<std::string>& list) const;

    // The parameter a node change with this key reaches, or nullptr.
    SLocalParamBase* find(const LocalParamKey& key) const;

    const std::vector<SLocalParamBase*>& params() const { return params_; }

  private:
    struct ExactOrder {
        bool operator()(const LocalParamKey& a, const LocalParamKey& b) const;
    };

    void registerParam(SLocalParamBase& param, const std::string& path, const LocalParamKey& key,
                       bool changed, SLocalParamBase::Handler handler);

    template <typename T>
    std::pair<bool, T> setValue(const char* typeWord, NodeKind_enum kind, uint64_t index,
                                uint64_t index2, const T& value);

    std::vector<SLocalParamBase*> params_;
    // Keyed parameters: concrete keys by value (the earliest of equal ones) and every keyed
    // parameter with its key in registration order, for the wildcard matches.
    std::map<LocalParamKey, SLocalParamBase*, ExactOrder> exact_;
    std::vector<std::pair<LocalParamKey, SLocalParamBase*>> keyed_;
    bool anyWildcard_ = false;
};

}  // namespace talvo
