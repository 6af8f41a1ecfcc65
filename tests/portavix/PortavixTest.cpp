// The binding to libportavix, driven end to end through the loopback build with
// the test playing the application; and the ALSA build where there is no
// sequencer.
#include "../common/TempDir.h"
#include "common/Language.h"
#include "midi/AlsaSequencer.h"
#include "midi/PortavixPort.h"
#include "midi/Portavixdll.h"
#include "portavix/LoopbackApplication.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>

namespace orvanet {
namespace {
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// What a port's data callback received.
struct Received {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<Bytes> calls; // a length-0 call is an empty entry

  // Has the signature of the driver's data callback and runs on the driver's thread, hence the
  // lock. instance is the Received given at creation; each call appends one entry and wakes
  // WaitFor.
  static void Callback(PORTAVIX_PORT*, const uint8_t* bytes, uint32_t length, void* instance) {
    auto* self = static_cast<Received*>(instance);
    std::lock_guard guard(self->lock);
    self->calls.emplace_back(bytes, bytes + length);
    self->cv.notify_all();
  }
  // Waits up to 10 s for at least count callbacks and returns false on timeout, so tests check it
  // with ASSERT before they index calls.
  bool WaitFor(size_t count) {
    std::unique_lock guard(lock);
    return cv.wait_for(guard, 10s, [&] { return calls.size() >= count; });
  }
};

class Loopback : public ::testing::Test {
protected:
  // Points the binding at the loopback build and gives that driver this test's own temporary
  // folder for its sockets.
  void SetUp() override {
    setenv(TPortavixDll::kPathVariable, PORTAVIX_LOOPBACK_PATH, 1);
    setenv("ORVANET_LOOPBACK_DIR", dir.Path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv(TPortavixDll::kPathVariable);
    unsetenv("ORVANET_LOOPBACK_DIR");
  }
  PORTAVIX_PORT* Create(const std::string& name, Received& rx) {
    // 256 * 1024 is the port's SysEx size, the limit that the oversized-message test exercises;
    // flags are 0.
    return dll.CreatePort(name, &Received::Callback, &rx, 256 * 1024, 0, ORVANET_MANUFACTURER_GUID,
                          ORVANET_PRODUCT_GUID);
  }

  // A port with an application connected to it.
  std::unique_ptr<TLoopbackApplication> Open(const std::string& name, Received& rx,
                                             PORTAVIX_PORT*& port) {
    port = Create(name, rx);
    // Returns null without connecting when creation fails, and leaves LastError for the caller's
    // message.
    if (!port) return nullptr;
    return TLoopbackApplication::Connect(dir.Path().string(), name);
  }

  test::TTempDir dir;
  TPortavixDll dll;
};

TEST_F(Loopback, ApplicationAndPortExchangeWholeMessages) {
  Received rx;
  PORTAVIX_PORT* port = nullptr;
  auto app = Open("Studio A", rx, port);
  ASSERT_TRUE(app) << TPortavixDll::ErrorText(TPortavixDll::LastError());

  // 0xF0, 40000 fill bytes and 0xF7 make 40002 bytes, which must arrive as one callback and come
  // back as one Read.
  Bytes sysex{0xF0};
  sysex.resize(40000, 0x11);
  sysex.push_back(0xF7);
  ASSERT_TRUE(app->Write({0x90, 0x3C, 0x40}));
  ASSERT_TRUE(app->Write(sysex));
  // Each application write arrives as exactly one callback, in the order written.
  ASSERT_TRUE(rx.WaitFor(2));
  EXPECT_EQ(rx.calls[0], (Bytes{0x90, 0x3C, 0x40}));
  EXPECT_EQ(rx.calls[1], sysex);

  const Bytes note{0x80, 0x3C, 0x00};
  ASSERT_TRUE(dll.SendData(port, note.data(), 3));
  ASSERT_TRUE(dll.SendData(port, sysex.data(), static_cast<uint32_t>(sysex.size())));
  EXPECT_EQ(app->Read(), note);
  EXPECT_EQ(app->Read(), sysex);

  // Closing the only port releases the library binding, the application sees the close, and the
  // port's socket file is removed.
  dll.ClosePort(port);
  EXPECT_EQ(dll.OpenPortCount(), 0);
  EXPECT_FALSE(dll.IsBound());
  EXPECT_TRUE(app->WaitClosed());
  EXPECT_FALSE(std::filesystem::exists(dir / "Studio A"));
}

TEST_F(Loopback, NoCallbackAfterClose) {
  Received rx;
  PORTAVIX_PORT* port = nullptr;
  auto app = Open("Busy", rx, port);
  ASSERT_TRUE(app) << TPortavixDll::ErrorText(TPortavixDll::LastError());
  // 200 clock bytes keep callbacks coming while ClosePort runs.
  for (int i = 0; i < 200; ++i) app->Write({0xF8});
  dll.ClosePort(port);
  // seen is taken right after ClosePort returns; a later write must not add a callback.
  size_t seen;
  {
    std::lock_guard guard(rx.lock);
    seen = rx.calls.size();
  }
  app->Write({0xF8});
  EXPECT_TRUE(app->WaitClosed());
  std::lock_guard guard(rx.lock);
  EXPECT_EQ(rx.calls.size(), seen);
}

TEST_F(Loopback, StoppedPortCallsBackWithLengthZero) {
  Received rx;
  PORTAVIX_PORT* port = Create("Stopping", rx);
  ASSERT_NE(port, nullptr);
  // When the application side stops the port, the data callback is called with length 0, and
  // afterwards SendData fails.
  ASSERT_TRUE(TLoopbackApplication::StopPort(dir.Path().string(), "Stopping"));
  ASSERT_TRUE(rx.WaitFor(1));
  EXPECT_TRUE(rx.calls[0].empty());
  const uint8_t clock = 0xF8;
  EXPECT_FALSE(dll.SendData(port, &clock, 1));
  dll.ClosePort(port);
}

// ClosePort called from inside the port's own callback must return. closed is set only after that
// return, so the wait below fails if it hangs.
TEST_F(Loopback, CallbackMayCloseItsOwnPort) {
  struct Closer {
    TPortavixDll* dll;
    std::mutex lock;
    std::condition_variable cv;
    bool closed = false;
  } closer{&dll, {}, {}, false};
  PORTAVIX_PORT* port = dll.CreatePort(
      "Self",
      [](PORTAVIX_PORT* p, const uint8_t*, uint32_t, void* instance) {
        auto* c = static_cast<Closer*>(instance);
        c->dll->ClosePort(p);
        std::lock_guard guard(c->lock);
        c->closed = true;
        c->cv.notify_all();
      },
      &closer, 1024, 0, ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID);
  ASSERT_NE(port, nullptr);
  auto app = TLoopbackApplication::Connect(dir.Path().string(), "Self");
  ASSERT_TRUE(app);
  // Any message triggers the callback that closes the port.
  app->Write({0xFE});
  std::unique_lock guard(closer.lock);
  ASSERT_TRUE(closer.cv.wait_for(guard, 10s, [&] { return closer.closed; }));
  EXPECT_EQ(dll.OpenPortCount(), 0);
  EXPECT_TRUE(app->WaitClosed());
}

TEST_F(Loopback, CreationErrors) {
  Received rx;
  PORTAVIX_PORT* first = Create("Twice", rx);
  ASSERT_NE(first, nullptr);
  // A second port with the same name fails with 183, the "already in use" error in the text table
  // below.
  EXPECT_EQ(Create("Twice", rx), nullptr);
  EXPECT_EQ(TPortavixDll::LastError(), 183u);
  // An empty name fails with 123.
  EXPECT_EQ(Create("", rx), nullptr);
  EXPECT_EQ(TPortavixDll::LastError(), 123u);
  // Flags 0x40 are refused with 160, the "invalid flags" error.
  EXPECT_EQ(dll.CreatePort("Flags", &Received::Callback, &rx, 1024, 0x40, tGUID{}, tGUID{}),
            nullptr);
  EXPECT_EQ(TPortavixDll::LastError(), 160u);
  // None of the failed creations left a port open.
  EXPECT_EQ(dll.OpenPortCount(), 1);
  dll.ClosePort(first);

  unsetenv("ORVANET_LOOPBACK_DIR"); // no driver at all
  EXPECT_EQ(Create("Nowhere", rx), nullptr);
  EXPECT_EQ(TPortavixDll::LastError(), 3u);
  // With no port open, the library is not kept bound.
  EXPECT_FALSE(dll.IsBound());
}

// Port names are session names, which anyone on the control socket chooses:
// whatever they hold, the sockets stay inside the loopback folder, names that
// differ get different sockets, and the application finds each by its name.
TEST_F(Loopback, PortNamesNeverLeaveTheFolder) {
  // A folder of its own inside dir, so the walk below can tell anything created beside it.
  const std::filesystem::path ports = dir.Path() / "ports";
  std::filesystem::create_directory(ports);
  setenv("ORVANET_LOOPBACK_DIR", ports.c_str(), 1);
  // Names with separators, dot components, encoded slashes and control characters.
  const std::string names[] = {"..",      "../outside",   "a/b",   "a%2Fb",     "/abs",   ".",
                               ".hidden", "x/../../../y", "..%2F", "tab\tname", "line\n/"};
  // Sized once and never grown, so each element's address, passed as the callback instance, stays
  // valid.
  std::vector<Received> rx(std::size(names));
  std::vector<PORTAVIX_PORT*> open;
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    PORTAVIX_PORT* port = Create(names[i], rx[i]);
    ASSERT_NE(port, nullptr) << TPortavixDll::LastError();
    open.push_back(port);
    auto app = TLoopbackApplication::Connect(ports.string(), names[i]);
    ASSERT_TRUE(app);
    // The note number is the index, so a message delivered to another name's port would not match.
    ASSERT_TRUE(app->Write({0x90, static_cast<uint8_t>(i), 0x40}));
    ASSERT_TRUE(rx[i].WaitFor(1));
    EXPECT_EQ(rx[i].calls[0], (Bytes{0x90, static_cast<uint8_t>(i), 0x40}));
    // The stop reaches the port only if the control socket for this name was found, and it shows
    // up as the second, empty callback.
    ASSERT_TRUE(TLoopbackApplication::StopPort(ports.string(), names[i]));
    ASSERT_TRUE(rx[i].WaitFor(2));
  }
  size_t inside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ports)) {
    EXPECT_TRUE(entry.is_socket()) << entry.path();
    ++inside;
  }
  EXPECT_EQ(inside, 2 * std::size(names)); // a port and its control socket each
  size_t beside = 0;
  // Every entry under dir must be ports itself or lie directly inside it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
    if (entry.path().parent_path() != ports && entry.path() != ports)
      ADD_FAILURE() << "outside the folder: " << entry.path();
    ++beside;
  }
  // The ports folder itself is the only entry beyond the sockets.
  EXPECT_EQ(beside, inside + 1);
  for (PORTAVIX_PORT* port : open) dll.ClosePort(port);
  // Closing the ports removes both sockets of each.
  EXPECT_TRUE(std::filesystem::is_empty(ports));
}

