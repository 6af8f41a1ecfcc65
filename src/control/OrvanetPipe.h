#pragma once
// The control protocol between the configuration program and the service:
// every call (program to service) and notification (service to program) as a
// struct with its command id and fields, so that both sides encode and decode
// them with the same code. Calls change the service's state; notifications
// tell every connected program what the state is.

#include "control/PipeFields.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace orvanet {

// The service's pipe, unless ORVANET_PIPE names another.
inline constexpr const char* CONTROL_PIPE_NAME = "Orvanet2";
// ORVANET_PIPE when it is set and a valid pipe name, else "Orvanet2".
std::string ControlPipeName();

// Time-outs the configuration program uses.
inline constexpr uint32_t CONTROL_TIMEOUT_MDNSTYPE = 1000;
inline constexpr uint32_t CONTROL_TIMEOUT = 200;

// The latency of a participant as notified: milliseconds, from the engine's
// 100-microsecond ticks; 4294967295 when unknown (negative) or too large.
inline constexpr uint32_t PIPE_UNKNOWN_LATENCY = 0xFFFFFFFF;
uint32_t LatencyToPipe(int64_t ticks);
// Lost packets as notified: the count, or 4294967295 from 2^32 on.
uint32_t LostPacketsToPipe(uint64_t count);

