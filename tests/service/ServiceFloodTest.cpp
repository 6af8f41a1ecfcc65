// A hostile host against orvanetsvc as a process, in a network namespace of
// the test's own: floods of invitations, an over-long name and RTP packets
// full of commands leave the service's participants, threads and file
// descriptors bounded, its control socket answering and its session serving.
// An application that floods a slow session with SysEx holds up neither the
// control socket nor the service's end.
#include "PrivateNetwork.h"
#include "ServiceProcess.h"
#include "TempDir.h"
#include "engine/SessionPacket.h"
#include "portavix/LoopbackApplication.h"

#include <arpa/inet.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace orvanet;

namespace {

constexpr uint16_t kPort = 5004; // free: the namespace is the test's own

size_t Entries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A UDP socket of a host on the link (an address of 127/8).
class Host {
public:
  Host(const char* address, uint16_t port = 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Host() {
    if (fd >= 0) ::close(fd);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  void Send(const tBytes& d, uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Waits up to `ms` for a reply with that command (session packets) or
  // count (CK).
  bool Reply(uint16_t command, int count = -1, int ms = 30000) const {
    uint8_t buf[2048];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n >= 4 && ReadInt16BE(tByteView(buf, size_t(n)), 2) == command &&
          (count < 0 || (n > 8 && buf[8] == count)))
        return true;
    }
  }
  // Waits up to 30 s for an RTP packet.
  bool Rtp() const {
    uint8_t buf[2048];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 12 && buf[0] == 0x80) return true;
    }
  }
  // Sends `d` until the reply comes, once a second for up to 30 s, as peers
  // do: a flood may have filled the service's receive buffer.
  bool Exchange(const tBytes& d, uint16_t port, uint16_t command, int count = -1) const {
    for (int attempt = 0; attempt < 30; ++attempt) {
      Send(d, port);
      if (Reply(command, count, 1000)) return true;
    }
    return false;
  }
  int fd = -1;
  bool ok = false;
};

// Waits until the session handled what came before on its control port.
bool ControlBarrier(uint32_t ssrc) {
  Host h("127.0.0.5");
  return h.Exchange(BuildSessionPacket(CMD_IN, 1, ssrc, "Barrier"), kPort, CMD_OK);
}

// The service's resident memory, threads and descriptors, for the record.
void PrintFigures(const std::string& proc, const char* when) {
  std::ifstream status(proc + "/status");
  std::string line, rss = "?";
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) rss = line.substr(6);
  std::printf("orvanetsvc %-14s rss%s, threads %zu, fds %zu\n", when, rss.c_str(),
              Entries(proc + "/task"), Entries(proc + "/fd"));
}

