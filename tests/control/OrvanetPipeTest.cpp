/*
 * Checks the control protocol's message encoding end to end. Every call and notification type is
 * filled with distinct values, encoded, decoded through VisitCall or VisitNotification, and
 * compared field by field; then every shorter prefix of its bytes must decode as Malformed without
 * reaching the handler. Further tests pin the byte layouts, the command id table, the trailing
 * call status, the refusal of foreign streams, saturating conversions, the pipe name taken from
 * the environment, and the mapping between peers and directory entries.
 */
#include "control/OrvanetPipe.h"

#include "HexBytes.h"
#include "control/RtpSimplePeer.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <type_traits>

using namespace orvanet;

namespace {
using test::Hex;

// Fills every field with a value of its own, so that a swapped or lost field shows.
struct tFiller {
  // One counter runs across all fields of a message, so no two fields get the same value and a
  // swapped pair is caught.
  int n = 1;
  void operator()(uint16_t& v) { v = static_cast<uint16_t>(0x100 + n++); }
  void operator()(uint32_t& v) { v = 0xABCD0000u + n++; }
  // Non-ASCII text exercises the conversion to UTF-16 and back.
  void operator()(std::string& v) { v = "f" + std::to_string(n++) + " Größe €"; }
  // The data holds a NUL and 0xFF, so blocks cannot pass as text.
  void operator()(tPipeData& v) { v.Bytes = std::string("\x00\x01\xFF", 3) + std::to_string(n++); }
  void operator()(tPipeInterface& v) {
    (*this)(v.Index);
    (*this)(v.Description);
  }
  template <typename T> void operator()(std::vector<T>& list) {
    // Two items per list check both the count and the order of items.
    list.resize(2);
    for (auto& item : list) (*this)(item);
  }
};

template <typename M> M Sample() {
  M message;
  tFiller fill;
  // The fold calls fill on each field from left to right. It writes through the tuple elements, so
  // Fields() must yield references into message.
  std::apply([&](auto&... field) { (fill(field), ...); }, message.Fields());
  return message;
}

template <typename M, typename Visit> void CheckRoundTrip(Visit visit) {
  SCOPED_TRACE(M::MessageName);
  M sent = Sample<M>();
  tPipeStream stream = Encode(sent);
  ASSERT_GE(stream.Size(), 4u);
  // Every encoded message must start with the four bytes 68 12 00 00.
  EXPECT_EQ(std::vector<uint8_t>(stream.Bytes().begin(), stream.Bytes().begin() + 4),
            Hex("68 12 00 00"));
  int handled = 0;
  // The handler is generic, so a decode into the wrong message type is reported by name instead of
  // failing to compile.
  auto result = visit(M::CommandId, stream, [&](const auto& received) {
    using R = std::decay_t<decltype(received)>;
    if constexpr (std::is_same_v<R, M>) {
      EXPECT_TRUE(received.Fields() == sent.Fields());
      ++handled;
    } else {
      ADD_FAILURE() << "decoded as " << R::MessageName;
    }
  });
  EXPECT_EQ(result, tPipeDecode::Handled);
  EXPECT_EQ(handled, 1);
  // A correct decode consumes every byte.
  EXPECT_EQ(stream.Remaining(), 0u);

  // Every prefix of the stream is refused, and never handed on.
  for (size_t cut = 0; cut < stream.Size(); ++cut) {
    if constexpr (std::tuple_size_v<decltype(sent.Fields())> == 0)
      if (cut >= 4) break;
    // Each prefix is a separate stream over the same bytes, and the handler fails the test if it
    // is ever called.
    tPipeStream shortened(std::span(stream.Bytes().data(), cut));
    EXPECT_EQ(visit(M::CommandId, shortened, [](const auto&) { ADD_FAILURE(); }),
              tPipeDecode::Malformed)
        << "cut at " << cut;
  }
}

// The tuple pointer only carries the list of message types for deduction and is never
// dereferenced. The fold runs CheckRoundTrip once per type, in order.
template <typename... M, typename Visit> void CheckAll(std::tuple<M...>*, Visit visit) {
  (CheckRoundTrip<M>(visit), ...);
}
} // namespace

TEST(ControlProtocol, EveryCallRoundTrips) {
  // Lambdas wrap the visitors because a function template cannot be passed as a value; the generic
  // handler is forwarded unchanged.
  CheckAll(static_cast<ctl::tCalls*>(nullptr),
           [](uint32_t id, tPipeStream& s, auto&& h) { return VisitCall(id, s, h); });
}

TEST(ControlProtocol, EveryNotificationRoundTrips) {
  CheckAll(static_cast<ctl::tNotifications*>(nullptr),
           [](uint32_t id, tPipeStream& s, auto&& h) { return VisitNotification(id, s, h); });
}