namespace ctl {

// Calls without a result answer with an empty stream.
struct NoResult {
  ORVANET_PIPE_FIELDS()
};

// ---- calls

struct GetMDNSTypeResult {
  uint32_t MDNSType = 0; // 1: the DNS-SD client library, else the built-in responder
  ORVANET_PIPE_FIELDS(MDNSType)
};
struct GetMDNSType {
  ORVANET_PIPE_MESSAGE(GetMDNSType, 0)
  using Result = GetMDNSTypeResult;
  ORVANET_PIPE_FIELDS()
};

struct SessionAddResult {
  std::string Name; // the name the session finally got
  ORVANET_PIPE_FIELDS(Name)
};
struct SessionAdd {
  ORVANET_PIPE_MESSAGE(SessionAdd, 3)
  using Result = SessionAddResult;
  std::string Name; // empty: the service's default name
  ORVANET_PIPE_FIELDS(Name)
};

struct SessionRemove {
  ORVANET_PIPE_MESSAGE(SessionRemove, 4)
  using Result = NoResult;
  std::string Session;
  ORVANET_PIPE_FIELDS(Session)
};

struct ManualPeerSet {
  ORVANET_PIPE_MESSAGE(ManualPeerSet, 5)
  using Result = NoResult;
  std::string Id;
  std::string FriendlyName;
  std::string Host;
  uint16_t Port = 0;
  ORVANET_PIPE_FIELDS(Id, FriendlyName, Host, Port)
};

struct ManualPeerRemove {
  ORVANET_PIPE_MESSAGE(ManualPeerRemove, 6)
  using Result = NoResult;
  std::string Id;
  ORVANET_PIPE_FIELDS(Id)
};

struct SessionPeerConnect {
  ORVANET_PIPE_MESSAGE(SessionPeerConnect, 8)
  using Result = NoResult;
  std::string Session;
  std::string DirectoryId;
  ORVANET_PIPE_FIELDS(Session, DirectoryId)
};

struct SessionPeerDisconnect {
  ORVANET_PIPE_MESSAGE(SessionPeerDisconnect, 9)
  using Result = NoResult;
  std::string Session;
  std::string ParticipantId;
  ORVANET_PIPE_FIELDS(Session, ParticipantId)
};

struct SessionMIDIInSet {
  ORVANET_PIPE_MESSAGE(SessionMIDIInSet, 10)
  using Result = NoResult;
  std::string Session;
  std::string MidiIn; // empty: none
  ORVANET_PIPE_FIELDS(Session, MidiIn)
};

struct SessionMIDIOutSet {
  ORVANET_PIPE_MESSAGE(SessionMIDIOutSet, 11)
  using Result = NoResult;
  std::string Session;
  std::string MidiOut; // empty: none
  ORVANET_PIPE_FIELDS(Session, MidiOut)
};

struct SessionPortSet {
  ORVANET_PIPE_MESSAGE(SessionPortSet, 12)
  using Result = NoResult;
  std::string Session;
  uint16_t Port = 0;
  ORVANET_PIPE_FIELDS(Session, Port)
};

struct NetworkPolicySet {
  ORVANET_PIPE_MESSAGE(NetworkPolicySet, 13)
  using Result = NoResult;
  uint16_t Policy = 0; // 0 nobody, 1 directory only, 2 anyone
  ORVANET_PIPE_FIELDS(Policy)
};

struct SessionEnable {
  ORVANET_PIPE_MESSAGE(SessionEnable, 14)
  using Result = NoResult;
  std::string Session;
  uint16_t Enabled = 0;
  ORVANET_PIPE_FIELDS(Session, Enabled)
};

struct SessionNameSet {
  ORVANET_PIPE_MESSAGE(SessionNameSet, 15)
  using Result = NoResult;
  std::string Session;
  std::string NewName;
  ORVANET_PIPE_FIELDS(Session, NewName)
};

struct SessionDNSSDNameSet {
  ORVANET_PIPE_MESSAGE(SessionDNSSDNameSet, 16)
  using Result = NoResult;
  std::string Session;
  std::string DNSSDName;
  ORVANET_PIPE_FIELDS(Session, DNSSDName)
};

struct DiagLevelSet {
  ORVANET_PIPE_MESSAGE(DiagLevelSet, 17)
  using Result = NoResult;
  uint16_t Level = 0;
  ORVANET_PIPE_FIELDS(Level)
};

struct ResolveExternalSet {
  ORVANET_PIPE_MESSAGE(ResolveExternalSet, 18)
  using Result = NoResult;
  uint16_t Enabled = 0;
  std::string URL;
  std::string Pattern;
  uint16_t Interval = 0; // seconds
  ORVANET_PIPE_FIELDS(Enabled, URL, Pattern, Interval)
};

struct VMCreationModeSet {
  ORVANET_PIPE_MESSAGE(VMCreationModeSet, 19)
  using Result = NoResult;
  uint16_t Mode = 0;
  ORVANET_PIPE_FIELDS(Mode)
};

struct VMBitrateSet {
  ORVANET_PIPE_MESSAGE(VMBitrateSet, 20)
  using Result = NoResult;
  uint32_t Bitrate = 0;
  ORVANET_PIPE_FIELDS(Bitrate)
};

struct DiagFileSet {
  ORVANET_PIPE_MESSAGE(DiagFileSet, 21)
  using Result = NoResult;
  std::string FileName;
  ORVANET_PIPE_FIELDS(FileName)
};

struct VMSysexSizeSet {
  ORVANET_PIPE_MESSAGE(VMSysexSizeSet, 22)
  using Result = NoResult;
  uint32_t Size = 0;
  ORVANET_PIPE_FIELDS(Size)
};

struct LanguageSet {
  ORVANET_PIPE_MESSAGE(LanguageSet, 23)
  using Result = NoResult;
  uint16_t Language = 0; // 0 automatic, 1 German, 2 English; above 2 taken as 2
  ORVANET_PIPE_FIELDS(Language)
};

struct RemoveOnRemoteDisconnectSet {
  ORVANET_PIPE_MESSAGE(RemoveOnRemoteDisconnectSet, 24)
  using Result = NoResult;
  uint16_t Flag = 0;
  ORVANET_PIPE_FIELDS(Flag)
};

using tCalls =
    std::tuple<GetMDNSType, SessionAdd, SessionRemove, ManualPeerSet, ManualPeerRemove,
               SessionPeerConnect, SessionPeerDisconnect, SessionMIDIInSet, SessionMIDIOutSet,
               SessionPortSet, NetworkPolicySet, SessionEnable, SessionNameSet, SessionDNSSDNameSet,
               DiagLevelSet, ResolveExternalSet, VMCreationModeSet, VMBitrateSet, DiagFileSet,
               VMSysexSizeSet, LanguageSet, RemoveOnRemoteDisconnectSet>;

// ---- notifications

struct DirectoryEntryAdded {
  ORVANET_PIPE_MESSAGE(DirectoryEntryAdded, 100)
  std::string Id;
  std::string FriendlyName;
  std::string Host;
  uint16_t Port = 0;
  uint16_t IsManual = 0;
  uint32_t Iface = 0; // interface index
  std::vector<std::string> Addresses;
  ORVANET_PIPE_FIELDS(Id, FriendlyName, Host, Port, IsManual, Iface, Addresses)
};

struct DirectoryEntryRemoved {
  ORVANET_PIPE_MESSAGE(DirectoryEntryRemoved, 101)
  std::string Id;
  ORVANET_PIPE_FIELDS(Id)
};

struct SessionInfo {
  ORVANET_PIPE_MESSAGE(SessionInfo, 104)
  std::string Session;
  std::string DNSSDName;
  uint16_t Port = 0;
  std::string MidiIn;
  std::string MidiOut;
  uint16_t Enabled = 0;
  ORVANET_PIPE_FIELDS(Session, DNSSDName, Port, MidiIn, MidiOut, Enabled)
};

struct SessionRemoved {
  ORVANET_PIPE_MESSAGE(SessionRemoved, 105)
  std::string Session;
  ORVANET_PIPE_FIELDS(Session)
};

struct MidiInPorts {
  ORVANET_PIPE_MESSAGE(MidiInPorts, 106)
  std::vector<std::string> Ports;
  ORVANET_PIPE_FIELDS(Ports)
};

struct MidiOutPorts {
  ORVANET_PIPE_MESSAGE(MidiOutPorts, 107)
  std::vector<std::string> Ports;
  ORVANET_PIPE_FIELDS(Ports)
};

struct AddressAdded {
  ORVANET_PIPE_MESSAGE(AddressAdded, 108)
  std::string Address;
  uint16_t External = 0; // 1: found by the resolver; 0: host name or local address
  ORVANET_PIPE_FIELDS(Address, External)
};

struct AddressRemoved {
  ORVANET_PIPE_MESSAGE(AddressRemoved, 109)
  std::string Address;
  ORVANET_PIPE_FIELDS(Address)
};

struct NetworkPolicy {
  ORVANET_PIPE_MESSAGE(NetworkPolicy, 110)
  uint16_t Policy = 0;
  ORVANET_PIPE_FIELDS(Policy)
};

struct UserMessage {
  ORVANET_PIPE_MESSAGE(UserMessage, 111)
  std::string Caption;
  std::string Text;
  uint16_t Flags = 0;
  ORVANET_PIPE_FIELDS(Caption, Text, Flags)
};

struct SessionEnabledChanged {
  ORVANET_PIPE_MESSAGE(SessionEnabledChanged, 112)
  std::string Session;
  uint16_t Enabled = 0;
  ORVANET_PIPE_FIELDS(Session, Enabled)
};

struct SessionPortChanged {
  ORVANET_PIPE_MESSAGE(SessionPortChanged, 113)
  std::string Session;
  uint16_t Port = 0;
  ORVANET_PIPE_FIELDS(Session, Port)
};

struct SessionRenamed {
  ORVANET_PIPE_MESSAGE(SessionRenamed, 114)
  std::string OldName;
  std::string NewName;
  ORVANET_PIPE_FIELDS(OldName, NewName)
};

struct SessionDNSSDNameChanged {
  ORVANET_PIPE_MESSAGE(SessionDNSSDNameChanged, 115)
  std::string Session;
  std::string DNSSDName;
  ORVANET_PIPE_FIELDS(Session, DNSSDName)
};

struct SessionMIDIInChanged {
  ORVANET_PIPE_MESSAGE(SessionMIDIInChanged, 116)
  std::string Session;
  std::string MidiIn;
  ORVANET_PIPE_FIELDS(Session, MidiIn)
};

struct SessionMIDIOutChanged {
  ORVANET_PIPE_MESSAGE(SessionMIDIOutChanged, 117)
  std::string Session;
  std::string MidiOut;
  ORVANET_PIPE_FIELDS(Session, MidiOut)
};

struct ParticipantInfo {
  ORVANET_PIPE_MESSAGE(ParticipantInfo, 118)
  std::string Session;
  std::string ParticipantName;
  std::string Address;
  std::string RemoteName;
  std::string ParticipantId;
  uint16_t Port = 0;
  uint16_t Active = 0;
  uint32_t Latency = 0; // LatencyToPipe
  ORVANET_PIPE_FIELDS(Session, ParticipantName, Address, RemoteName, ParticipantId, Port, Active,
                      Latency)
};

struct ParticipantRemoved {
  ORVANET_PIPE_MESSAGE(ParticipantRemoved, 119)
  std::string Session;
  std::string ParticipantId;
  ORVANET_PIPE_FIELDS(Session, ParticipantId)
};

struct ParticipantActive {
  ORVANET_PIPE_MESSAGE(ParticipantActive, 120)
  std::string Session;
  std::string ParticipantId;
  uint16_t Active = 0;
  ORVANET_PIPE_FIELDS(Session, ParticipantId, Active)
};

struct ParticipantLatency {
  ORVANET_PIPE_MESSAGE(ParticipantLatency, 121)
  std::string Session;
  std::string ParticipantId;
  uint32_t Latency = 0; // LatencyToPipe
  ORVANET_PIPE_FIELDS(Session, ParticipantId, Latency)
};

struct DiagLevel {
  ORVANET_PIPE_MESSAGE(DiagLevel, 122)
  uint16_t Level = 0;
  ORVANET_PIPE_FIELDS(Level)
};

struct ResolveExternal {
  ORVANET_PIPE_MESSAGE(ResolveExternal, 123)
  uint16_t Enabled = 0;
  std::string URL;
  std::string Pattern;
  uint16_t Interval = 0;
  ORVANET_PIPE_FIELDS(Enabled, URL, Pattern, Interval)
};

struct VMCreationMode {
  ORVANET_PIPE_MESSAGE(VMCreationMode, 124)
  uint16_t Mode = 0;
  ORVANET_PIPE_FIELDS(Mode)
};

struct ParticipantLostPackets {
  ORVANET_PIPE_MESSAGE(ParticipantLostPackets, 125)
  std::string Session;
  std::string ParticipantId;
  uint32_t LostPackets = 0; // LostPacketsToPipe
  ORVANET_PIPE_FIELDS(Session, ParticipantId, LostPackets)
};

struct VMBitrate {
  ORVANET_PIPE_MESSAGE(VMBitrate, 126)
  uint32_t Bitrate = 0;
  ORVANET_PIPE_FIELDS(Bitrate)
};

struct VMVersion {
  ORVANET_PIPE_MESSAGE(VMVersion, 127)
  std::string Version;
  ORVANET_PIPE_FIELDS(Version)
};

struct DiagFile {
  ORVANET_PIPE_MESSAGE(DiagFile, 128)
  std::string FileName;
  ORVANET_PIPE_FIELDS(FileName)
};

struct VMDLLPath {
  ORVANET_PIPE_MESSAGE(VMDLLPath, 129)
  std::string Path;
  ORVANET_PIPE_FIELDS(Path)
};

struct VMSysexSize {
  ORVANET_PIPE_MESSAGE(VMSysexSize, 130)
  uint32_t Size = 0;
  ORVANET_PIPE_FIELDS(Size)
};

struct Language {
  ORVANET_PIPE_MESSAGE(Language, 131)
  uint16_t Value = 0; // 0 automatic, 1 German, 2 English
  ORVANET_PIPE_FIELDS(Value)
};

struct BugReport {
  ORVANET_PIPE_MESSAGE(BugReport, 132)
  tPipeData Report; // the whole crash-report file
  ORVANET_PIPE_FIELDS(Report)
};

struct RemoveOnRemoteDisconnect {
  ORVANET_PIPE_MESSAGE(RemoveOnRemoteDisconnect, 133)
  uint16_t Flag = 0;
  ORVANET_PIPE_FIELDS(Flag)
};

struct DNSSDVersion {
  ORVANET_PIPE_MESSAGE(DNSSDVersion, 134)
  std::string Version;
  ORVANET_PIPE_FIELDS(Version)
};

struct NetworkInterfaces {
  ORVANET_PIPE_MESSAGE(NetworkInterfaces, 135)
  std::vector<tPipeInterface> Interfaces; // index 0 left out by the sender
  ORVANET_PIPE_FIELDS(Interfaces)
};

using tNotifications =
    std::tuple<DirectoryEntryAdded, DirectoryEntryRemoved, SessionInfo, SessionRemoved, MidiInPorts,
               MidiOutPorts, AddressAdded, AddressRemoved, NetworkPolicy, UserMessage,
               SessionEnabledChanged, SessionPortChanged, SessionRenamed, SessionDNSSDNameChanged,
               SessionMIDIInChanged, SessionMIDIOutChanged, ParticipantInfo, ParticipantRemoved,
               ParticipantActive, ParticipantLatency, DiagLevel, ResolveExternal, VMCreationMode,
               ParticipantLostPackets, VMBitrate, VMVersion, DiagFile, VMDLLPath, VMSysexSize,
               Language, BugReport, RemoveOnRemoteDisconnect, DNSSDVersion, NetworkInterfaces>;

} // namespace ctl

