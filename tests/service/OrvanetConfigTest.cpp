/*
 * Exercises TOrvanetConfig over an in-memory store under one fixed base key. It checks defaults,
 * clamping on read, writers whose values readers return, the older and current stored forms of
 * manual peers, and sessions with their remembered participants. Each test writes either through
 * the config or straight into the store, then reads back through the config. It checks the values,
 * the store contents, or the diagnostic lines the config emits, which the fixture collects in
 * order. The last test hands a stored session to RestoreSessions and checks, in order, the calls
 * it makes on a recording controller and the lines it prints.
 */
#include "service/OrvanetConfig.h"

#include "service/Guid.h"
#include "service/SessionRestore.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace orvanet;

namespace {

// Every key the tests check sits under this path, which is also the base the fixture's config is
// given.
const tKeyPath kBase = OrvanetKeyPath("Kervalis", "Orvanet");

// Returns a copy of kBase with parts appended, so Sub({"Sessions", "Bare"}) is kBase followed by
// "Sessions" and "Bare"; kBase itself is left unchanged.
tKeyPath Sub(std::initializer_list<std::string> parts) {
  tKeyPath p = kBase;
  p.insert(p.end(), parts.begin(), parts.end());
  return p;
}

// Each test gets a fresh store, diagnostic list and config. store and diag are declared before
// config because members are initialized in declaration order, and config is handed the store and
// a callback that appends to diag.
struct Fixture : ::testing::Test {
  TMemoryConfigStore store;
  std::vector<std::pair<DiagLevel, std::string>> diag;
  // The callback keeps the level with each line, so tests can check for DIAG_ERROR as well as
  // compare text.
  TOrvanetConfig config{store, kBase,
                        [this](DiagLevel l, const std::string& s) { diag.emplace_back(l, s); }};
  // Drops the levels and keeps the diagnostic text in arrival order, for comparing exact lines.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& d : diag) out.push_back(d.second);
    return out;
  }
};

using OrvanetConfig = Fixture;

} // namespace

// With nothing stored, ReadSettings returns a default-constructed tOrvanetSettings and creates the
// base key as a side effect. The field checks pin the defaults themselves, so a changed default
// fails here rather than only being compared with itself.
TEST_F(OrvanetConfig, EmptyStoreGivesDefaultsAndCreatesTheKey) {
  tOrvanetSettings s = config.ReadSettings();
  EXPECT_EQ(s, tOrvanetSettings());
  EXPECT_EQ(s.fVMBitrate, 31250u);
  EXPECT_EQ(s.fNetworkConfig, 2u);
  EXPECT_EQ(s.fMaxFutureTime, 6000000);
  EXPECT_EQ(s.fInterval, 300);
  // rfind from position 0 can only match at the start, so this checks that the default URL begins
  // with the http scheme.
  EXPECT_EQ(s.fURL.rfind("http://", 0), 0u);
  EXPECT_TRUE(store.KeyExists(kBase));
  EXPECT_TRUE(config.ReadManualPeers().empty());
  EXPECT_TRUE(config.ReadSessions().empty());
}