TEST(ControlProtocol, ResultsRoundTrip) {
  tPipeStream s = Encode(ctl::SessionAddResult{"Session 2"});
  ctl::SessionAddResult added;
  ASSERT_TRUE(Decode(s, added));
  EXPECT_EQ(added.Name, "Session 2");
  // Assigning a new encoding replaces the stream. The 32-bit field follows the marker in
  // little-endian order.
  s = Encode(ctl::GetMDNSTypeResult{1});
  EXPECT_EQ(s.Bytes(), Hex("68 12 00 00  01 00 00 00"));
}

TEST(ControlProtocol, CommandIds) {
  const std::map<uint32_t, std::string> ids = {
      {0, "GetMDNSType"},
      {3, "SessionAdd"},
      {4, "SessionRemove"},
      {5, "ManualPeerSet"},
      {6, "ManualPeerRemove"},
      {8, "SessionPeerConnect"},
      {9, "SessionPeerDisconnect"},
      {10, "SessionMIDIInSet"},
      {11, "SessionMIDIOutSet"},
      {12, "SessionPortSet"},
      {13, "NetworkPolicySet"},
      {14, "SessionEnable"},
      {15, "SessionNameSet"},
      {16, "SessionDNSSDNameSet"},
      {17, "DiagLevelSet"},
      {18, "ResolveExternalSet"},
      {19, "VMCreationModeSet"},
      {20, "VMBitrateSet"},
      {21, "DiagFileSet"},
      {22, "VMSysexSizeSet"},
      {23, "LanguageSet"},
      {24, "RemoveOnRemoteDisconnectSet"},
      {100, "DirectoryEntryAdded"},
      {101, "DirectoryEntryRemoved"},
      {104, "SessionInfo"},
      {105, "SessionRemoved"},
      {106, "MidiInPorts"},
      {107, "MidiOutPorts"},
      {108, "AddressAdded"},
      {109, "AddressRemoved"},
      {110, "NetworkPolicy"},
      {111, "UserMessage"},
      {112, "SessionEnabledChanged"},
      {113, "SessionPortChanged"},
      {114, "SessionRenamed"},
      {115, "SessionDNSSDNameChanged"},
      {116, "SessionMIDIInChanged"},
      {117, "SessionMIDIOutChanged"},
      {118, "ParticipantInfo"},
      {119, "ParticipantRemoved"},
      {120, "ParticipantActive"},
      {121, "ParticipantLatency"},
      {122, "DiagLevel"},
      {123, "ResolveExternal"},
      {124, "VMCreationMode"},
      {125, "ParticipantLostPackets"},
      {126, "VMBitrate"},
      {127, "VMVersion"},
      {128, "DiagFile"},
      {129, "VMDLLPath"},
      {130, "VMSysexSize"},
      {131, "Language"},
      {132, "BugReport"},
      {133, "RemoveOnRemoteDisconnect"},
      {134, "DNSSDVersion"},
      {135, "NetworkInterfaces"},
  };
  // All ids from 0 to 199 are probed, so gaps such as 1, 2, 7, 102 and 103 must return nullptr.
  for (uint32_t id = 0; id < 200; ++id) {
    const char* name = ControlMessageName(id);
    auto it = ids.find(id);
    if (it == ids.end())
      EXPECT_EQ(name, nullptr) << id;
    else
      EXPECT_STREQ(name, it->second.c_str()) << id;
  }
}

// Byte-exact layouts of the messages with the most fields.
TEST(ControlProtocol, WireLayouts) {
  // A string is a 16-bit byte count followed by UTF-16LE units, so {1} is 06 00 and three units.
  // 5004 is 0x138C, written 8C 13, and the list is a 32-bit count followed by its strings.
  ctl::DirectoryEntryAdded entry{"{1}", "B", "h", 5004, 1, 3, {"a"}};
  EXPECT_EQ(Encode(entry).Bytes(), Hex("68 12 00 00  06 00 7B 00 31 00 7D 00  02 00 42 00"
                                       "  02 00 68 00  8C 13  01 00  03 00 00 00"
                                       "  01 00 00 00  02 00 61 00"));
  ctl::ParticipantInfo info{"S", "P", "A", "R", "I", 5006, 1, 0xFFFFFFFF};
  EXPECT_EQ(Encode(info).Bytes(),
            Hex("68 12 00 00  02 00 53 00  02 00 50 00  02 00 41 00  02 00 52 00  02 00 49 00"
                "  8E 13  01 00  FF FF FF FF"));
  // Here the first field is 16-bit, 01 00, and 60 is written 3C 00.
  ctl::ResolveExternalSet resolve{1, "u", "p", 60};
  EXPECT_EQ(Encode(resolve).Bytes(), Hex("68 12 00 00  01 00  02 00 75 00  02 00 70 00  3C 00"));
  // An interface is a 32-bit index followed by its description; eth0 is 08 00 and four units.
  ctl::NetworkInterfaces interfaces{{{2, "eth0"}}};
  EXPECT_EQ(Encode(interfaces).Bytes(),
            Hex("68 12 00 00  01 00 00 00  02 00 00 00  08 00 65 00 74 00 68 00 30 00"));
  ctl::BugReport report{{"ab"}};
  // Data is a 32-bit length followed by raw bytes, with no UTF-16 conversion.
  EXPECT_EQ(Encode(report).Bytes(), Hex("68 12 00 00  02 00 00 00  61 62"));
  EXPECT_EQ(Encode(ctl::GetMDNSType{}).Bytes(), Hex("68 12 00 00"));
}

