// The ALSA build of libportavix in a real sequencer: its ports are ordinary
// sequencer ports that other clients see, write to and read from.

#include "PortavixLibrary.h"
#include "SeqTestClient.h"

#include <cerrno>
#include <future>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvanet {
namespace {

using namespace std::chrono_literals;
using TCollector = TPortavixCollector;

// Each test builds its ports through the library loaded by the fixture and checks them from
// separate sequencer clients.
class PortavixAlsa : public ::testing::Test {
protected:
  // dlerror reports why dlopen or dlsym left a pointer null.
  void SetUp() override { ASSERT_TRUE(lib.Loaded()) << dlerror(); }

  PORTAVIX_PORT* Create(const char* name, TCollector* collector) {
    return lib.Create(name, &TCollector::Callback, collector);
  }

  // Sends each message through the library and expects `app` to read them all,
  // whole and in order; with `checkSends` every send must be accepted too.
  void SendAndExpectRead(PORTAVIX_PORT* port, TSeqTestClient& app,
                         const std::vector<std::vector<uint8_t>>& messages,
                         std::chrono::milliseconds wait, bool checkSends = true) {
    std::vector<uint8_t> expected;
    for (auto& m : messages) expected.insert(expected.end(), m.begin(), m.end());
    // The receive is started before the first send, so the reader is already waiting when bytes go
    // out.
    auto received = app.ReceiveAsync(expected.size(), wait);
    for (auto& m : messages) {
      const bool sent = lib.SendData(port, m.data(), static_cast<uint32_t>(m.size()));
      EXPECT_TRUE(sent || !checkSends) << "errno " << errno;
    }
    // The sent messages are compared as one concatenated byte stream, so only content and order
    // count, not how the reader split it.
    EXPECT_EQ(Difference(received.get(), expected), "");
  }