// The application reads nothing while 4096-byte SysEx blocks are sent until SendData fails; the
// cap of 100000 ends the loop if it never does.
TEST_F(Loopback, FullQueueReports122) {
  Received rx;
  PORTAVIX_PORT* port = nullptr;
  auto app = Open("Slow reader", rx, port);
  ASSERT_TRUE(app) << TPortavixDll::ErrorText(TPortavixDll::LastError());
  Bytes block(4096, 0x22);
  block.front() = 0xF0;
  block.back() = 0xF7;
  int sent = 0;
  while (sent < 100000 && dll.SendData(port, block.data(), static_cast<uint32_t>(block.size())))
    ++sent;
  EXPECT_LT(sent, 100000);
  EXPECT_EQ(TPortavixDll::LastError(), 122u);
  EXPECT_EQ(app->Read(), block); // what did fit is intact
  dll.ClosePort(port);
}

// The port's SysEx size is 8 MiB, so the 4 MiB message below is not refused by that limit.
TEST_F(Loopback, OversizedMessagesAreRefusedAndTheApplicationStays) {
  Received rx;
  PORTAVIX_PORT* port = dll.CreatePort("Big", &Received::Callback, &rx, 8 * 1024 * 1024, 0,
                                       ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID);
  ASSERT_NE(port, nullptr);
  auto app = TLoopbackApplication::Connect(dir.Path().string(), "Big");
  ASSERT_TRUE(app);
  Bytes huge(4 * 1024 * 1024, 0x22);
  huge.front() = 0xF0;
  huge.back() = 0xF7;
  EXPECT_FALSE(dll.SendData(port, huge.data(), static_cast<uint32_t>(huge.size())));
  EXPECT_EQ(TPortavixDll::LastError(), 87u); // too large for a socket message
  EXPECT_FALSE(dll.SendData(port, huge.data(), 8 * 1024 * 1024 + 1));
  EXPECT_EQ(TPortavixDll::LastError(), 87u); // beyond the port's SysEx size
  const Bytes note{0x90, 0x3C, 0x40};
  // After both refusals, the port and the application still exchange ordinary messages.
  ASSERT_TRUE(dll.SendData(port, note.data(), 3));
  EXPECT_EQ(app->Read(), note);
  // What the port's SysEx size allows fits a message both ways.
  Bytes large(256 * 1024, 0x33);
  large.front() = 0xF0;
  large.back() = 0xF7;
  ASSERT_TRUE(app->Write(large));
  ASSERT_TRUE(rx.WaitFor(1));
  EXPECT_EQ(rx.calls[0], large);
  EXPECT_TRUE(dll.SendData(port, large.data(), static_cast<uint32_t>(large.size())));
  EXPECT_EQ(app->Read(), large);
  dll.ClosePort(port);
}