// The result status trails the result's fields: a client without it decodes
// the result as before, a client with it reads the status, and a result
// without a status (an older service) reads as none.
TEST(ControlProtocol, ResultStatusTrailsTheResult) {
  // The status is appended as 32 bits little-endian. When the handler wrote nothing, the marker is
  // put in front, except in the failed SessionAdd case, which stays empty.
  struct Case {
    uint32_t id;
    std::string handlerWrote; // the result the handler made, before the status
    int32_t status;
    std::string wire;
  } cases[] = {
      {4, "", 0, "68 12 00 00  00 00 00 00"},                   // done
      {9, "", int32_t(0x80000003), "68 12 00 00  03 00 00 80"}, // not done
      {3, "68 12 00 00  02 00 41 00", 5, "68 12 00 00  02 00 41 00  05 00 00 00"},
      {3, "", int32_t(0x80000002), ""}, // not added: empty
      {0, "68 12 00 00  01 00 00 00", 0, "68 12 00 00  01 00 00 00  00 00 00 00"},
  };
  for (const auto& c : cases) {
    tPipeStream res(Hex(c.handlerWrote));
    AppendCallStatus(c.id, res, c.status);
    EXPECT_EQ(res.Bytes(), Hex(c.wire)) << c.id;
  }

  // SessionAdd: the old decoder still finds the name; the new one the status too.
  tPipeStream added(Hex("68 12 00 00  02 00 41 00  05 00 00 00"));
  // The result decoder stops after the name and ignores the trailing status, while
  // DecodeCallStatus finds the 5 behind it.
  ctl::SessionAddResult name;
  ASSERT_TRUE(Decode(added, name));
  EXPECT_EQ(name.Name, "A");
  EXPECT_EQ(DecodeCallStatus<ctl::SessionAdd>(added), std::optional<int32_t>(5));
  tPipeStream failed(Hex("68 12 00 00  03 00 00 80"));
  EXPECT_EQ(DecodeCallStatus<ctl::SessionPeerDisconnect>(failed),
            std::optional<int32_t>(int32_t(0x80000003)));
  // Results of a service without the status: empty, or only the fields.
  for (const char* old : {"", "68 12 00 00  02 00 41 00"}) {
    // Neither an empty result nor one holding only the fields carries a status.
    tPipeStream res(Hex(old));
    EXPECT_EQ(DecodeCallStatus<ctl::SessionAdd>(res), std::nullopt) << old;
  }
  tPipeStream empty;
  EXPECT_EQ(DecodeCallStatus<ctl::SessionRemove>(empty), std::nullopt);
}

TEST(ControlProtocol, ForeignStreamsAreRefused) {
  // Strings need an even byte count; 0x40 claims 64 bytes where only 2 remain; and 0x7FFFFFFF list
  // items cannot fit. Ids 7 and 25 are outside the command table.
  struct Case {
    uint32_t id;
    std::string wire;
    tPipeDecode expected;
  } cases[] = {
      {4, "69 12 00 00  00 00", tPipeDecode::Malformed},                // wrong marker
      {4, "", tPipeDecode::Malformed},                                  // empty stream
      {4, "68 12 00 00  03 00 41 00 42", tPipeDecode::Malformed},       // odd string count
      {4, "68 12 00 00  40 00 41 00", tPipeDecode::Malformed},          // oversized string count
      {106, "68 12 00 00  FF FF FF 7F  00 00", tPipeDecode::Malformed}, // absurd list count
      {7, "68 12 00 00", tPipeDecode::UnknownId},                       // unused call id
      {25, "68 12 00 00", tPipeDecode::UnknownId},
  };
  for (const auto& c : cases) {
    tPipeStream s(Hex(c.wire));
    // Both lambdas are captureless, so the conditional converts them to one function pointer type;
    // adding a capture to either would stop this from compiling.
    auto visit =
        c.id < 100
            ? [](uint32_t id,
                 tPipeStream& st) { return VisitCall(id, st, [](const auto&) { ADD_FAILURE(); }); }
            : [](uint32_t id, tPipeStream& st) {
                return VisitNotification(id, st, [](const auto&) { ADD_FAILURE(); });
              };
    EXPECT_EQ(visit(c.id, s), c.expected) << c.id << ": " << c.wire;
  }
  // Notification ids are not calls and the other way round.
  tPipeStream s = Encode(ctl::DiagLevel{3});
  // DiagLevel is a notification, so VisitCall does not recognise its id.
  EXPECT_EQ(VisitCall(ctl::DiagLevel::CommandId, s, [](const auto&) {}), tPipeDecode::UnknownId);
}