// Each case writes one raw DWORD and reads the settings straight after. The store keeps earlier
// writes, so a later case for the same name overwrites the earlier one. The expected values give
// the ranges: RTPDiscardMax 10 to 32767, MaxFutureTime 100000 to 36000000, VMSysexSize 8 to 512,
// and Language, NetworkConfig and VMCreationMode at most 2. An all-ones word lands on the lower
// bound for MaxFutureTime, VMSysexSize and Language, not on the upper one.
TEST_F(OrvanetConfig, StoredValuesAreClampedOnRead) {
  const struct {
    const char* name;
    uint32_t stored;
    int64_t expected;
    // Captureless lambdas convert to this pointer, letting one table cover fields of different
    // types through a common int64_t result.
    int64_t (*field)(const tOrvanetSettings&);
  } cases[] = {
      {"RTPDiscardMax", 0xFFFFFFFF, 32767, [](auto& s) -> int64_t { return s.fRTPDiscardMax; }},
      {"RTPDiscardMax", 5, 10, [](auto& s) -> int64_t { return s.fRTPDiscardMax; }},
      {"RTPDiscardMax", 500, 500, [](auto& s) -> int64_t { return s.fRTPDiscardMax; }},
      {"MaxFutureTime", 0xFFFFFFFF, 100000, [](auto& s) -> int64_t { return s.fMaxFutureTime; }},
      {"MaxFutureTime", 50000000, 36000000, [](auto& s) -> int64_t { return s.fMaxFutureTime; }},
      {"VMSysexSize", 1000, 512, [](auto& s) -> int64_t { return s.fVMSysexSize; }},
      {"VMSysexSize", 3, 8, [](auto& s) -> int64_t { return s.fVMSysexSize; }},
      {"VMSysexSize", 0xFFFFFFFF, 8, [](auto& s) -> int64_t { return s.fVMSysexSize; }},
      {"Language", 7, 2, [](auto& s) -> int64_t { return s.fLanguage; }},
      {"Language", 0xFFFFFFFF, 0, [](auto& s) -> int64_t { return s.fLanguage; }},
      {"NetworkConfig", 3, 2, [](auto& s) -> int64_t { return s.fNetworkConfig; }},
      {"NetworkConfig", 1, 1, [](auto& s) -> int64_t { return s.fNetworkConfig; }},
      {"VMCreationMode", 9, 2, [](auto& s) -> int64_t { return s.fVMMode; }},
      {"VMBitrate", 0x80000000, 31250, [](auto& s) -> int64_t { return s.fVMBitrate; }},
      {"VMBitrate", 1000000, 1000000, [](auto& s) -> int64_t { return s.fVMBitrate; }},
      {"ResolveInterval", 0x10005, 5, [](auto& s) -> int64_t { return s.fInterval; }},
      {"RemovePeerOnRemoteDisconnect", 2, 1,
       [](auto& s) -> int64_t { return s.fRemovePeerOnRemoteDisconnect; }},
  };
  // Cases outside plain ranges: VMBitrate 0x80000000 reads as the default 31250 while 1000000 is
  // kept. ResolveInterval 0x10005 reads as 5, its low 16 bits. RemovePeerOnRemoteDisconnect 2
  // reads as 1.
  for (const auto& c : cases) {
    store.WriteDWord(kBase, c.name, c.stored);
    // The streamed name and stored value label whichever case fails.
    EXPECT_EQ(c.field(config.ReadSettings()), c.expected) << c.name << " = " << c.stored;
  }
}

// Each setting writer is followed by one ReadSettings that must return every value as written. The
// values are chosen inside the clamp ranges, so none is altered on read.
TEST_F(OrvanetConfig, WritersStoreWhatReadersReadBack) {
  config.WriteDiagnostics(5, "/var/log/orvanet.log");
  config.WriteVMCreationMode(1);
  config.WriteVMBitrate(62500);
  config.WriteVMSysexSize(128);
  config.WriteLanguage(1);
  // WriteNetworkConfig is the one writer here that reports whether it stored the value.
  EXPECT_TRUE(config.WriteNetworkConfig(1));
  config.WriteRemovePeerOnRemoteDisconnect(true);
  config.WriteResolveExternal(true, "http://example.invalid/ip", "(\\d+)", 90);
  tOrvanetSettings s = config.ReadSettings();
  EXPECT_EQ(s.fDiagnostics, 5u);
  EXPECT_EQ(s.fDiagfilename, "/var/log/orvanet.log");
  EXPECT_EQ(s.fVMMode, 1u);
  EXPECT_EQ(s.fVMBitrate, 62500u);
  EXPECT_EQ(s.fVMSysexSize, 128u);
  EXPECT_EQ(s.fLanguage, 1u);
  EXPECT_EQ(s.fNetworkConfig, 1u);
  EXPECT_TRUE(s.fRemovePeerOnRemoteDisconnect);
  EXPECT_TRUE(s.fResolveExternal);
  EXPECT_EQ(s.fURL, "http://example.invalid/ip");
  EXPECT_EQ(s.fRegExpression, "(\\d+)");
  EXPECT_EQ(s.fInterval, 90);
}

// Values above 2 are refused with false and leave the stored word as it was. The first write is an
// ASSERT because the final check relies on 1 being stored.
TEST_F(OrvanetConfig, NetworkPolicyAboveTwoIsNeverStored) {
  ASSERT_TRUE(config.WriteNetworkConfig(1));
  EXPECT_FALSE(config.WriteNetworkConfig(3));
  EXPECT_FALSE(config.WriteNetworkConfig(0xFFFF));
  EXPECT_EQ(store.ReadDWord(kBase, "NetworkConfig"), 1u);
}