// TPortavixPort wraps creation and closing; its callback gets only data and length, and error is
// an out parameter, set to 0 on success (it starts at 99 to show the write).
TEST_F(Loopback, PortObjectCarriesBothDirections) {
  Received rx;
  uint32_t error = 99;
  auto port = TPortavixPort::Create(
      "Object", [&](const uint8_t* d, size_t n) { Received::Callback(nullptr, d, n, &rx); }, 1024,
      error, dll);
  ASSERT_TRUE(port);
  EXPECT_EQ(error, 0u);
  auto app = TLoopbackApplication::Connect(dir.Path().string(), "Object");
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->Write({0xC0, 0x05}));
  ASSERT_TRUE(rx.WaitFor(1));
  EXPECT_EQ(rx.calls[0], (Bytes{0xC0, 0x05}));
  const Bytes clock{0xF8};
  EXPECT_TRUE(port->SendData(clock.data(), 1, error));
  EXPECT_EQ(app->Read(), clock);
  // The wrapper reports a duplicate name with 183 as well.
  EXPECT_FALSE(TPortavixPort::Create("Object", {}, 1024, error, dll));
  EXPECT_EQ(error, 183u);
  // Destroying the object closes the port.
  port.reset();
  EXPECT_EQ(dll.OpenPortCount(), 0);
  EXPECT_TRUE(app->WaitClosed());
}