TEST(ControlProtocol, LatencyAndLostPacketConversions) {
  struct Case {
    int64_t ticks;
    uint32_t pipe;
  } latencies[] = {
      {-1, 0xFFFFFFFF},          {-20, 0xFFFFFFFF},         {0, 0}, {9, 0}, {12345, 1234},
      {42949672950, 0xFFFFFFFF}, {42949672949, 0xFFFFFFFE},
  };
  // The cases fit a division by 10 with saturation: 12345 gives 1234 and 9 gives 0. 42949672949
  // gives 0xFFFFFFFE, one more gives 0xFFFFFFFF, and negative ticks give 0xFFFFFFFF.
  for (const auto& c : latencies) EXPECT_EQ(LatencyToPipe(c.ticks), c.pipe) << c.ticks;
  EXPECT_EQ(LostPacketsToPipe(0), 0u);
  EXPECT_EQ(LostPacketsToPipe(0xFFFFFFFEull), 0xFFFFFFFEu);
  // Lost packet counts pass through up to 32 bits and clamp at 0xFFFFFFFF above that.
  EXPECT_EQ(LostPacketsToPipe(0x100000000ull), 0xFFFFFFFFu);
}

TEST(ControlProtocol, PipeNameFromTheEnvironment) {
  ::unsetenv("ORVANET_PIPE");
  // Without the variable, the built-in default name is used.
  EXPECT_EQ(ControlPipeName(), "Orvanet2");
  ::setenv("ORVANET_PIPE", "OrvanetTest7", 1);
  EXPECT_EQ(ControlPipeName(), "OrvanetTest7");
  ::setenv("ORVANET_PIPE", "bad\\name", 1);
  // A backslash makes the name invalid, so it falls back to the default.
  EXPECT_EQ(ControlPipeName(), "Orvanet2");
  ::unsetenv("ORVANET_PIPE");
}

TEST(ControlProtocol, DirectoryEntryCarriesThePeer) {
  TrtpSimplePeer peer;
  peer.Hostname = "studio.local";
  peer.Port = 5004;
  peer.iface = 2;
  peer.isManual = true;
  peer.Friendlyname = "Studio";
  peer.Addresses = {"192.168.1.4", "fe80::1"};
  peer.Hint = "not sent";
  peer.id = "{00000000-0000-0000-0000-000000000001}";
  tPipeStream s = Encode(DirectoryEntryFromPeer(peer));
  ctl::DirectoryEntryAdded entry;
  ASSERT_TRUE(Decode(s, entry));
  TrtpSimplePeer back = PeerFromDirectoryEntry(entry);
  // The directory entry does not carry Hint, so it is cleared before the rest of the peer is
  // compared.
  peer.Hint.clear();
  EXPECT_EQ(back, peer);
}

TEST(ControlProtocol, FieldNamesInWireOrder) {
  EXPECT_EQ(FieldNames<ctl::ParticipantInfo>(),
            (std::vector<std::string>{"Session", "ParticipantName", "Address", "RemoteName",
                                      "ParticipantId", "Port", "Active", "Latency"}));
  EXPECT_TRUE(FieldNames<ctl::GetMDNSType>().empty());
}

TEST(ControlProtocol, OverloadedVisitorPicksTheMessage) {
  tPipeStream s = Encode(ctl::SessionPortSet{"S", 5004});
  std::string seen;
  // tOverloaded prefers the exact SessionPortSet overload to the generic one.
  auto result = VisitCall(ctl::SessionPortSet::CommandId, s,
                          tOverloaded{[&](const ctl::SessionPortSet& c) {
                                        seen = c.Session + ":" + std::to_string(c.Port);
                                      },
                                      [&](const auto&) { seen = "other"; }});
  EXPECT_EQ(result, tPipeDecode::Handled);
  EXPECT_EQ(seen, "S:5004");
}
