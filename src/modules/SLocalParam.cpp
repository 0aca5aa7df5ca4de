/*
 * Implements registration, lookup, node-change storing and write-back for the local-parameter
 * repository. registerParam records every parameter in params_ and, for a kind other than
 * NODEKIND_NONE, in keyed_ plus either the exact_ map or the wildcard flag. find consults exact_
 * first and scans keyed_ only when the query has a wildcard or any registered key has one. The
 * setValue functions store node values through find without marking parameters, while setChanged
 * walks params_ to push values set by module logic to their device nodes, clearing the flags.
 */
#include "modules/SLocalParam.h"

#include <cmath>
#include <tuple>

#include "foundation/QVLogger.h"

namespace talvo {

// The flag is true only on a call that moved the value: e.g. {false, 1.0} with 1.5 becomes {true,
// 1.5}, and a second call with 1.5 leaves {false, 1.5}.
bool updatePendingDouble(std::pair<bool, double>& pending, double value) {
    if (std::abs(pending.second - value) > kPendingTolerance) {
        pending = {true, value};
    } else {
        pending.first = false;
    }
    return pending.first;
}

bool LocalParamKey::matches(const LocalParamKey& other) const {
    if (kind != other.kind) {
        return false;
    }
    // A wildcard index on either side ends the comparison, so (K, any, 3) matches (K, 5, 7).
    if (index == kLocalParamAny || other.index == kLocalParamAny) {
        return true;
    }
    if (index != other.index) {
        return false;
    }
    return index2 == kLocalParamAny || other.index2 == kLocalParamAny || index2 == other.index2;
}

// Lexicographic on kind, index, index2, so equal keys compare equivalent and emplace keeps the
// first.
bool SLocalParamsRepo::ExactOrder::operator()(const LocalParamKey& a,
                                              const LocalParamKey& b) const {
    return std::tie(a.kind, a.index, a.index2) < std::tie(b.kind, b.index, b.index2);
}

void SLocalParamsRepo::registerParam(SLocalParamBase& param, const std::string& path,
                                     const LocalParamKey& key, bool changed,
                                     SLocalParamBase::Handler handler) {
    // Every parameter goes into params_, so setChanged and collectPaths reach it even without a
    // key.
    params_.push_back(&param);
    if (key.kind != NODEKIND_NONE) {
        keyed_.emplace_back(key, &param);
        // Wildcard keys stay out of exact_ and are found only by the scan of keyed_ in find.
        if (key.hasWildcard()) {
            anyWildcard_ = true;
        } else {
            exact_.emplace(key, &param);  // keeps an earlier parameter with the same key
        }
    }
    param.path = path;
    param.changed = changed;
    param.handler = std::move(handler);
}

SLocalParamBase* SLocalParamsRepo::find(const LocalParamKey& key) const {
    // E.g. with (K, 1, 2) then (K, any, any) registered, the query (K, 1, 3) misses exact_ and the
    // scan returns the second parameter.
    if (!key.hasWildcard()) {
        const auto it = exact_.find(key);
        if (it != exact_.end()) {
            return it->second;
        }
        if (!anyWildcard_) {
            return nullptr;
        }
    }
    // Registration order decides among several matching keys; exact keys are scanned too, so a
    // wildcard query reaches them.
    for (const auto& entry : keyed_) {
        if (entry.first.matches(key)) {
            return entry.second;
        }
    }
    return nullptr;
}

template <typename T>
std::pair<bool, T> SLocalParamsRepo::setValue(const char* typeWord, NodeKind_enum kind,
                                              uint64_t index, uint64_t index2, const T& value) {
    SLocalParamBase* base = find(LocalParamKey(kind, index, index2));
    if (base == nullptr) {
        return {false, value};
    }
    // The type code guards the static_cast below.
    if (base->typeCode() != SLocalParam<T>::kTypeCode) {
        QV_LOG(error) << "Type mismatch: '" << typeWord
                      << "' path mapped to incompatible type local param for " << base->path;
        return {false, value};
    }
    auto& param = static_cast<SLocalParam<T>&>(*base);
    // Compared before storing, against the old value and with the tolerances of localParamDiffers.
    const bool changed = localParamDiffers(value, param.value);
    param.storeFromNode(value);
    // Returns the value after the handler ran, so a handler that rewrites it shows the rewritten
    // value.
    return {changed, param.value};
}

std::pair<bool, double> SLocalParamsRepo::setValueDouble(NodeKind_enum kind, uint64_t index,
                                                         uint64_t index2, double value) {
    return setValue<double>("double", kind, index, index2, value);
}

std::pair<bool, int64_t> SLocalParamsRepo::setValueInt64(NodeKind_enum kind, uint64_t index,
                                                         uint64_t index2, int64_t value) {
    return setValue<int64_t>("int", kind, index, index2, value);
}

std::pair<bool, bool> SLocalParamsRepo::setValueBool(NodeKind_enum kind, uint64_t index,
                                                     uint64_t index2, bool value) {
    return setValue<bool>("bool", kind, index, index2, value);
}

std::pair<bool, std::string> SLocalParamsRepo::setValueString(NodeKind_enum kind, uint64_t index,
                                                              uint64_t index2,
                                                              const std::string& value) {
    return setValue<std::string>("string", kind, index, index2, value);
}

void SLocalParamsRepo::setChanged(const std::shared_ptr<NodeWrapperMap>& targets) {
    for (SLocalParamBase* param : params_) {
        if (!param->changed) {
            continue;
        }
        // Cleared before the path and target checks, so a parameter without a target is not
        // written on later calls unless set again.
        param->changed = false;
        if (param->path.empty()) {
            continue;
        }
        std::shared_ptr<NodeWrapper> wrapper;
        if (targets) {
            const auto it = targets->find(param->path);
            if (it != targets->end()) {
                wrapper = it->second;
            }
        }
        if (!wrapper) {
            QV_LOG(error) << "SLocalParamsRepo::setChanged: device node for path '" << param->path
                          << "' is not registered for setting from modules";
            continue;
        }
        switch (param->typeCode()) {
            case SLocalParam<double>::kTypeCode:
                wrapper->setDouble(static_cast<SLocalParam<double>*>(param)->value);
                break;
            case SLocalParam<float>::kTypeCode:
                // Floats are widened and written through the double setter; bools below become 0
                // or 1.
                wrapper->setDouble(static_cast<SLocalParam<float>*>(param)->value);
                break;
            case SLocalParam<int64_t>::kTypeCode:
                wrapper->setInteger(static_cast<SLocalParam<int64_t>*>(param)->value);
                break;
            case SLocalParam<bool>::kTypeCode:
                wrapper->setInteger(static_cast<SLocalParam<bool>*>(param)->value ? 1 : 0);
                break;
            case SLocalParam<std::string>::kTypeCode:
                wrapper->setString(static_cast<SLocalParam<std::string>*>(param)->value);
                break;
            default:
                QV_LOG(error) << "SLocalParamsRepo::setChanged: parameter '" << param->path
                              << "' is not convertible to any settable type";
                break;
        }
    }
}

// Appends without clearing the list first.
void SLocalParamsRepo::collectPaths(std::vector<std::string>& list) const {
    for (const SLocalParamBase* param : params_) {
        if (!param->path.empty()) {
            list.push_back(param->path);
        }
    }
}

}  // namespace talvo