// ---- result status
//
// A call's result may end with a DWord status: the result code of what the
// service did with the call (0 done, positive done with an adjustment,
// negative not done). It follows the result's own fields, so a client that
// does not know it leaves it unread. A call without result fields is answered
// with the marker and the status; a call with result fields (SessionAdd) that
// was not done is answered with an empty result, as a service without the
// status answers it.

// True when the result of call `commandId` has fields of its own.
bool CallResultHasFields(uint32_t commandId);
// Adds the status to the result a handler wrote into `res` (see above).
void AppendCallStatus(uint32_t commandId, tPipeStream& res, int32_t status);
// The status after the result of call M, or nothing: an empty result, or a
// service that sends none.
template <typename M> std::optional<int32_t> DecodeCallStatus(tPipeStream& res) {
  typename M::Result result;
  uint32_t status = 0;
  res.Rewind();
  if (!Decode(res, result) || !res.ReadDWord(status)) return std::nullopt;
  return static_cast<int32_t>(status);
}

enum class tPipeDecode {
  Handled,   // decoded and handed to the handler
  UnknownId, // no message of that kind has this command id
  Malformed, // no marker, or a field missing or malformed
};

namespace detail {
template <typename M, typename H> bool DecodeAndHandle(tPipeStream& s, H& handler, tPipeDecode& r) {
  M message;
  r = Decode(s, message) ? tPipeDecode::Handled : tPipeDecode::Malformed;
  if (r == tPipeDecode::Handled) handler(message);
  return true;
}
template <typename... M, typename H>
tPipeDecode VisitIn(std::tuple<M...>*, uint32_t id, tPipeStream& s, H& handler) {
  tPipeDecode result = tPipeDecode::UnknownId;
  (void)((M::CommandId == id && DecodeAndHandle<M>(s, handler, result)) || ...);
  return result;
}
template <typename... M> const char* NameIn(std::tuple<M...>*, uint32_t id) {
  const char* name = nullptr;
  (void)((M::CommandId == id ? (name = M::MessageName, true) : false) || ...);
  return name;
}
} // namespace detail

// Builds a visitor from lambdas: VisitCall(id, params, tOverloaded{
//   [&](const ctl::SessionAdd& c) {...}, [&](const auto&) {}});
template <typename... F> struct tOverloaded : F... { using F::operator()...; };
template <typename... F> tOverloaded(F...) -> tOverloaded<F...>;

// Decodes the call `commandId` from `params` (from its start) and hands the
// typed message to `handler`, which must accept every call struct (an
// overload set or a generic lambda).
template <typename H> tPipeDecode VisitCall(uint32_t commandId, tPipeStream& params, H&& handler) {
  params.Rewind();
  return detail::VisitIn(static_cast<ctl::tCalls*>(nullptr), commandId, params, handler);
}

// The same for a notification.
template <typename H>
tPipeDecode VisitNotification(uint32_t commandId, tPipeStream& params, H&& handler) {
  params.Rewind();
  return detail::VisitIn(static_cast<ctl::tNotifications*>(nullptr), commandId, params, handler);
}

// The name of a call or notification id, or null.
const char* ControlMessageName(uint32_t commandId);

} // namespace orvanet