// Setting writers catch a failed save and report it as a DIAG_ERROR diagnostic. Session and
// manual-peer writers and DeleteSessionKey let TConfigStoreError reach the caller.
TEST_F(OrvanetConfig, SettingWritersReportAFailedStoreInsteadOfThrowing) {
  // Session "S" is created while saves still succeed, so the later write and delete act on an
  // existing key.
  config.WriteSession("S", {});
  store.SetFailSaves(true);
  EXPECT_NO_THROW(config.WriteVMBitrate(1));
  ASSERT_FALSE(diag.empty());
  EXPECT_EQ(diag.back().first, DIAG_ERROR);
  EXPECT_THROW(config.WriteSession("S", {"S", 5004, true, "", ""}), TConfigStoreError);
  EXPECT_THROW(config.WriteManualPeers({}), TConfigStoreError);
  EXPECT_THROW(config.DeleteSessionKey("S"), TConfigStoreError);
}

// In the older form, each value under ManualPeers is named host:port and holds the display name.
// Names without a colon, with a non-numeric port or with port 0 are dropped. The port is taken
// after the last colon, so an IPv6 host keeps its inner colons. Each kept entry gets its own newly
// made GUID id.
TEST_F(OrvanetConfig, ManualPeersInTheOlderFormGetFreshIds) {
  tKeyPath mp = Sub({"ManualPeers"});
  store.WriteString(mp, "studio:5004", "Studio");
  store.WriteString(mp, "nocolon", "Ignored");
  store.WriteString(mp, "host:notaport", "Dropped");
  store.WriteString(mp, "host:0", "Dropped");
  store.WriteString(mp, "fe80::1:5006", "V6");
  auto peers = config.ReadManualPeers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].name, "Studio");
  EXPECT_EQ(peers[0].host, "studio");
  EXPECT_EQ(peers[0].port, 5004);
  EXPECT_TRUE(IsGuidString(peers[0].id)) << peers[0].id;
  EXPECT_EQ(peers[1].host, "fe80::1");
  EXPECT_EQ(peers[1].port, 5006);
  EXPECT_NE(peers[0].id, peers[1].id);
  auto lines = Lines();
  // The count is of all five stored values, the three dropped ones included.
  EXPECT_EQ(lines.front(), "Manual Peers = 5");
  EXPECT_EQ(lines[1], "  Manual Peer(" + peers[0].id + ") = Studio (studio:5004)");

  // Writing replaces the older form by the current one, ids kept.
  config.WriteManualPeers(peers);
  // After the rewrite no values remain on ManualPeers itself; each peer is a subkey named by its
  // id, with the port stored as text.
  EXPECT_TRUE(store.ValueNames(mp).empty());
  EXPECT_EQ(store.ReadString(Sub({"ManualPeers", peers[0].id}), "port"), "5004");
  auto back = config.ReadManualPeers();
  // Both lists are sorted by id before comparing, since the test does not fix the order in which
  // rewritten peers are read.
  auto byId = [](const tManualPeer& a, const tManualPeer& b) { return a.id < b.id; };
  std::sort(back.begin(), back.end(), byId);
  std::sort(peers.begin(), peers.end(), byId);
  EXPECT_EQ(back, peers);
}

// In the current form each peer is a subkey named by its id with name, hostname and port values.
// {C} has no port and {D}'s port "5004x" isn't all digits, so both are skipped and only the two
// written peers come back.
TEST_F(OrvanetConfig, ManualPeersInTheCurrentFormSkipUnreadableEntries) {
  std::vector<tManualPeer> peers = {{"{A}", "Studio", "10.0.0.2", 5004},
                                    {"{B}", "Stage", "stage.local", 5010}};
  config.WriteManualPeers(peers);
  store.WriteString(Sub({"ManualPeers", "{C}"}), "name", "No port");
  store.WriteString(Sub({"ManualPeers", "{C}"}), "hostname", "h");
  store.WriteString(Sub({"ManualPeers", "{D}"}), "port", "5004x");
  // Drops the lines from the write, so the indices below count from the read.
  diag.clear();
  EXPECT_EQ(config.ReadManualPeers(), peers);
  auto lines = Lines();
  ASSERT_GE(lines.size(), 3u);
  // The count includes the two skipped subkeys; lines[0] is left unchecked.
  EXPECT_EQ(lines[1], "Manual Peers New = 4");
  EXPECT_EQ(lines[2], "  Manual Peer({A}) = Studio (10.0.0.2:5004)");
}