TEST_F(Loopback, VersionAndPath) {
  EXPECT_EQ(dll.GetVersionText(), "1.0.0.1");
  EXPECT_EQ(dll.GetLibraryPath(), std::filesystem::canonical(PORTAVIX_LOOPBACK_PATH).string());
  EXPECT_FALSE(dll.IsBound()); // asked and released at once
}

TEST(PortavixBinding, MissingOrIncompleteLibrary) {
  // A path that does not exist and a real library without the driver's functions both fail with
  // 126.
  for (const char* path : {"/nonexistent/libportavix.so.1", "libm.so.6"}) {
    SCOPED_TRACE(path);
    setenv(TPortavixDll::kPathVariable, path, 1);
    TPortavixDll dll;
    EXPECT_EQ(dll.CreatePort("x", nullptr, nullptr, 1024, 0, tGUID{}, tGUID{}), nullptr);
    EXPECT_EQ(TPortavixDll::LastError(), 126u);
    EXPECT_FALSE(dll.IsBound());
    const uint8_t b = 0xF8;
    // Cleared so that the 126 checked next comes from SendData itself.
    TPortavixDll::SetLastError(0);
    EXPECT_FALSE(dll.SendData(nullptr, &b, 1));
    EXPECT_EQ(TPortavixDll::LastError(), 126u);
    EXPECT_EQ(dll.GetVersionText(), "");
    // ClosePort(nullptr) is accepted and leaves no port counted.
    dll.ClosePort(nullptr);
    EXPECT_EQ(dll.OpenPortCount(), 0);
  }
  setenv(TPortavixDll::kPathVariable, "/nonexistent/libportavix.so.1", 1);
  // An unloadable library reports an empty path.
  EXPECT_EQ(TPortavixDll().GetLibraryPath(), "");
  unsetenv(TPortavixDll::kPathVariable);
}

