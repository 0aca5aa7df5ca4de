/*
 * Registers the impedance module's parameters from one static table, answers getter queries,
 * forwards demodulator samples and takes in replaced calibrations. registrationTable builds the
 * rows once for all instances. registerParams walks them, groups consecutive rows of one loop,
 * expands each row's path from paths_ and adds each parameter to repo_ with a key, an optional
 * default and a handler that calls back into this module. The constructor fixes the demodulator,
 * output and amplitude indices and the path parameters before registerParams, because keys, paths
 * and defaults read them. It then runs suppression, range and storage setup. The getters, sample
 * methods, isActive and collectTargetPaths hold callMutex() while they touch module state.
 */
#include "modules/ServerModuleImpedance.h"

#include <variant>

#include <boost/algorithm/string/case_conv.hpp>

#include "foundation/QVLogger.h"
#include "modules/ImpedanceCorrection.h"
#include "modules/ImpedanceProcessing.h"
#include "modules/ImpedanceRanging.h"

namespace talvo {

using M = ServerModuleImpedance;

// Which number a key index, a path field or a handler argument takes.
enum class Idx : uint8_t {
    // any maps to kLocalParamAny, loop to the current loop iteration and zero to 0. The other
    // values read the module's index members at the moment of registration, as resolved by
    // number() in registerParams.
    any,
    loop,
    channel,
    sigOut,
    amplitude,
    voltageDemod,
    currentDemod,
    zero
};
// The loop a row belongs to; consecutive rows of one loop are registered together per index.
enum class Loop : uint8_t { none, channels, amplitudeEnables, sigIns, currIns, oscs };
// Decides whether a row is registered: always, only for the KESTA family, or only when the device
// has current inputs. For a run of looped rows, only the first row's value counts.
enum class When : uint8_t { always, kesta, hasCurrIns };

// One row of the registration table: the parameter, its key, its path below "/$device$/" (none:
// no node), its default (none: registered without one) and whether the first periodic update
// writes it, and its handler with the handler's argument.
struct ServerModuleImpedance::ParamRow {
    using Param = std::variant<SLocalParam<bool>& (*)(M&), SLocalParam<int64_t>& (*)(M&),
                               SLocalParam<double>& (*)(M&), SLocalParam<std::string>& (*)(M&),
                               BoolParams& (*)(M&), IntParams& (*)(M&), DoubleParams& (*)(M&)>;
    // Accessor returning the module member to register. When it returns a vector, each
    // registration appends one new element to it instead of registering a member in place.
    Param param;
    // Consecutive rows with the same loop other than none are registered together: all of them for
    // iteration 0, then all for iteration 1, and so on.
    Loop loop;
    When when;
    // First part of the LocalParamKey. Rows with NODEKIND_NONE are still registered, keyed by that
    // kind and their numbers.
    NodeKind_enum kind;
    // Rules for the key's second and third numbers, resolved per loop iteration.
    Idx index;
    Idx index2;
    // Relative path with $...$ placeholders. A null path gives an empty path string at
    // registration.
    const char* path;
    // A function of the module rather than a number, so family-dependent defaults are computed per
    // instance even though the table itself is shared.
    double (*defaultValue)(const M&);
    // Together with path, decides whether defaultValue is applied at all; see withValue in
    // registerParams.
    bool writtenAtStart;
    // Takes precedence over indexedHandler when both are set.
    void (M::*handler)();
    // Called with number(handlerIndex, iteration), which is computed once when the row is
    // registered.
    void (M::*indexedHandler)(uint64_t);
    Idx handlerIndex;
    bool raiseAfterRegistration;  // set to true with setIfChanged right after registration
};

namespace {

// A parameter member (or member vector) of the module, as an accessor function.
#define PARAM(member)     \
    +[](M & m) -> auto& { \
        return m.member;  \
    }
// A default value.
#define VALUE(v) +[](const M&) { return static_cast<double>(v); }

// Typed null member pointers. They fill the unused handler slot of a row with exactly the member
// pointer type that ParamRow declares.
constexpr auto kNoHandler = static_cast<void (M::*)()>(nullptr);
constexpr auto kNoIndexed = static_cast<void (M::*)(uint64_t)>(nullptr);

}  // namespace

// Returns the one table shared by every module instance. Row order is part of its meaning:
// registerParams groups consecutive looped rows, and t[3] is addressed by position. Inserting a
// row before AUTO/OUTPUT would move the raise flag onto another row.
const std::vector<ServerModuleImpedance::ParamRow>& ServerModuleImpedance::registrationTable() {
    using K = NodeKind_enum;
    // Rows of a scalar parameter.
    const auto row = [](ParamRow::Param p, K kind, Idx index, Idx index2, const char* path,
                        double (*value)(const M&), bool written, void (M::*handler)()) {
        return ParamRow{p,     Loop::none, When::always, kind,       index,    index2, path,
                        value, written,    handler,      kNoIndexed, Idx::any, false};
    };
    // Builds a row registered once with no default. Its handler receives the number that argument
    // resolves to; for example, vd passes voltageDemod_.
    const auto indexed = [](ParamRow::Param p, K kind, Idx index, const char* path,
                            void (M::*handler)(uint64_t), Idx argument) {
        return ParamRow{p,       Loop::none, When::always, kind,    index,    Idx::any, path,
                        nullptr, false,      kNoHandler,   handler, argument, false};
    };
    // Builds a row registered once per loop iteration. The key's first number and the handler
    // argument both become the iteration, so enables_ entry 2 is keyed with 2 and calls
    // onEnableChanged(2).
    const auto looped = [](ParamRow::Param p, Loop loop, K kind, Idx index2, const char* path,
                           void (M::*handler)(uint64_t)) {
        return ParamRow{p,       loop,  When::always, kind,    Idx::loop, index2, path,
                        nullptr, false, kNoHandler,   handler, Idx::loop, false};
    };
    // Copies a row and limits it to the KESTA family.
    const auto kesta = [](ParamRow r) {
        r.when = When::kesta;
        return r;
    };
    const Idx any = Idx::any;
    const Idx ch = Idx::channel;
    const Idx vd = Idx::voltageDemod;
    const Idx cd = Idx::currentDemod;
    const K none = NODEKIND_NONE;
    // Unary plus turns the lambda into a plain function pointer that fits defaultValue. The result
    // 1.0 becomes true for a bool parameter and 1 for an integer one.
    const auto isKesta = +[](const M& m) { return m.isFamily(IMPEDANCE_FAMILY_KESTA) ? 1.0 : 0.0; };

    // Built only on the first call, under the language's guarantee for static local
    // initialization. The builder lambdas are captured by reference and used only during that
    // first call.
    static const std::vector<ParamRow> table = [&] {
        std::vector<ParamRow> t = {
            row(PARAM(globalEnable_), NODEKIND_IMP_GLOBAL_ENABLE, any, any, nullptr, VALUE(false),
                false, &M::onGlobalEnableChanged),
            row(PARAM(deviceImpedanceEnable_), NODEKIND_RAW_IMPEDANCE_ENABLE, any, any, nullptr,
                VALUE(false), false, &M::onDeviceImpedanceEnableChanged),
            looped(PARAM(enables_), Loop::channels, NODEKIND_IMP_ENABLE, any, "IMPS/$index$/ENABLE",
                   &M::onEnableChanged),
            looped(PARAM(autoOutputs_), Loop::channels, NODEKIND_IMP_AUTO_OUTPUT, any,
                   "IMPS/$index$/AUTO/OUTPUT", &M::onAutoOutputChanged),
            looped(PARAM(state_.autoInputRanges), Loop::channels, NODEKIND_IMP_AUTO_INPUTRANGE, any,
                   "IMPS/$index$/AUTO/INPUTRANGE", &M::onAutoInputRangeChanged),
            looped(PARAM(impedanceRanges_), Loop::channels, NODEKIND_IMP_IMPEDANCERANGE, any,
                   "IMPS/$channel$/IMPEDANCERANGE", &M::onImpedanceRangeChanged),
            looped(PARAM(acs_), Loop::channels, NODEKIND_IMP_AC, any, "IMPS/$channel$/AC",
                   &M::onAcChanged),
            row(PARAM(internalCalibLength_), NODEKIND_RAW_IMPEDANCE_CALIB_INTERNAL_LENGTH, any, any,
                nullptr, VALUE(0), false, &M::onInternalCalibLengthChanged),
            row(PARAM(userCalibLength_), NODEKIND_RAW_IMPEDANCE_CALIB_USER_LENGTH, any, any,
                nullptr, VALUE(0), false, &M::onUserCalibLengthChanged),
            row(PARAM(state_.userCalibEnable), NODEKIND_IMP_CALIB_USER_ENABLE, any, any,
                "IMPS/$channel$/CALIB/USER/ENABLE", VALUE(false), false, &M::onCalibEnableChanged),
            row(PARAM(userCalibStore_), NODEKIND_IMP_CALIB_USER_STORE, any, any,
                "IMPS/$channel$/CALIB/USER/STORE", VALUE(false), false, &M::onUserCalibStore),
            row(PARAM(state_.internalCalibEnable), NODEKIND_IMP_CALIB_INTERNAL_ENABLE, any, any,
                "IMPS/$channel$/CALIB/INTERNAL/ENABLE", VALUE(true), true,
                &M::onCalibEnableChanged),
            row(PARAM(internalCalibStore_), NODEKIND_IMP_CALIB_INTERNAL_STORE, any, any,
                "IMPS/$channel$/CALIB/INTERNAL/STORE", VALUE(false), true,
                &M::onInternalCalibStore),
            row(PARAM(state_.internalCalibActive), none, any, any,
                "IMPS/$channel$/CALIB/INTERNAL/ACTIVE", VALUE(false), true, kNoHandler),
            row(PARAM(internalCalibValid_), none, any, any, "IMPS/$channel$/CALIB/INTERNAL/VALID",
                VALUE(false), true, kNoHandler),
            row(PARAM(internalCalibInfo_), NODEKIND_IMP_CALIB_INTERNAL_INFO, any, any,
                "IMPS/$channel$/CALIB/INTERNAL/INFO", VALUE(0), true, kNoHandler),
            row(PARAM(cableLength_), NODEKIND_IMP_CALIB_CABLELENGTH, any, any,
                "IMPS/$channel$/CALIB/CABLELENGTH", VALUE(0), true, &M::noEffect),
            row(PARAM(state_.userCalibActive), none, any, any, "IMPS/$channel$/CALIB/USER/ACTIVE",
                VALUE(false), true, kNoHandler),
            row(PARAM(userCalibValid_), none, any, any, "IMPS/$channel$/CALIB/USER/VALID",
                VALUE(false), true, kNoHandler),
            row(PARAM(userCalibInfo_), NODEKIND_IMP_CALIB_USER_INFO, any, any,
                "IMPS/$channel$/CALIB/USER/INFO", VALUE(0), true, kNoHandler),
            row(PARAM(state_.mode), NODEKIND_IMP_MODE, any, any, "IMPS/$channel$/MODE", VALUE(0),
                true, &M::onModeChanged),
            row(PARAM(state_.model), NODEKIND_IMP_MODEL, any, any, "IMPS/$channel$/MODEL", VALUE(0),
                true, kNoHandler),
            row(PARAM(rate_), NODEKIND_IMP_DEMOD_RATE, any, any, "IMPS/$channel$/DEMOD/RATE",
                VALUE(13000.0), true, &M::onRateChanged),
            row(PARAM(oscSelect_), NODEKIND_IMP_DEMOD_OSCSELECT, any, any,
                "IMPS/$channel$/DEMOD/OSCSELECT", VALUE(0), true, &M::onOscSelectChanged),
            row(PARAM(harmonic_), NODEKIND_IMP_DEMOD_HARMONIC, any, any,
                "IMPS/$channel$/DEMOD/HARMONIC", VALUE(1), true, &M::onHarmonicChanged),
            row(PARAM(state_.timeConstant), NODEKIND_IMP_DEMOD_TIMECONSTANT, any, any,
                "IMPS/$channel$/DEMOD/TIMECONSTANT", VALUE(0.004743), true,
                &M::onTimeConstantChanged),
            row(PARAM(state_.order), NODEKIND_IMP_DEMOD_ORDER, any, any,
                "IMPS/$channel$/DEMOD/ORDER", VALUE(8), true, &M::onOrderChanged),
            row(PARAM(state_.autoBandwidthEnable), NODEKIND_IMP_AUTO_BW, any, any,
                "IMPS/$channel$/AUTO/BW", VALUE(true), true, kNoHandler),
            row(PARAM(state_.autoSuppress), NODEKIND_IMP_AUTO_SUPPRESS, any, any,
                "IMPS/$channel$/AUTO/SUPPRESS", VALUE(false), true, &M::onAutoSuppressChanged),
            row(PARAM(state_.suppressionRatio), NODEKIND_IMP_CONFIDENCE_SUPPRESSION_RATIO, any, any,
                "IMPS/$channel$/CONFIDENCE/SUPPRESSION/RATIO", VALUE(100.0), true,
                &M::onSuppressionRatioChanged),
            row(PARAM(state_.suppressionEnable), NODEKIND_IMP_CONFIDENCE_SUPPRESSION_ENABLE, any,
                any, "IMPS/$channel$/CONFIDENCE/SUPPRESSION/ENABLE", VALUE(true), true, kNoHandler),
            row(PARAM(state_.openDetectRatio), NODEKIND_IMP_CONFIDENCE_OPENDETECT_RATIO, any, any,
                "IMPS/$channel$/CONFIDENCE/OPENDETECT/RATIO", VALUE(50.0), true, kNoHandler),
            row(PARAM(state_.openDetectEnable), NODEKIND_IMP_CONFIDENCE_OPENDETECT_ENABLE, any, any,
                "IMPS/$channel$/CONFIDENCE/OPENDETECT/ENABLE", VALUE(true), true, kNoHandler),
            row(PARAM(state_.compensationRatio), NODEKIND_IMP_CONFIDENCE_COMPENSATION_RATIO, any,
                any, "IMPS/$channel$/CONFIDENCE/COMPENSATION/RATIO", VALUE(100.0), true,
                kNoHandler),
            row(PARAM(state_.compensationEnable), NODEKIND_IMP_CONFIDENCE_COMPENSATION_ENABLE, any,
                any, "IMPS/$channel$/CONFIDENCE/COMPENSATION/ENABLE", VALUE(true), true,
                kNoHandler),
            row(PARAM(state_.underflowRatio), NODEKIND_IMP_CONFIDENCE_UNDERFLOW_RATIO, any, any,
                "IMPS/$channel$/CONFIDENCE/UNDERFLOW/RATIO", VALUE(10000.0), true, kNoHandler),
            row(PARAM(state_.underflowEnable), NODEKIND_IMP_CONFIDENCE_UNDERFLOW_ENABLE, any, any,
                "IMPS/$channel$/CONFIDENCE/UNDERFLOW/ENABLE", VALUE(true), true, kNoHandler),
            row(PARAM(state_.interpolation), NODEKIND_IMP_INTERPOLATION, any, any,
                "IMPS/$channel$/INTERPOLATION", isKesta, true, kNoHandler),
            row(
                PARAM(outputDemod_), none, any, any, "IMPS/$channel$/OUTPUT/DEMOD",
                +[](const M& m) { return static_cast<double>(m.outputAmplitudeIndex_); }, true,
                kNoHandler),
            row(PARAM(state_.frequency), NODEKIND_IMP_FREQ, ch, any, "IMPS/$channel$/FREQ",
                VALUE(1000.0), true, &M::onFrequencyChanged),
            row(PARAM(sinc_), NODEKIND_IMP_DEMOD_SINC, ch, any, "IMPS/$channel$/DEMOD/SINC",
                VALUE(false), true, &M::onSincChanged),
            row(PARAM(state_.omegaSuppression), NODEKIND_IMP_OMEGASUPPRESSION, any, any,
                "IMPS/$channel$/OMEGASUPPRESSION", VALUE(60.0), true, &M::onBandwidthLimitChanged),
            row(PARAM(state_.maxBandwidth), NODEKIND_IMP_MAXBANDWIDTH, any, any,
                "IMPS/$channel$/MAXBANDWIDTH", VALUE(100.0), true, &M::onBandwidthLimitChanged),
            row(PARAM(outputOn_), NODEKIND_IMP_OUTPUT_ON, ch, any, "IMPS/$channel$/OUTPUT/ON",
                VALUE(true), true, &M::onOutputOnChanged),
            row(
                PARAM(outputRange_), NODEKIND_IMP_OUTPUT_RANGE, ch, any,
                "IMPS/$channel$/OUTPUT/RANGE",
                +[](const M& m) { return m.isFamily(IMPEDANCE_FAMILY_VORN) ? 1.5 : 1.0; }, true,
                &M::onOutputRangeChanged),
            row(PARAM(outputAmplitude_), NODEKIND_IMP_OUTPUT_AMPLITUDE, ch, any,
                "IMPS/$channel$/OUTPUT/AMPLITUDE", VALUE(0.3), true, &M::onOutputAmplitudeChanged),
            row(PARAM(application_), NODEKIND_IMP_APPLICATION, any, any,
                "IMPS/$channel$/APPLICATION", VALUE(0), true, &M::onApplicationChanged),
            row(PARAM(filter_), NODEKIND_IMP_FILTER, any, any, "IMPS/$channel$/FILTER", VALUE(0),
                true, kNoHandler),
            row(
                PARAM(outputSelect_), none, any, any, "IMPS/$channel$/OUTPUT/SELECT",
                +[](const M& m) { return static_cast<double>(m.sigOut_); }, true, kNoHandler),
            row(PARAM(state_.voltageInvert), NODEKIND_IMP_VOLTAGE_INVERT, any, any,
                "IMPS/$channel$/VOLTAGE/INVERT", isKesta, true, kNoHandler),
            row(PARAM(state_.currentInvert), NODEKIND_IMP_CURRENT_INVERT, any, any,
                "IMPS/$channel$/CURRENT/INVERT", isKesta, true, kNoHandler),
            row(PARAM(state_.currentRange), NODEKIND_IMP_CURRENT_RANGE, any, any,
                "IMPS/$channel$/CURRENT/RANGE", VALUE(0.01), true, &M::onCurrentRangeChanged),
            row(PARAM(state_.voltageRange), NODEKIND_IMP_VOLTAGE_RANGE, any, any,
                "IMPS/$channel$/VOLTAGE/RANGE", VALUE(1.0), true, &M::onVoltageRangeChanged),
            row(PARAM(state_.voltageInputSelect), NODEKIND_IMP_VOLTAGE_INPUTSELECT, any, any,
                "IMPS/$channel$/VOLTAGE/INPUTSELECT", isKesta, true,
                &M::onVoltageInputSelectChanged),
            row(
                PARAM(state_.currentInputSelect), NODEKIND_IMP_CURRENT_INPUTSELECT, any, any,
                "IMPS/$channel$/CURRENT/INPUTSELECT",
                +[](const M& m) { return m.isFamily(IMPEDANCE_FAMILY_VORN) ? 1.0 : 0.0; }, true,
                &M::onCurrentInputSelectChanged),
            row(
                PARAM(voltageDemodSelect_), none, any, any, "IMPS/$channel$/VOLTAGE/DEMODSELECT",
                +[](const M& m) { return static_cast<double>(m.voltageDemod_); }, true, kNoHandler),
            row(
                PARAM(currentDemodSelect_), none, any, any, "IMPS/$channel$/CURRENT/DEMODSELECT",
                +[](const M& m) { return static_cast<double>(m.currentDemod_); }, true, kNoHandler),
            row(PARAM(state_.biasEnable), NODEKIND_IMP_BIAS_ENABLE, any, any,
                "IMPS/$channel$/BIAS/ENABLE", VALUE(false), true, &M::onBiasEnableChanged),
            row(PARAM(state_.biasValue), NODEKIND_IMP_BIAS_VALUE, any, any,
                "IMPS/$channel$/BIAS/VALUE", VALUE(0.0), true, &M::onBiasValueChanged),
            row(PARAM(state_.sigOutOffset), NODEKIND_SIGOUTS_OFFSET, Idx::sigOut, any,
                "SIGOUTS/$sigout$/OFFSET", nullptr, false, &M::onSigOutOffsetChanged),
            row(PARAM(sigOutOn_), NODEKIND_SIGOUTS_ON, Idx::sigOut, any, "SIGOUTS/$sigout$/ON",
                nullptr, false, &M::onSigOutOnChanged),
            row(PARAM(state_.sigOutAmplitude), NODEKIND_SIGOUTS_AMPLITUDES, Idx::sigOut,
                Idx::amplitude, "SIGOUTS/$sigout$/AMPLITUDES/$amplitude$", nullptr, false,
                &M::onSigOutAmplitudeChanged),
            row(PARAM(sigOutRange_), NODEKIND_SIGOUTS_RANGE, Idx::sigOut, any,
                "SIGOUTS/$sigout$/RANGE", nullptr, false, &M::onSigOutRangeChanged),
        };
        // Built by hand because it loops over output amplitude enables while its first key number
        // stays sigOut_ and only the second follows the iteration; looped() always puts the
        // iteration first. Its handler takes no index, so every enable calls updateOutputEnables.
        ParamRow enablesRow{PARAM(sigOutEnables_),
                            Loop::amplitudeEnables,
                            When::always,
                            NODEKIND_SIGOUTS_ENABLES,
                            Idx::sigOut,
                            Idx::loop,
                            "SIGOUTS/$sigout$/ENABLES/$index$",
                            nullptr,
                            false,
                            &M::updateOutputEnables,
                            kNoIndexed,
                            Idx::any,
                            false};
        // Its loop kind differs from the rows on either side, so it forms a group of its own with
        // info_.outputAmplitudeCount registrations.
        t.push_back(enablesRow);
        // The two sigIns rows are adjacent, so they are registered per input together. Each
        // Loop::none row between loops forms a group of one.
        const std::vector<ParamRow> rest = {
            looped(PARAM(state_.sigInRanges), Loop::sigIns, NODEKIND_SIGINS_RANGE, any,
                   "SIGINS/$index$/RANGE", &M::onSigInRangeChanged),
            looped(PARAM(sigInAcs_), Loop::sigIns, NODEKIND_SIGINS_AC, any, "SIGINS/$index$/AC",
                   &M::onSigInAcChanged),
            [&] {
                // Registered once, and only when info_.currInCount is above zero. Its path
                // addresses current input 0 directly instead of through a placeholder.
                ParamRow r =
                    row(PARAM(state_.currentMinRange), NODEKIND_RAW_CURRINS_RANGESTEP_MINRANGE, any,
                        any, "RAW/CURRINS/0/RANGESTEP/MINRANGE", nullptr, false, &M::noEffect);
                r.when = When::hasCurrIns;
                return r;
            }(),
            looped(PARAM(state_.currInRanges), Loop::currIns, NODEKIND_CURRINS_RANGE, any,
                   "CURRINS/$index$/RANGE", &M::onCurrInRangeChanged),
            row(PARAM(voltageDemodRate_), none, any, any, "DEMODS/$voltagedemod$/RATE", nullptr,
                false, kNoHandler),
            row(PARAM(voltageDemodAdcSelect_), NODEKIND_DEMODS_ADCSELECT, vd, any,
                "DEMODS/$voltagedemod$/ADCSELECT", nullptr, false, &M::onDemodAdcSelectChanged),
            indexed(PARAM(voltageDemodHarmonic_), NODEKIND_DEMODS_HARMONIC, vd,
                    "DEMODS/$voltagedemod$/HARMONIC", &M::onDemodHarmonicChanged, vd),
            indexed(PARAM(voltageDemodOscSelect_), NODEKIND_DEMODS_OSCSELECT, vd,
                    "DEMODS/$voltagedemod$/OSCSELECT", &M::onDemodOscSelectChanged, vd),
            indexed(PARAM(voltageDemodTimeConstant_), NODEKIND_DEMODS_TIMECONSTANT, vd,
                    "DEMODS/$voltagedemod$/TIMECONSTANT", &M::onDemodTimeConstantChanged, vd),
            indexed(PARAM(voltageDemodOrder_), NODEKIND_DEMODS_ORDER, vd,
                    "DEMODS/$voltagedemod$/ORDER", &M::onDemodOrderChanged, vd),
            indexed(PARAM(voltageDemodSinc_), NODEKIND_DEMODS_SINC, vd,
                    "DEMODS/$voltagedemod$/SINC", &M::onDemodSincChanged, vd),
            row(PARAM(voltageDemodPhaseShift_), NODEKIND_DEMODS_PHASESHIFT, vd, any,
                "DEMODS/$voltagedemod$/PHASESHIFT", nullptr, false, &M::onDemodPhaseShiftChanged),
            row(PARAM(voltageDemodEnable_), none, any, any, "DEMODS/$voltagedemod$/ENABLE", nullptr,
                false, kNoHandler),
            row(PARAM(currentDemodRate_), none, any, any, "DEMODS/$currentdemod$/RATE", nullptr,
                false, kNoHandler),
            row(PARAM(state_.currentDemodAdcSelect), NODEKIND_DEMODS_ADCSELECT, cd, any,
                "DEMODS/$currentdemod$/ADCSELECT", nullptr, false, &M::onDemodAdcSelectChanged),
            indexed(PARAM(currentDemodHarmonic_), NODEKIND_DEMODS_HARMONIC, cd,
                    "DEMODS/$currentdemod$/HARMONIC", &M::onDemodHarmonicChanged, cd),
            indexed(PARAM(currentDemodOscSelect_), NODEKIND_DEMODS_OSCSELECT, cd,
                    "DEMODS/$currentdemod$/OSCSELECT", &M::onDemodOscSelectChanged, cd),
            indexed(PARAM(currentDemodTimeConstant_), NODEKIND_DEMODS_TIMECONSTANT, cd,
                    "DEMODS/$currentdemod$/TIMECONSTANT", &M::onDemodTimeConstantChanged, cd),
            indexed(PARAM(currentDemodOrder_), NODEKIND_DEMODS_ORDER, cd,
                    "DEMODS/$currentdemod$/ORDER", &M::onDemodOrderChanged, cd),
            indexed(PARAM(currentDemodSinc_), NODEKIND_DEMODS_SINC, cd,
                    "DEMODS/$currentdemod$/SINC", &M::onDemodSincChanged, cd),
            row(PARAM(currentDemodPhaseShift_), NODEKIND_DEMODS_PHASESHIFT, cd, any,
                "DEMODS/$currentdemod$/PHASESHIFT", nullptr, false, &M::onDemodPhaseShiftChanged),
            row(PARAM(currentDemodEnable_), none, any, any, "DEMODS/$currentdemod$/ENABLE", nullptr,
                false, kNoHandler),
            row(PARAM(currentDemodFrequency_), NODEKIND_DEMODS_FREQ, cd, any, nullptr, VALUE(0),
                false, &M::noEffect),
            looped(PARAM(oscFrequencies_), Loop::oscs, NODEKIND_OSCS_FREQ, any, "OSCS/$index$/FREQ",
                   &M::onOscFrequencyChanged),
            kesta(row(PARAM(state_.tampCurrentGain), NODEKIND_ZCTRL_TAMP_CURRENTGAIN, Idx::zero,
                      Idx::zero, "ZCTRLS/0/TAMP/0/CURRENTGAIN", nullptr, false,
                      &M::onTransimpedanceChanged)),
            kesta(row(PARAM(state_.tampVoltageGain), NODEKIND_ZCTRL_TAMP_VOLTAGEGAIN, Idx::zero,
                      Idx::zero, "ZCTRLS/0/TAMP/0/VOLTAGEGAIN", nullptr, false,
                      &M::onTransimpedanceChanged)),
            kesta(row(PARAM(state_.tampOffset), NODEKIND_ZCTRL_TAMP_OFFSET, Idx::zero, Idx::zero,
                      "ZCTRLS/0/TAMP/0/OFFSET", nullptr, false, &M::onTransimpedanceChanged)),
            kesta(row(PARAM(tampFlag_), NODEKIND_IMP_TAMP_FLAG, any, any, nullptr, VALUE(false),
                      false, &M::onTransimpedanceChanged)),
            row(PARAM(state_.moduleEnabled), none, any, any, nullptr, VALUE(false), false,
                kNoHandler),
            row(PARAM(autoOutput_), none, any, any, nullptr, VALUE(false), false, kNoHandler),
            row(PARAM(voltageDemodRateRequest_), none, any, any, nullptr, VALUE(1000.0), false,
                &M::applyVoltageDemodRate),
            row(PARAM(currentDemodRateRequest_), none, any, any, nullptr, VALUE(1000.0), false,
                &M::applyCurrentDemodRate),
            row(PARAM(state_.voltageInputRange), none, any, any, nullptr, VALUE(0.0), false,
                &M::applyVoltageInputRange),
            row(PARAM(state_.currentInputRange), none, any, any, nullptr, VALUE(0.0), false,
                &M::applyCurrentInputRange),
            row(PARAM(oscillatorFrequency_), none, any, any, nullptr, VALUE(0.0), false,
                &M::applyOscillatorFrequency),
        };
        // Appending keeps the sigOut rows, the enables row and the rest in one order, which the
        // grouping in registerParams relies on.
        t.insert(t.end(), rest.begin(), rest.end());
        // AUTO/OUTPUT of every index becomes true right after its registration.
        t[3].raiseAfterRegistration = true;
        return t;
    }();
    return table;
}

#undef PARAM
#undef VALUE

namespace {

// Turns a row's double default into the parameter's value type. A bool compares with zero, a
// string always becomes empty whatever the number, and other types use static_cast, so a default
// of 13000.0 becomes 13000 for an integer parameter.
template <typename T>
T convertDefault(double value) {
    if constexpr (std::is_same<T, bool>::value) {
        return value != 0.0;
    } else if constexpr (std::is_same<T, std::string>::value) {
        return std::string();
    } else {
        return static_cast<T>(value);
    }
}

}  // namespace

// Registers every wanted table row with repo_. It must run after the constructor has set the index
// members and the device, channel, sigout, amplitude, voltagedemod and currentdemod path
// parameters, since number() and paths_.expand read them.
void ServerModuleImpedance::registerParams() {
    const std::vector<ParamRow>& table = registrationTable();
    // Resolves an Idx rule to a key or handler number. loopIndex is 0 for rows outside a loop,
    // because those are registered with a single pass.
    const auto number = [&](Idx rule, uint64_t loopIndex) -> uint64_t {
        switch (rule) {
            case Idx::any:
                return kLocalParamAny;
            case Idx::loop:
                return loopIndex;
            case Idx::channel:
                return getChannel();
            case Idx::sigOut:
                return sigOut_;
            case Idx::amplitude:
                return outputAmplitudeIndex_;
            case Idx::voltageDemod:
                return voltageDemod_;
            case Idx::currentDemod:
                return currentDemod_;
            case Idx::zero:
                return 0;
        }
        // Reached only for a value outside the enum's listed values.
        return kLocalParamAny;
    };
    // Loop::none yields one pass. A count of zero skips the whole group; for example, no CURRINS
    // rows are registered when info_.currInCount is 0.
    const auto loopCount = [&](Loop loop) -> uint64_t {
        switch (loop) {
            case Loop::none:
                return 1;
            case Loop::channels:
                return info_.channelCount;
            case Loop::amplitudeEnables:
                return info_.outputAmplitudeCount;
            case Loop::sigIns:
                return info_.sigInCount;
            case Loop::currIns:
                return info_.currInCount;
            case Loop::oscs:
                return info_.oscCount;
        }
        return 0;
    };
    // Registers one row for iteration i: expands its path, builds its key and handler, then
    // registers either the member itself or a new vector element.
    const auto registerRow = [&](const ParamRow& r, uint64_t i) {
        // Setting index before expansion lets $index$ follow the iteration, and the parameter
        // keeps the last iteration afterwards. $channel$ keeps the module's channel, so a looped
        // path such as IMPS/$channel$/AC expands identically in every iteration.
        paths_.setParameter("index", i);
        const std::string path = r.path ? paths_.expand(std::string("/$device$/") + r.path) : "";
        // Example: the enables row at i = 2 with sigOut_ = 0 gets the key
        // (NODEKIND_SIGOUTS_ENABLES, 0, 2). A row with any, any gets kLocalParamAny in both
        // numbers.
        const LocalParamKey key(r.kind, number(r.index, i), number(r.index2, i));
        SLocalParamBase::Handler handler;
        // The plain handler wins. Only rows without one get an indexed handler, and a row with
        // neither is registered with an empty Handler.
        if (r.handler != nullptr) {
            handler = [this, h = r.handler] { (this->*h)(); };
        } else if (r.indexedHandler != nullptr) {
            // The argument is resolved now, so a later change of voltageDemod_ does not change
            // what this handler receives.
            handler = [this, h = r.indexedHandler, arg = number(r.handlerIndex, i)] {
                (this->*h)(arg);
            };
        }
        // Parameters with a default that are written at start, or that mirror no node, take
        // their default; the others wait for their node.
        const bool withValue = r.defaultValue != nullptr && (r.writtenAtStart || !r.path);
        // handler can be moved here because one runs exactly once per registerRow call: the
        // visitor calls it once, on either the member or the new element.
        const auto one = [&](auto& param) {
            using T = std::decay_t<decltype(param.value)>;
            if (withValue) {
                repo_.addParam(param, path, convertDefault<T>(r.defaultValue(*this)), key,
                               std::move(handler));
            } else {
                repo_.addParam(param, path, key, std::move(handler));
            }
            // Only bool parameters can be raised; on any other value type the flag has no effect.
            if (r.raiseAfterRegistration) {
                if constexpr (std::is_same<T, bool>::value)
                    param.setIfChanged(true);
            }
        };
        std::visit(
            [&](auto accessor) {
                auto& target = accessor(*this);
                using Target = std::decay_t<decltype(target)>;
                // A single parameter member is registered in place. Otherwise the target is a
                // vector of unique_ptr, and each call appends one element, so a looped vector's
                // element i is the one registered in iteration i.
                if constexpr (std::is_base_of<SLocalParamBase, Target>::value) {
                    one(target);
                } else {
                    using Param = typename Target::value_type::element_type;
                    target.push_back(std::make_unique<Param>());
                    one(*target.back());
                }
            },
            r.param);
    };
    // Example: at = 2 starts the channels run, and end stops at 7 after the five channel rows.
    // With four channels, this registers 20 parameters in the order enables[0], autoOutputs[0],
    // ..., acs[0], enables[1], and so on; then at jumps to 7.
    for (std::size_t at = 0; at < table.size();) {
        const ParamRow& first = table[at];
        std::size_t end = at + 1;
        // Only looped rows extend the group. A Loop::none row always ends at the next row, even if
        // that row is also Loop::none.
        while (first.loop != Loop::none && end < table.size() && table[end].loop == first.loop)
            ++end;
        // Only the first row's when is checked, so later rows in the same group follow its
        // decision.
        const bool wanted = first.when == When::always ||
                            (first.when == When::kesta && isFamily(IMPEDANCE_FAMILY_KESTA)) ||
                            (first.when == When::hasCurrIns && info_.currInCount > 0);
        if (wanted) {
            const uint64_t count = loopCount(first.loop);
            for (uint64_t i = 0; i < count; ++i) {
                for (std::size_t k = at; k < end; ++k)
                    registerRow(table[k], i);
            }
        }
        at = end;
    }
}

ServerModuleImpedance::ServerModuleImpedance(const std::string& deviceId, uint64_t channel,
                                             std::shared_ptr<FeatureList> features,
                                             const std::string& deviceType, SteadyClock clock)
    : ServerModuleBase(deviceId, channel, features),
      info_(initImpedanceDeviceInfo(deviceType, *features)),
      storage_(deviceId, channel, info_.family, info_.flashStoreOption, *this) {
    // Held through registration and setup, so no call through the getters or handlers can see a
    // half-built module.
    std::lock_guard<std::recursive_mutex> lock(callMutex());
    // Example: with info_.demodCount = 8 and channel 1, the voltage demodulator is 5 and the
    // current demodulator is 1. Voltage demodulators sit in the upper half of the demod indices.
    voltageDemod_ = channel + info_.demodCount / 2;
    currentDemod_ = channel;
    sigOut_ = 0;
    // With a per-channel output option, each channel uses its own amplitude slot; otherwise a
    // fixed slot per family is used.
    if (info_.perChannelOutputOption) {
        outputAmplitudeIndex_ = channel;
    } else {
        outputAmplitudeIndex_ = isFamily(IMPEDANCE_FAMILY_KESTA)  ? 6
                                : isFamily(IMPEDANCE_FAMILY_VORN) ? 3
                                                                  : 1;
    }
    // State copies of the indices let the free processing and ranging functions work from state_
    // alone.
    state_.family = info_.family;
    state_.channel = channel;
    state_.voltageDemod = voltageDemod_;
    state_.currentDemod = currentDemod_;
    state_.clock = std::move(clock);
    // One pending pair per input, each initialised to {true, false}, so the vectors match info_'s
    // input counts.
    state_.pendingSigIn50Ohm.assign(info_.sigInCount, PendingPair<bool>{true, false});
    state_.pendingCurrIn50Ohm.assign(info_.currInCount, PendingPair<bool>{true, false});

    // Node paths use the upper-case device id, so a device id of dev1 expands as DEV1.
    deviceKey_ = boost::algorithm::to_upper_copy(deviceId);
    // These parameters must be set before registerParams, which expands every row path against
    // them.
    paths_.setParameter("device", deviceKey_);
    paths_.setParameter("channel", channel);
    paths_.setParameter("sigout", sigOut_);
    paths_.setParameter("amplitude", outputAmplitudeIndex_);
    paths_.setParameter("voltagedemod", voltageDemod_);
    paths_.setParameter("currentdemod", currentDemod_);
    registerParams();
    // Guarded because autoInputRanges gets only info_.channelCount elements, which need not exceed
    // channel.
    if (channel < state_.autoInputRanges.size())
        state_.autoInputRanges[channel]->setIfChanged(1);

    // The suppression handler, range setup and stored calibration load run after registration, so
    // they operate on parameters that already hold their registered defaults.
    onSuppressionRatioChanged();
    initRanges(state_);
    storage_.loadAtStart();
}

ServerModuleImpedance::~ServerModuleImpedance() = default;

// The name is created once and returned by reference to the same static string on every call.
const std::string& ServerModuleImpedance::moduleName() const {
    static const std::string name = "impedance";
    return name;
}

// Reads the active state under the same mutex that the handlers and getters use.
bool ServerModuleImpedance::isActive() {
    std::lock_guard<std::recursive_mutex> lock(callMutex());
    return active();
}

// Works on a separate template built from paths_, so setting channel here never changes the
// module's own channel parameter in the const paths_.
std::string ServerModuleImpedance::devicePath(const std::string& pathTemplate,
                                              uint64_t channel) const {
    NodePathTemplate expand(paths_);
    expand.setParameter("channel", channel);
    return expand.expand(pathTemplate);
}

// Rebuilds targetPathList: first every path registered in repo_, then device nodes the module
// reads without registering them as rows.
void ServerModuleImpedance::collectTargetPaths() {
    std::lock_guard<std::recursive_mutex> lock(callMutex());
    std::vector<std::string>& list = targetPathList;
    // Cleared first, so repeated calls never duplicate entries.
    list.clear();
    repo_.collectPaths(list);
    const auto add = [&](const char* path, uint64_t channel) {
        list.push_back(devicePath(path, channel));
    };
    // The RAW/IMPEDANCE nodes are listed only for families other than KESTA.
    if (!isFamily(IMPEDANCE_FAMILY_KESTA)) {
        for (const char* path :
             {"/$device$/RAW/IMPEDANCE/ENABLE", "/$device$/RAW/IMPEDANCE/CALIB/LOAD",
              "/$device$/RAW/IMPEDANCE/CALIB/STORE", "/$device$/RAW/IMPEDANCE/CALIB/BUSY",
              "/$device$/RAW/IMPEDANCE/CALIB/ERROR",
              "/$device$/RAW/IMPEDANCE/CALIB/INTERNAL/LENGTH",
              "/$device$/RAW/IMPEDANCE/CALIB/USER/LENGTH",
              "/$device$/RAW/IMPEDANCE/CALIB/INTERNAL/DATA",
              "/$device$/RAW/IMPEDANCE/CALIB/USER/DATA", "/$device$/RAW/IMPEDANCE/MEAS4P"})
            add(path, 0);
    }
    for (const char* path : {"/$device$/STATUS/ADC0MIN", "/$device$/STATUS/ADC0MAX",
                             "/$device$/STATUS/ADC1MIN", "/$device$/STATUS/ADC1MAX"})
        add(path, 0);
    // The channel placeholder is reused here for the signal input number, giving one IMP50, DIFF
    // and MINRANGE path per input.
    for (uint64_t i = 0; i < info_.sigInCount; ++i) {
        add("/$device$/SIGINS/$channel$/IMP50", i);
        add("/$device$/SIGINS/$channel$/DIFF", i);
        add("/$device$/RAW/SIGINS/$channel$/RANGESTEP/MINRANGE", i);
    }
    add("/$device$/RAW/IMPEDANCE/RANGESTEPTRIGGER", 0);
    // Signal output paths use sigOut_ through the channel placeholder, not the module's channel.
    if (isFamily(IMPEDANCE_FAMILY_PELL))
        add("/$device$/SIGOUTS/$channel$/DIFF", sigOut_);
    if (!isFamily(IMPEDANCE_FAMILY_KESTA)) {
        add("/$device$/SIGOUTS/$channel$/IMP50", sigOut_);
        add("/$device$/SIGOUTS/$channel$/AUTORANGE", sigOut_);
    }
    // Eight amplitude and enable slots are listed whatever info_.outputAmplitudeCount is, with the
    // slot number appended directly to the path.
    for (uint64_t k = 0; k < 8; ++k) {
        const std::string index = std::to_string(k);
        list.push_back(devicePath("/$device$/SIGOUTS/$channel$/AMPLITUDES/" + index, sigOut_));
        list.push_back(devicePath("/$device$/SIGOUTS/$channel$/ENABLES/" + index, sigOut_));
    }
    // The calibration data nodes use the module's own channel.
    add("/$device$/IMPS/$channel$/CALIB/USER/DATA", getChannel());
    add("/$device$/IMPS/$channel$/CALIB/INTERNAL/DATA", getChannel());
    if (isFamily(IMPEDANCE_FAMILY_KESTA))
        add("/$device$/ZCTRLS/$channel$/TAMP/AVAILABLE", 0);
    // One frequency path per oscillator; the channel value 0 is unused because the path has no
    // channel placeholder.
    for (uint64_t k = 0; k < info_.oscCount; ++k)
        list.push_back(devicePath("/$device$/OSCS/" + std::to_string(k) + "/FREQ", 0));
}

// Getters

std::pair<bool, bool> ServerModuleImpedance::getBoolParam(NodeKind_enum kind) {
    // Answers a query for one of the module's bool nodes. The first element is false in every
    // case, and unknown kinds give false. own reads the entry for the module's channel and gives
    // false when the vector is shorter, for example acs_ with 2 entries and channel 3.
    std::lock_guard<std::recursive_mutex> lock(callMutex());
    const auto own = [&](const BoolParams& list) {
        return getChannel() < list.size() ? list[getChannel()]->value : false;
    };
    switch (kind) {
        case NODEKIND_IMP_BIAS_ENABLE:
            return {false, state_.biasEnable.value};
        case NODEKIND_IMP_CALIB_USER_ENABLE:
            return {false, state_.userCalibEnable.value};
        case NODEKIND_IMP_CALIB_USER_STORE:
            return {false, userCalibStore_.value};
        case NODEKIND_IMP_CALIB_USER_ACTIVE:
            return {false, state_.userCalibActive.value};
        case NODEKIND_IMP_CALIB_USER_VALID:
            return {false, userCalibValid_.value};
        case NODEKIND_IMP_CALIB_INTERNAL_ENABLE:
            return {false, state_.internalCalibEnable.value};
        case NODEKIND_IMP_CALIB_INTERNAL_STORE:
            return {false, internalCalibStore_.value};
        case NODEKIND_IMP_CALIB_INTERNAL_ACTIVE:
            return {false, state_.internalCalibActive.value};
        case NODEKIND_IMP_CALIB_INTERNAL_VALID:
            return {false, internalCalibValid_.value};
        case NODEKIND_IMP_AUTO_BW:
            return {false, state_.autoBandwidthEnable.value};
        // Reads the scalar autoOutput_, not one of the per-index autoOutputs_ entries.
        case NODEKIND_IMP_AUTO_OUTPUT:
            return {false, autoOutput_.value};
        case NODEKIND_IMP_AUTO_SUPPRESS:
            return {false, state_.autoSuppress.value};
        case NODEKIND_IMP_CONFIDENCE_SUPPRESSION_ENABLE:
            return {false, state_.suppressionEnable.value};
        case NODEKIND_IMP_CONFIDENCE_OPENDETECT_ENABLE:
            return {false, state_.openDetectEnable.value};
        case NODEKIND_IMP_CONFIDENCE_COMPENSATION_ENABLE:
            return {false, state_.compensationEnable.value};
        case NODEKIND_IMP_CONFIDENCE_UNDERFLOW_ENABLE:
            return {false, state_.underflowEnable.value};
        case NODEKIND_IMP_OUTPUT_ON:
            return {false, outputOn_.value};
        case NODEKIND_IMP_DEMOD_SINC:
            return {false, sinc_.value};
        case NODEKIND_IMP_VOLTAGE_INVERT:
            return {false, state_.voltageInvert.value};
        case NODEKIND_IMP_CURRENT_INVERT:
            return {false, state_.currentInvert.value};
        case NODEKIND_IMP_AC:
            return {false, own(acs_)};
        default:
            return {false, false};
    }
}

// Same scheme for double nodes: the first element is always false, and unknown kinds give 0.0.
std::pair<bool, double> ServerModuleImpedance::getDoubleParam(NodeKind_enum kind) {
    std::lock_guard<std::recursive_mutex> lock(callMutex());
    switch (kind) {
        case NODEKIND_IMP_BIAS_VALUE:
            return {false, state_.biasValue.value};
        case NODEKIND_IMP_MAXBANDWIDTH:
            return {false, state_.maxBandwidth.value};
        case NODEKIND_IMP_OMEGASUPPRESSION:
            return {false, state_.omegaSuppression.value};
        case NODEKIND_IMP_CONFIDENCE_SUPPRESSION_RATIO:
            return {false, state_.suppressionRatio.value};
        case NODEKIND_IMP_CONFIDENCE_OPENDETECT_RATIO:
            return {false, state_.openDetectRatio.value};
        case NODEKIND_IMP_CONFIDENCE_COMPENSATION_RATIO:
            return {false, state_.compensationRatio.value};
        case NODEKIND_IMP_CONFIDENCE_UNDERFLOW_RATIO:
            return {false, state_.underflowRatio.value};
        case NODEKIND_IMP_OUTPUT_AMPLITUDE:
            return {false, outputAmplitude_.value};
        case NODEKIND_IMP_OUTPUT_RANGE:
            return {false, outputRange_.value};
        case NODEKIND_IMP_FREQ:
            return {false, state_.frequency.value};
        case NODEKIND_IMP_DEMOD_TIMECONSTANT:
            return {false, state_.timeConstant.value};
        case NODEKIND_IMP_DEMOD_RATE:
            return {false, rate_.value};
        case NODEKIND_IMP_CURRENT_RANGE:
            return {false, state_.currentRange.value};
        case NODEKIND_IMP_VOLTAGE_RANGE:
            return {false, state_.voltageRange.value};
        default:
            return {false, 0.0};
    }
}

// Same scheme for integer nodes. own gives 0 when the module's channel has no entry in the vector.
std::pair<bool, int64_t> ServerModuleImpedance::getIntegerParam(NodeKind_enum kind) {
    std::lock_guard<std::recursive_mutex> lock(callMutex());
    const auto own = [&](const IntParams& list) -> int64_t {
        return getChannel() < list.size() ? list[getChannel()]->value : 0;
    };
    switch (kind) {
        case NODEKIND_IMP_CALIB_CABLELENGTH:
            return {false, cableLength_.value};
        // Derived by state_ rather than read from a single registered parameter.
        case NODEKIND_IMP_AUTO_INPUTRANGE:
            return {false, state_.autoInputRange()};
        // Both demod selections report the indices fixed in the constructor, not the registered
        // DEMODSELECT parameters.
        case NODEKIND_IMP_VOLTAGE_DEMODSELECT:
            return {false, static_cast<int64_t>(voltageDemod_)};
        case NODEKIND_IMP_CURRENT_DEMODSELECT:
            return {false, static_cast<int64_t>(currentDemod_)};
        case NODEKIND_IMP_DEMOD_OSCSELECT:
            return {false, oscSelect_.value};
        case NODEKIND_IMP_VOLTAGE_INPUTSELECT:
            return {false, state_.voltageInputSelect.value};
        case NODEKIND_IMP_CURRENT_INPUTSELECT:
            return {false, state_.currentInputSelect.value};
        case NODEKIND_IMP_OUTPUT_SELECT:
            return {false, static_cast<int64_t>(sigOut_)};
        case NODEKIND_IMP_DEMOD_HARMONIC:
            return {false, harmonic_.value};
        case NODEKIND_IMP_DEMOD_ORDER:
            return {false, state_.order.value};
        case NODEKIND_IMP_OUTPUT_DEMOD:
            return {false, outputDemod_.value};
        case NODEKIND_IMP_IMPEDANCERANGE:
            return {false, own(impedanceRanges_)};
        default:
            return {false, 0};
    }
}

// Samples

void ServerModuleImpedance::pushDemodSample(const SingleDemodDeviceVorn& sample,
                                            uint64_t demodIndex) {
    // The qualified name calls the free function in talvo; an unqualified call inside this member
    // would find the member itself.
    std::lock_guard<std::recursive_mutex> lock(callMutex());
    talvo::pushDemodSample(state_, sample, demodIndex);
}

// Processes the samples gathered in state_ and passes them to the module's output, under the same
// lock as pushDemodSample.
void ServerModuleImpedance::processSamples() {
    std::lock_guard<std::recursive_mutex> lock(callMutex());
    talvo::processSamples(state_, output().get());
}

// Calibration storage

void ServerModuleImpedance::setCalibValid(CalibSlot slot, bool valid) {
    (slot == CalibSlot::internal ? internalCalibValid_ : userCalibValid_).set(valid);
}

// Like setCalibValid, picks the member for the slot and sets it. Neither of these methods takes
// callMutex() itself.
void ServerModuleImpedance::setCalibInfo(CalibSlot slot, const std::string& text) {
    (slot == CalibSlot::internal ? internalCalibInfo_ : userCalibInfo_).set(text);
}

// Takes the stored calibration for one slot into the correction state, then reselects the trace
// and drops cached results.
void ServerModuleImpedance::calibrationReplaced(CalibSlot slot) {
    ImpedanceCorrection& correction = state_.correction;
    if (slot == CalibSlot::internal) {
        // The trace map is built only from the internal calibration. It is cleared before
        // reindexing, so traces from the replaced data do not remain.
        correction.internalCalib = storage_.calibration(slot);
        correction.calibTraceMap.clear();
        correction.indexCalibTraces(correction.internalCalib);
    } else {
        // A user calibration replaces only its own data and leaves the trace index as it was.
        correction.userCalib = storage_.calibration(slot);
    }
    // Selection runs after reindexing, so it sees the new traces; caches are invalidated last,
    // after both the data and the selection have changed.
    selectCalibTrace(state_);
    correction.invalidateCaches();
}

}  // namespace talvo