// Peers from both forms come back together, the older-form ones first.
TEST_F(OrvanetConfig, BothFormsOfManualPeersAreMerged) {
  config.WriteManualPeers({{"{A}", "Studio", "10.0.0.2", 5004}});
  store.WriteString(Sub({"ManualPeers"}), "old:5006", "Old");
  auto peers = config.ReadManualPeers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].name, "Old");
  EXPECT_EQ(peers[1].id, "{A}");
}

// A session subkey with no values reads as its key name, with the DNS-SD name set to that name and
// every other field at its tStoredSession default.
TEST_F(OrvanetConfig, SessionWithoutValuesReadsAsItsNameDisabled) {
  store.CreateKey(Sub({"Sessions", "Bare"}));
  auto sessions = config.ReadSessions();
  ASSERT_EQ(sessions.size(), 1u);
  tStoredSession expected;
  expected.name = expected.dnssdName = "Bare";
  EXPECT_EQ(sessions[0], expected);
}

// Session names become key names; "A\\B" in the source is A, one backslash, B, and it reads back
// intact. ReadSessions lists it before Studio, the reverse of write order.
TEST_F(OrvanetConfig, SessionsAndTheirPeersRoundTrip) {
  config.WriteSession("Studio", {"Studio DNS", 5004, true, "USB In", "USB Out"});
  config.WriteSession("A\\B", {"AB", 5006, false, "", ""});
  tNetworkInterfaceList ifs(2);
  ifs[0].adapterName = "lo";
  ifs[0].ifIndex = 1;
  ifs[1].adapterName = "eth0";
  ifs[1].ifIndex = 7;
  // In the participants written here, the bool is true for a manual one. ifIndex 7 matches eth0 in
  // ifs, while 0 and 99 match no interface.
  config.WriteSessionPeers("Studio",
                           {{"{M}", true, "Manual", 0},
                            {"{D1}", false, "Mac", 7},
                            {"{D2}", false, "Any", 0},
                            {"{D3}", false, "Gone", 99}},
                           ifs);
  // No key, no participants: nothing is written.
  config.WriteSessionPeers("Unknown", {{"{X}", true, "", 0}}, ifs);
  EXPECT_FALSE(store.KeyExists(Sub({"Sessions", "Unknown"})));
  // A manual participant is kept as an empty subkey. A DNS-SD one whose ifIndex matches no
  // interface keeps only its mdnsname.
  EXPECT_TRUE(store.ValueNames(Sub({"Sessions", "Studio", "Peers", "{M}"})).empty());
  EXPECT_EQ(store.ValueNames(Sub({"Sessions", "Studio", "Peers", "{D3}"})),
            std::vector<std::string>{"mdnsname"});

  auto sessions = config.ReadSessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].name, "A\\B");
  const tStoredSession& s = sessions[1];
  EXPECT_EQ(s.dnssdName, "Studio DNS");
  EXPECT_EQ(s.port, 5004u);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.midiIn, "USB In");
  EXPECT_EQ(s.midiOut, "USB Out");
  // Read back, the bool is true for DNS-SD participants and false for the manual one, and only
  // {D1} has an adapter name. The peers come in id order, not write order.
  std::vector<tStoredSessionPeer> peers = {{"{D1}", true, "Mac", "eth0"},
                                           {"{D2}", true, "Any", ""},
                                           {"{D3}", true, "Gone", ""},
                                           {"{M}", false, "", ""}};
  EXPECT_EQ(s.peers, peers);
}

// RenameSession takes the full settings under the new name, and the participant stored under the
// old key is found under the new one; DeleteSessionKey then leaves no sessions.
TEST_F(OrvanetConfig, RenameMovesTheRememberedParticipants) {
  config.WriteSession("Old", {"Old", 5004, true, "", ""});
  config.WriteSessionPeers("Old", {{"{M}", true, "", 0}}, {});
  config.RenameSession("Old", "New", {"New", 5004, true, "", ""});
  auto sessions = config.ReadSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].name, "New");
  ASSERT_EQ(sessions[0].peers.size(), 1u);
  EXPECT_EQ(sessions[0].peers[0].id, "{M}");
  config.DeleteSessionKey("New");
  EXPECT_TRUE(config.ReadSessions().empty());
}