TEST(PortavixBinding, LibraryWithoutCreatePortEx3IsOutOfDate) {
  setenv(TPortavixDll::kPathVariable, PORTAVIX_OLD_PATH, 1);
  TPortavixDll dll;
  // The older build has the four basic functions but not portavixCreatePortEx3, so creation fails
  // with 1, the "out of date" error.
  EXPECT_EQ(dll.CreatePort("x", nullptr, nullptr, 1024, 0, tGUID{}, tGUID{}), nullptr);
  EXPECT_EQ(TPortavixDll::LastError(), 1u);
  EXPECT_FALSE(dll.IsBound()); // released again: no port open
  EXPECT_EQ(dll.GetVersionText(), "");
  // GetVersionText on that library also fails with 126 and gives empty text.
  EXPECT_EQ(TPortavixDll::LastError(), 126u);
  // The path still resolves, because the file itself loaded.
  EXPECT_EQ(dll.GetLibraryPath(), std::filesystem::canonical(PORTAVIX_OLD_PATH).string());
  unsetenv(TPortavixDll::kPathVariable);
}

TEST(PortavixBinding, ErrorTextsInBothLanguages) {
  struct {
    uint32_t code;
    const char* english;
    const char* german;
  } cases[] = {
      {1, "Possibly the installed Portavix-driver is out of date!",
       "Eventuell ist der installierte Portavix-Treiber veraltet!"},
      {3, "Possibly the Portavix-driver has not been installed!",
       "Eventuell ist der Portavix-Treiber nicht installiert!"},
      {69, "Maximum number of ports reached", "Maximale Anzahl von Ports erreicht"},
      {123, "You need to specify at least 1 character as MIDI-portname!",
       "Der MIDI-Port-Name muss mindestens ein Zeichen lang sein!"},
      {126, "The libportavix.so.1 could not be loaded!",
       "Die libportavix.so.1 konnte nicht geladen werden!"},
      {160, "Invalid flags specified", "Angegebene Flags nicht unterstützt"},
      {183, "The name for the MIDI-port you specified is already in use!",
       "Der angegebene MIDI-Port-Name ist bereits vergeben!"},
      {1379, "The name for the MIDI-port you specified is already in use!",
       "Der angegebene MIDI-Port-Name ist bereits vergeben!"},
      {1150, "Your system is too old for dynamic MIDI-port creation.",
       "Ihr System ist zu alt für das Erzeugen dynamischer MIDI-ports."},
      {1306, "libportavix.so.1 and its driver differ in version!",
       "Version von libportavix.so.1 und ihrem Treiber unterscheiden sich!"},
      {122, "Portavix-Operation failed with errorcode 122",
       "Portavix-Funktion ist fehlgeschlagen: 122"},
  };
  // Override 2 gives the English text and 1 the German one. 183 and 1379 share a text, and a code
  // without its own text, such as 122, gets a generic one with the number.
  for (const auto& c : cases) {
    SetLanguageOverride(2);
    EXPECT_EQ(TPortavixDll::ErrorText(c.code), c.english);
    SetLanguageOverride(1);
    EXPECT_EQ(TPortavixDll::ErrorText(c.code), c.german);
  }
  SetLanguageOverride(0);
}

// The ALSA build: without a sequencer device creation fails cleanly with 3;
// with one, ports are created and names are unique.
TEST(PortavixAlsa, CreatesPortsOrFailsWithNoDriver) {
  // An overwrite flag of 0 keeps a path that is already set.
  setenv(TPortavixDll::kPathVariable, PORTAVIX_ALSA_PATH, 0); // the machine may name another
  TPortavixDll dll;
  EXPECT_EQ(dll.GetVersionText(), "1.0.0.1");
  // The process id makes the name unique to this run.
  const std::string name = "orvanet-test-" + std::to_string(getpid());
  PORTAVIX_PORT* port = dll.CreatePort(name, nullptr, nullptr, 1024, 0, ORVANET_MANUFACTURER_GUID,
                                       ORVANET_PRODUCT_GUID);
  // Creation is expected to fail, with 3, only where no sequencer is available.
  if (!TAlsaSequencer::Available()) {
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(TPortavixDll::LastError(), 3u);
    EXPECT_FALSE(dll.IsBound());
  } else {
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(dll.CreatePort(name, nullptr, nullptr, 1024, 0, ORVANET_MANUFACTURER_GUID,
                             ORVANET_PRODUCT_GUID),
              nullptr);
    EXPECT_EQ(TPortavixDll::LastError(), 183u);
    const uint8_t note[] = {0x90, 0x3C, 0x40};
    EXPECT_TRUE(dll.SendData(port, note, 3)); // no subscriber: nobody hears it
    dll.ClosePort(port);
  }
  unsetenv(TPortavixDll::kPathVariable);
}

} // namespace
} // namespace orvanet
