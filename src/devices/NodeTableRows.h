/*
 * Gives every enumerator a node-table row needs a short unqualified name inside namespace rows, so
 * a data file can write a whole registration on one line. Each alias is a namespace-scope
 * constexpr and so has internal linkage: every including file gets its own copy, and no
 * definitions clash at link time. Each alias takes its value from DeviceBase or from the scoped
 * enum it names, so renumbering there carries over with no edit here. The aliases fall into six
 * groups: features, value types, placements (At), indices, initialisers and change callbacks.
 */
#pragma once
// Short names for the columns of the node-table data files (SelvaneNodeTable.cpp,
// DrumelNodeTable.cpp), so that one registration statement fits one row. Only those files
// include this header.
#include "devices/NodeTable.h"

namespace talvo {
namespace nodetable {
namespace rows {

// clang-format off
constexpr Feature OUTMUX = DeviceBase::OUTMUX;
// The feature aliases copy DeviceBase's members one to one under the same spelling. Adding a
// feature to DeviceBase does not add it here; a row using the new name fails to compile until its
// alias is added.
constexpr Feature AUXADC = DeviceBase::AUXADC;
constexpr Feature AUXADCDA = DeviceBase::AUXADCDA;
constexpr Feature AUXDAC = DeviceBase::AUXDAC;
constexpr Feature HFIN = DeviceBase::HFIN;
constexpr Feature HFADCIO = DeviceBase::HFADCIO;
constexpr Feature HFOUT = DeviceBase::HFOUT;
constexpr Feature PID = DeviceBase::PID;
constexpr Feature PID_DAT = DeviceBase::PID_DAT;
constexpr Feature MOD = DeviceBase::MOD;
constexpr Feature BOX = DeviceBase::BOX;
constexpr Feature BOX_DAT = DeviceBase::BOX_DAT;
constexpr Feature BOX_RNG = DeviceBase::BOX_RNG;
constexpr Feature EXTREF = DeviceBase::EXTREF;
constexpr Feature PLL = DeviceBase::PLL;
constexpr Feature AWG = DeviceBase::AWG;
constexpr Feature AWGTRIG = DeviceBase::AWGTRIG;
constexpr Feature AWGATRIG = DeviceBase::AWGATRIG;
constexpr Feature AWGSWEEP = DeviceBase::AWGSWEEP;
constexpr Feature AWGDAT = DeviceBase::AWGDAT;
constexpr Feature OUTPFA = DeviceBase::OUTPFA;
constexpr Feature OPFA_DAT = DeviceBase::OPFA_DAT;
constexpr Feature INPFA = DeviceBase::INPFA;
constexpr Feature IPFA_DAT = DeviceBase::IPFA_DAT;
constexpr Feature LOG_DAT = DeviceBase::LOG_DAT;
constexpr Feature COM_ETH = DeviceBase::COM_ETH;
constexpr Feature COM = DeviceBase::COM;
constexpr Feature XYAU = DeviceBase::XYAU;
constexpr Feature XYAU_DAT = DeviceBase::XYAU_DAT;
constexpr Feature RTAU = DeviceBase::RTAU;
constexpr Feature RTAU_DAT = DeviceBase::RTAU_DAT;
constexpr Feature OSC = DeviceBase::OSC;
constexpr Feature DEMOD = DeviceBase::DEMOD;
constexpr Feature DEMODDAT = DeviceBase::DEMODDAT;
constexpr Feature TRIGIN = DeviceBase::TRIGIN;
constexpr Feature TRIGOUT = DeviceBase::TRIGOUT;
constexpr Feature AUXDIO = DeviceBase::AUXDIO;
constexpr Feature AUXDIODA = DeviceBase::AUXDIODA;
constexpr Feature AUXINCAL = DeviceBase::AUXINCAL;
constexpr Feature AUXOUTCA = DeviceBase::AUXOUTCA;
constexpr Feature SYSMON = DeviceBase::SYSMON;
constexpr Feature SCOPE = DeviceBase::SCOPE;
constexpr Feature SCOPEDAT = DeviceBase::SCOPEDAT;
constexpr Feature HFOUTCAL = DeviceBase::HFOUTCAL;
constexpr Feature HFINCAL = DeviceBase::HFINCAL;
constexpr Feature DEBUG = DeviceBase::DEBUG;
constexpr Feature STATUS = DeviceBase::STATUS;
constexpr Feature SYSTEM = DeviceBase::SYSTEM;
constexpr Feature CALIB = DeviceBase::CALIB;
constexpr Feature CAL_VER = DeviceBase::CAL_VER;
constexpr Feature DEMODRNG = DeviceBase::DEMODRNG;
constexpr Feature PID_RNG = DeviceBase::PID_RNG;
constexpr Feature SFC = DeviceBase::SFC;
constexpr Feature PROPERTY = DeviceBase::PROPERTY;
constexpr Feature BIT = DeviceBase::BIT;
constexpr Feature BITDAT = DeviceBase::BITDAT;
constexpr Feature BIT_VEC = DeviceBase::BIT_VEC;
constexpr Feature FEATURES = DeviceBase::FEATURES;
constexpr Feature PRESET = DeviceBase::PRESET;
constexpr Feature PRESETS = DeviceBase::PRESETS;
constexpr Feature BIST = DeviceBase::BIST;
constexpr Feature CURRIN = DeviceBase::CURRIN;
constexpr Feature FEEDBACK = DeviceBase::FEEDBACK;
constexpr Feature SCSTR = DeviceBase::SCSTR;
constexpr Feature SCSTRDAT = DeviceBase::SCSTRDAT;
constexpr Feature BISTCAL = DeviceBase::BISTCAL;
constexpr Feature CURRICAL = DeviceBase::CURRICAL;
constexpr Feature AUXINRNG = DeviceBase::AUXINRNG;
constexpr Feature CNT = DeviceBase::CNT;
constexpr Feature CNT_DAT = DeviceBase::CNT_DAT;
constexpr Feature IMPED = DeviceBase::IMPED;
constexpr Feature IMPEDVEC = DeviceBase::IMPEDVEC;

// Type aliases mostly keep the enumerator's own spelling, so only upper or lower case separates
// some of them from feature aliases. For example, Features is a Type while FEATURES is a Feature,
// and Cnt is a Type while CNT is a Feature. Mixing them up in a row is caught only when the row's
// parameter type rejects it.
constexpr Type U = Type::U;
constexpr Type I = Type::I;
constexpr Type L = Type::L;
constexpr Type F = Type::F;
constexpr Type D = Type::D;
constexpr Type Q = Type::Q;
constexpr Type V = Type::V;
constexpr Type S = Type::S;
constexpr Type B = Type::B;
constexpr Type IP = Type::IP;
constexpr Type MAC = Type::MAC;
constexpr Type Features = Type::Features;
constexpr Type DemodStream = Type::DemodStream;
constexpr Type PidStream = Type::PidStream;
constexpr Type Dio = Type::Dio;
constexpr Type AuxIn = Type::AuxIn;
constexpr Type Scope = Type::Scope;
constexpr Type Boxcar = Type::Boxcar;
constexpr Type Pwa = Type::Pwa;
constexpr Type Au = Type::Au;
constexpr Type PresetLabel = Type::PresetLabel;
constexpr Type FwLog = Type::FwLog;
constexpr Type ScaleDemod = Type::ScaleDemod;
constexpr Type ScaleBoxcar = Type::ScaleBoxcar;
constexpr Type ScalePid = Type::ScalePid;
constexpr Type ScaleAuxIn = Type::ScaleAuxIn;
constexpr Type OptionVorn = Type::OptionVorn;
constexpr Type OptionPell = Type::OptionPell;
constexpr Type SingleDemod = Type::SingleDemod;
constexpr Type PidValue = Type::PidValue;
constexpr Type PidError = Type::PidError;
constexpr Type PidShift = Type::PidShift;
constexpr Type SweepNode = Type::SweepNode;
constexpr Type Cnt = Type::Cnt;

// The placement and index aliases are upper case while their enumerators are not. BASE stands for
// At::Base and ZERO for Index::Zero, so a search for the enumerator has to look for the alias as
// well.
constexpr At BASE = At::Base;
constexpr At INST = At::Inst;
constexpr At SUB = At::Sub;
constexpr At ENTRY = At::Entry;
constexpr At FIXED = At::Fixed;

constexpr Index ZERO = Index::Zero;
constexpr Index N = Index::N;
constexpr Index K = Index::K;

// Several initialiser names differ from their enumerators: NOINIT is Init::None, FPGAREV is
// Init::FpgaRevision and ACTIVEIF is Init::ActiveInterface. The table files use only these short
// names.
constexpr Init NOINIT = Init::None;
constexpr Init VAL = Init::Value;
constexpr Init SERIAL = Init::Serial;
constexpr Init DEVTYPE = Init::DevType;
constexpr Init FPGAREV = Init::FpgaRevision;
constexpr Init FWREV = Init::FwRevision;
constexpr Init CLOCKBASE = Init::ClockBase;
constexpr Init OWNER = Init::Owner;
constexpr Init ACTIVEIF = Init::ActiveInterface;
constexpr Init MAXFREQ = Init::MaxFrequency;
constexpr Init EMPTYVEC = Init::EmptyVector;
constexpr Init NIC_ADDRESS = Init::NicAddress;
constexpr Init NIC_MASK = Init::NicMask;
constexpr Init NIC_GATEWAY = Init::NicGateway;
constexpr Init NIC_MAC = Init::NicMac;
constexpr Init NIC_DEFAULTADDRESS = Init::NicDefaultAddress;
constexpr Init NIC_DEFAULTMASK = Init::NicDefaultMask;
constexpr Init NIC_DEFAULTGATEWAY = Init::NicDefaultGateway;

// Callback aliases also drop or shorten words: NOCB is Callback::None, RESTART is RestartRequest,
// FANPWM is FanPwmRequest and CLEANUP is CleanupRequest.
constexpr Callback NOCB = Callback::None;
constexpr Callback DOUBLE = Callback::Double;
constexpr Callback FLOAT = Callback::Float;
constexpr Callback INTEGER = Callback::Integer;
constexpr Callback BOOL = Callback::Bool;
constexpr Callback VECTOR = Callback::Vector;
constexpr Callback TIMECONSTANT = Callback::TimeConstant;
constexpr Callback RESTART = Callback::RestartRequest;
constexpr Callback FANPWM = Callback::FanPwmRequest;
constexpr Callback CLEANUP = Callback::CleanupRequest;
constexpr Callback SAVEIP = Callback::SaveIp;
constexpr Callback DEFAULTIP4 = Callback::DefaultIp4;
constexpr Callback DEFAULTMASK = Callback::DefaultMask;
constexpr Callback DEFAULTGATEWAY = Callback::DefaultGateway;
constexpr Callback STATIC = Callback::Static;
// clang-format on

}  // namespace rows
}  // namespace nodetable
}  // namespace talvo