namespace {

// Records each controller call as one text line, in call order, and always returns 0, so
// RestoreSessions sees every step succeed. SessionAdd takes the name by non-const reference; this
// fake leaves it unchanged, so later calls see "Studio".
struct FakeController : ISessionConfigTarget {
  std::vector<std::string> calls;
  TResult SessionAdd(std::string& name) override {
    calls.push_back("Add " + name);
    return 0;
  }
  TResult SessionDNSSDNameSet(const std::string& n, const std::string& d) override {
    calls.push_back("DNSSDName " + n + " " + d);
    return 0;
  }
  TResult SessionPortSet(const std::string& n, uint16_t p) override {
    calls.push_back("Port " + n + " " + std::to_string(p));
    return 0;
  }
  TResult SessionConfigEnabledSet(const std::string& n, bool e) override {
    calls.push_back("Enabled " + n + " " + std::to_string(e));
    return 0;
  }
  TResult SessionMIDIInSet(const std::string& n, const std::string& d) override {
    calls.push_back("In " + n + " " + d);
    return 0;
  }
  TResult SessionMIDIOutSet(const std::string& n, const std::string& d) override {
    calls.push_back("Out " + n + " " + d);
    return 0;
  }
  TResult SessionPeerConnectManual(const std::string& n, const std::string& peer,
                                   const std::string& host, uint16_t port,
                                   const std::string& id) override {
    calls.push_back("Manual " + n + " " + peer + " " + host + ":" + std::to_string(port) + " " +
                    id);
    return 0;
  }
  TResult SessionPeerConnect(const std::string& n, const std::string& d, uint32_t ifIndex,
                             const std::string& id) override {
    calls.push_back("DNSSD " + n + " " + d + " " + std::to_string(ifIndex) + " " + id);
    return 0;
  }
};

} // namespace

// The session's own settings come first, the empty midiOut included. D1's adapter eth0 maps to
// ifIndex 7, where the directory knows Mac, so it connects under the directory's id {DIR}. D2's
// adapter gone0 is not in ifs, so ifIndex 0 is used. The directory doesn't know Unseen, so D2
// connects under its stored id and goes to rememberInactive. {M} is found and connected by host
// and port; {M2} is not found and produces only a diagnostic line.
TEST_F(OrvanetConfig, RestoreRecreatesSessionsAndConnectsTheirParticipants) {
  tStoredSession s;
  s.name = "Studio";
  s.dnssdName = "Studio DNS";
  s.port = 5004;
  s.enabled = true;
  s.midiIn = "In";
  s.peers = {{"{D1}", true, "Mac", "eth0"},
             {"{D2}", true, "Unseen", "gone0"},
             {"{M}", false, "", ""},
             {"{M2}", false, "", ""}};
  tNetworkInterfaceList ifs(1);
  ifs[0].adapterName = "eth0";
  ifs[0].ifIndex = 7;
  std::vector<std::string> inactive;
  tSessionRestoreDirectory dir;
  // Knows only {M}, so {M2} is the unknown manual id.
  dir.findManual = [](const std::string& id) -> std::optional<tManualPeer> {
    if (id == "{M}") return tManualPeer{"{M}", "Synth", "10.0.0.9", 5004};
    return std::nullopt;
  };
  // Answers only for Mac on ifIndex 7 or 0.
  dir.findDNSSD = [](const std::string& name, uint32_t ifIndex) -> std::optional<std::string> {
    if (name == "Mac" && (ifIndex == 7 || ifIndex == 0)) return "{DIR}";
    return std::nullopt;
  };
  dir.rememberInactive = [&](const std::string& id, const std::string& name, uint32_t ifIndex) {
    inactive.push_back(id + " " + name + " " + std::to_string(ifIndex));
  };
  FakeController ctl;
  RestoreSessions({s}, ctl, dir, ifs,
                  [this](DiagLevel l, const std::string& t) { diag.emplace_back(l, t); });
  EXPECT_EQ(ctl.calls,
            (std::vector<std::string>{
                "Add Studio", "DNSSDName Studio Studio DNS", "Port Studio 5004", "Enabled Studio 1",
                "In Studio In", "Out Studio ", "DNSSD Studio Mac 7 {DIR}",
                "DNSSD Studio Unseen 0 {D2}", "Manual Studio Synth 10.0.0.9:5004 {M}"}));
  // Only the unresolved DNS-SD participant is remembered, with ifIndex 0.
  EXPECT_EQ(inactive, std::vector<std::string>{"{D2} Unseen 0"});
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Sessions = 1", "  Session(1) = Studio(Studio DNS:5004)", "    Peers = 4",
                         "      DNSSD Peer({DIR}/eth0) = Mac",
                         "      DNSSD Peer(not resolved yet) = Unseen/gone0",
                         "      Manual Peer({M}) = Synth", "      Manual Peer({M2}) not found!"}));
}