// True once `done` holds, polled for up to 30 s.
template <typename F> bool Settles(F done) {
  for (int i = 0; i < 3000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

} // namespace

TEST(ServiceFlood, HostileHostStaysBounded) {
  if (!EnterPrivateNetwork()) GTEST_SKIP() << "needs root for a private network namespace";
  TTempDir dir;
  TNotifySocket notify;
  TServiceProcess svc(ORVANETSVC_PATH, dir.File("state"), notify.Name(), dir.File("stderr"));
  ASSERT_EQ(notify.Next(), "READY=1\nSTATUS=running");
  ASSERT_EQ(svc.Ctl({"policy", "2"}), 0);
  ASSERT_EQ(svc.Ctl({"session", "add", "Studio"}), 0);
  ASSERT_EQ(svc.Ctl({"session", "port", "Studio", std::to_string(kPort)}), 0);
  // Without a virtual-port driver or DNS-SD here it warns, and runs.
  svc.Ctl({"session", "enable", "Studio", "on"});
  ASSERT_TRUE(ControlBarrier(0xBA000001));
  const std::string proc = "/proc/" + std::to_string(svc.Pid());
  const size_t threads = Entries(proc + "/task"), fds = Entries(proc + "/fd");
  PrintFigures(proc, "before");

  // 12,000 invitations on the control port only and 3,000 complete ones.
  {
    Host half("127.0.0.2");
    for (uint32_t i = 0; i < 12000; ++i)
      half.Send(BuildSessionPacket(CMD_IN, i, 0x10000 + i, "Half"), kPort);
    for (uint32_t i = 0; i < 3000; ++i) {
      Host ctrl("127.0.0.2", uint16_t(20000 + 2 * (i % 4000))),
          midi("127.0.0.2", uint16_t(20001 + 2 * (i % 4000)));
      ctrl.Send(BuildSessionPacket(CMD_IN, i, 0x90000 + i, "Full"), kPort);
      midi.Send(BuildSessionPacket(CMD_IN, i, 0x90000 + i, "Full"), kPort + 1);
    }
  }
  // An invitation with a name of 17,000 bytes.
  Host named("127.0.0.4", 30000), namedMidi("127.0.0.4", 30001);
  const std::string longName = "N\n" + std::string(17000, 'N');
  ASSERT_TRUE(named.Exchange(BuildSessionPacket(CMD_IN, 1, 0x4E4E, longName), kPort, CMD_OK));
  ASSERT_TRUE(
      namedMidi.Exchange(BuildSessionPacket(CMD_IN, 1, 0x4E4E, longName), kPort + 1, CMD_OK));
  ASSERT_TRUE(ControlBarrier(0xBA000002));

  PrintFigures(proc, "after INs");
  std::string status;
  ASSERT_EQ(svc.Ctl({"status"}, &status), 0);
  EXPECT_LE(Count(status, "\"127.0.0.2\""), 16u) << status.substr(0, 4000);
  EXPECT_EQ(Count(status, "\"127.0.0.4\""), 1u) << status.substr(0, 4000);
  EXPECT_EQ(Count(status, "\"N " + std::string(61, 'N') + "\""), 2u)
      << "the name cut to 63 bytes, as participant and remote name: " << status.substr(0, 4000);

  // RTP packets of 2,047 commands each from the connected hostile peer; then
  // a clock exchange on the MIDI port is still answered.
  tBytes list;
  for (int i = 0; i < 2047; ++i) {
    if (i > 0) list.push_back(0x00);
    list.push_back(0xF8);
  }
  for (uint16_t seq = 0; seq < 20000; ++seq)
    namedMidi.Send(BuildMidiRtpPacket(97, seq, 0, 0x4E4E, list), kPort + 1);
  EXPECT_TRUE(namedMidi.Exchange(BuildSyncPacket(0x4E4E, 0, 1000, 0, 0), kPort + 1, CMD_CK, 1));
  PrintFigures(proc, "after RTP");

  // A control client's worker may still be ending: wait for the counts to
  // settle back rather than read them once.
  EXPECT_TRUE(Settles([&] { return Entries(proc + "/task") <= threads; }));
  EXPECT_TRUE(Settles([&] { return Entries(proc + "/fd") <= fds; }));
  EXPECT_EQ(svc.Ctl({"status"}), 0);
  svc.Signal(SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  const int code = svc.Wait();
  EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0);
}

// A 64 KiB SysEx block written to the session's virtual port takes about 21 s
// to leave at the default 31,250 bit/s: meanwhile the control socket answers,
// also for the session's MIDI input, the session switches off, and SIGTERM
// ends the service.
TEST(ServiceFlood, PacedSysexHoldsUpNeitherControlNorStop) {
  if (!EnterPrivateNetwork()) GTEST_SKIP() << "needs root for a private network namespace";
  TTempDir dir;
  const std::string ports = dir.File("ports");
  std::filesystem::create_directories(ports);
  ::setenv("ORVANET_PORTAVIX", ORVANET_PORTAVIX_PATH, 1);
  ::setenv("ORVANET_LOOPBACK_DIR", ports.c_str(), 1);
  TNotifySocket notify;
  TServiceProcess svc(ORVANETSVC_PATH, dir.File("state"), notify.Name(), dir.File("stderr"));
  ::unsetenv("ORVANET_PORTAVIX");
  ::unsetenv("ORVANET_LOOPBACK_DIR");
  ASSERT_EQ(notify.Next(), "READY=1\nSTATUS=running");
  ASSERT_EQ(svc.Ctl({"session", "add", "Studio"}), 0);
  ASSERT_EQ(svc.Ctl({"session", "port", "Studio", std::to_string(kPort)}), 0);
  tBytes block(64 * 1024, 0x11);
  block.front() = 0xF0;
  block.back() = 0xF7;
  Host ctrl("127.0.0.2", 21000), midi("127.0.0.2", 21001);
  // The session on, a participant connected that asks for 31,250 bit/s, and
  // the block on its way.
  const auto sending = [&](uint32_t token) {
    svc.Ctl({"session", "enable", "Studio", "on"}); // warns: no DNS-SD here
    const tBytes in = BuildSessionPacket(CMD_IN, token, 0x5EED, "Listener");
    if (!ctrl.Exchange(in, kPort, CMD_OK) || !midi.Exchange(in, kPort + 1, CMD_OK)) return false;
    // The participant asks for the rate of a MIDI cable; a clock exchange
    // after it tells that the limit was taken.
    midi.Send(BuildLimitPacket(0x5EED, 31250), kPort + 1);
    if (!midi.Exchange(BuildSyncPacket(0x5EED, 0, 1000, 0, 0), kPort + 1, CMD_CK, 1)) return false;
    auto app = TLoopbackApplication::Connect(ports, "Studio");
    return app && app->Write(block) && midi.Rtp();
  };
  ASSERT_TRUE(sending(1));
  std::string out;
  EXPECT_EQ(svc.Ctl({"status"}, &out), 0) << out;
  // Opening a MIDI input (there is none here: an error) takes the lock of the
  // session's merged input, which sending must not hold.
  svc.Ctl({"session", "midi-in", "Studio", "Keys"}, &out);
  EXPECT_EQ(out.find("did not answer"), std::string::npos) << out;
  EXPECT_EQ(svc.Ctl({"session", "enable", "Studio", "off"}, &out), 0) << out;
  EXPECT_EQ(svc.Ctl({"status"}, &out), 0) << out;

  ASSERT_TRUE(sending(2));
  svc.Signal(SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  const int code = svc.Wait();
  EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0);
}