  TPortavixLibrary lib;
};

TEST_F(PortavixAlsa, PortIsListedUnderTheSessionName) {
  TCollector collector;
  PORTAVIX_PORT* port = Create("Studio Session", &collector);
  ASSERT_NE(port, nullptr) << "errno " << errno;
  TSeqTestClient app("Listing App");
  auto entry = app.FindPort("Studio Session");
  ASSERT_TRUE(entry.has_value());
  // The port must be readable, writable and subscribable in both directions for applications to
  // connect either way.
  unsigned both = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE |
                  SND_SEQ_PORT_CAP_SUBS_WRITE;
  EXPECT_EQ(entry->caps & both, both);
  // The port belongs to the library's own client, not to the client doing the lookup.
  EXPECT_NE(entry->client, app.Client());
  // aconnect pads port names to 16 characters inside the quotes.
  EXPECT_NE(RunTool("aconnect -l").find("'Studio Session"), std::string::npos);
  lib.ClosePort(port);
}

TEST_F(PortavixAlsa, BytesWrittenByAnApplicationReachTheCallbackWhole) {
  TCollector collector;
  PORTAVIX_PORT* port = Create("Input Session", &collector);
  ASSERT_NE(port, nullptr) << "errno " << errno;
  TSeqTestClient app("Writing App");
  auto entry = app.FindPort("Input Session");
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE(app.ConnectTo(entry->client, entry->port));

  std::vector<uint8_t> sent = {0x90, 0x40, 0x7F, 0xB3, 0x07, 0x64, 0xE0, 0x00, 0x40, 0xF8};
  // A 64 KiB SysEx sits between short messages. The callback may deliver it in pieces, but WaitFor
  // collects the bytes until all of them have arrived.
  auto big = TestSysex(64 * 1024, 3);
  sent.insert(sent.end(), big.begin(), big.end());
  sent.insert(sent.end(), {0x80, 0x40, 0x00});
  ASSERT_TRUE(app.Send(sent));
  EXPECT_EQ(Difference(collector.WaitFor(sent.size(), 30s), sent), "");
  // stopped is set only by a zero-length callback, which must not occur while the port is open.
  EXPECT_FALSE(collector.stopped);
  lib.ClosePort(port);
}

TEST_F(PortavixAlsa, SendDataReachesASubscribedApplication) {
  TCollector collector;
  PORTAVIX_PORT* port = Create("Output Session", &collector);
  ASSERT_NE(port, nullptr) << "errno " << errno;
  TSeqTestClient app("Reading App");
  auto entry = app.FindPort("Output Session");
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE(app.ConnectFrom(entry->client, entry->port));

  // This mixes channel messages, a one-byte real-time message, and a short and a long SysEx.
  const std::vector<std::vector<uint8_t>> messages = {
      {0x91, 0x3C, 0x50}, {0xC2, 0x11},       {0xFA},
      TestSysex(20, 1),   TestSysex(4000, 2), {0x81, 0x3C, 0x00}};
  SendAndExpectRead(port, app, messages, 30s);
  lib.ClosePort(port);
}

// An application reading with ALSA's default input pool holds only a few
// kilobytes; a long SysEx must wait for it to read instead of overflowing it.
TEST_F(PortavixAlsa, ALongSysexReachesAnApplicationWithTheDefaultPool) {
  TCollector collector;
  PORTAVIX_PORT* port = Create("Dump Session", &collector);
  ASSERT_NE(port, nullptr) << "errno " << errno;
  TSeqTestClient app("Librarian App");
  auto entry = app.FindPort("Dump Session");
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE(app.ConnectFrom(entry->client, entry->port));

  // The note after the SysEx shows the stream continues after the long message.
  const std::vector<std::vector<uint8_t>> messages = {TestSysex(64 * 1024, 5), {0x90, 0x3C, 0x40}};
  SendAndExpectRead(port, app, messages, 60s);
  lib.ClosePort(port);
}

TEST_F(PortavixAlsa, AnApplicationThatStoppedReadingDoesNotHoldUpTheOthers) {
  TCollector collector;
  PORTAVIX_PORT* port = Create("Shared Session", &collector);
  ASSERT_NE(port, nullptr) << "errno " << errno;
  TSeqTestClient stuck("Stuck App");
  TSeqTestClient reader("Busy App");
  auto entry = reader.FindPort("Shared Session");
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE(stuck.ConnectFrom(entry->client, entry->port));
  ASSERT_TRUE(reader.ConnectFrom(entry->client, entry->port));

  std::vector<std::vector<uint8_t>> messages;
  // Four 16 KiB SysEx messages with different seeds, 64 KiB in all, followed by a note.
  for (uint8_t i = 0; i < 4; ++i) messages.push_back(TestSysex(16 * 1024, i));
  messages.push_back({0x90, 0x3C, 0x40});
  // The stuck application's pool fills and the sends report it; the reading
  // one gets everything all the same.
  SendAndExpectRead(port, reader, messages, 60s, /*checkSends=*/false);
  lib.ClosePort(port);
}

// alsa-utils' aseqdump as the application: it connects to the port and
// prints what the session sends.
TEST_F(PortavixAlsa, AseqdumpPrintsWhatTheSessionSends) {
  TCollector collector;
  PORTAVIX_PORT* port = Create("Dump Target", &collector);
  ASSERT_NE(port, nullptr) << "errno " << errno;
  TSeqTestClient observer("Observer");
  auto entry = observer.FindPort("Dump Target");
  ASSERT_TRUE(entry.has_value());

  // Tools address ports as client:port (names select clients only).
  const std::string address = std::to_string(entry->client) + ":" + std::to_string(entry->port);
  // timeout 6 ends aseqdump so output.get() returns. The 5 s subscription wait below fits inside
  // that time.
  auto output = std::async(std::launch::async,
                           [&] { return RunTool("timeout 6 aseqdump -p " + address + " 2>&1"); });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (observer.ReadSubscribers(entry->client, entry->port) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // Exactly one read subscriber means aseqdump is connected, so the sends below happen after it is
  // listening.
  ASSERT_EQ(observer.ReadSubscribers(entry->client, entry->port), 1);

  const std::vector<uint8_t> note = {0x90, 0x3C, 0x40};
  const std::vector<uint8_t> sysex = {0xF0, 0x7D, 0x01, 0x02, 0xF7};
  EXPECT_TRUE(lib.SendData(port, note.data(), 3));
  EXPECT_TRUE(lib.SendData(port, sysex.data(), 5));
  std::string text = output.get();
  // aseqdump prints the bytes decoded: 0x90 is channel 0, 0x3C is note 60 and 0x40 is velocity 64.
  EXPECT_NE(text.find("Note on                 0, note 60, velocity 64"), std::string::npos)
      << text;
  EXPECT_NE(text.find("F0 7D 01 02 F7"), std::string::npos) << text;
  lib.ClosePort(port);
}

TEST_F(PortavixAlsa, ASecondPortOfTheSameNameIsRefused) {
  TCollector first, second;
  PORTAVIX_PORT* port = Create("Twice", &first);
  ASSERT_NE(port, nullptr) << "errno " << errno;
  // Cleared so the check below sees only what the refused Create set.
  errno = 0;
  EXPECT_EQ(Create("Twice", &second), nullptr);
  EXPECT_EQ(errno, 183);
  lib.ClosePort(port);
  // Once closed, the name is free again.
  PORTAVIX_PORT* again = Create("Twice", &second);
  EXPECT_NE(again, nullptr) << "errno " << errno;
  if (again) lib.ClosePort(again);
}

TEST_F(PortavixAlsa, ANameHeldByAnotherProcessIsRefused) {
  // ready carries the child's one-byte result. Nothing is ever written to done: the child's read
  // returns only when the parent closes its write end.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each side closes the ends it does not use. If the child kept done[1] open, its own read
    // would never see end of file.
    close(ready[0]);
    close(done[1]);
    TCollector collector;
    PORTAVIX_PORT* port = Create("Held Elsewhere", &collector);
    char ok = port ? 1 : 0;
    (void)!write(ready[1], &ok, 1);
    (void)!read(done[0], &ok, 1); // until the parent closes its end
    if (port) lib.ClosePort(port);
    // _exit ends the child without running atexit handlers or static destructors it copied from
    // the test process.
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  TCollector collector;
  errno = 0;
  PORTAVIX_PORT* port = Create("Held Elsewhere", &collector);
  EXPECT_EQ(port, nullptr);
  EXPECT_EQ(errno, 183);
  if (port) lib.ClosePort(port);
  // Releases the child, which closes its port and exits, and waitpid then reaps it.
  close(done[1]);
  close(ready[0]);
  int status = 0;
  waitpid(child, &status, 0);
}

TEST_F(PortavixAlsa, ClosingThePortRemovesItAndEndsCallbacks) {
  TCollector collector;
  PORTAVIX_PORT* port = Create("Closing Session", &collector);
  ASSERT_NE(port, nullptr) << "errno " << errno;
  TSeqTestClient app("Closing App");
  auto entry = app.FindPort("Closing Session");
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE(app.ConnectTo(entry->client, entry->port));
  ASSERT_TRUE(app.Send({0x90, 0x30, 0x30}));
  ASSERT_EQ(collector.WaitFor(3, 10s).size(), 3u);

  lib.ClosePort(port);
  EXPECT_TRUE(app.WaitForPort("Closing Session", false, 5s));
  // Snapshot of the callback count once the port has gone from the listing. A message sent
  // afterwards has no destination, so 100 ms later the count must be unchanged.
  int calls = collector.calls;
  app.Send({0x80, 0x30, 0x00}); // to nowhere now
  std::this_thread::sleep_for(100ms);
  // The callback writes these fields under the same lock.
  std::lock_guard guard(collector.lock);
  EXPECT_EQ(collector.calls, calls);
  EXPECT_FALSE(collector.stopped);
}

} // namespace
} // namespace orvanet
