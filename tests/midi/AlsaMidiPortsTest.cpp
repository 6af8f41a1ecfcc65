// The ALSA device layer on a real sequencer (run in the virtual machine, where
// snd-seq-dummy provides "Midi Through Port-0", which echoes what it is sent).
// Skipped where the machine has no sequencer.
#include "MIDITestUtil.h"
#include "midi/AlsaMidiDevices.h"
#include "midi/AlsaSequencer.h"
#include "midi/MIDIPortOut.h"
#include "midi/MidiDeviceList.h"
#include "midi/MidiMerger.h"
#include "midi/Portavixdll.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>

namespace orvanet {
namespace {
using test::Hex;
// The tests both write to and read from this port; whatever is sent to it comes back on its input.
constexpr const char* kThrough = "Midi Through Port-0";

class AlsaMidi : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so no test here runs without a sequencer.
    if (!TAlsaSequencer::Available()) GTEST_SKIP() << "no ALSA sequencer on this machine";
  }
  // One device layer shared by every list and port in a test; it is built with the fixture, before
  // SetUp runs.
  std::shared_ptr<tAlsaMidiDevices> alsa = std::make_shared<tAlsaMidiDevices>();
};

// Returns the first entry with exactly this name, or null; the pointer points into list and is
// valid only while list lives.
const tMidiDeviceEntry* Find(const tMidiDeviceList& list, const std::string& name) {
  for (const auto& d : list)
    if (d.Name == name) return &d;
  return nullptr;
}

// Messages arriving at a callback, waited for with a bound.
struct Arrivals {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<tByteArray> messages;
  // A nonzero running status byte is put back in front of the data, so received messages compare
  // equal to the bytes that were sent.
  tMIDIDataCallback Callback() {
    return [this](bool, const tByteArray& d, uint8_t state) {
      std::lock_guard guard(lock);
      messages.push_back(state ? PrependByte(d, state) : d);
      cv.notify_all();
    };
  }
  bool WaitFor(size_t count) {
    std::unique_lock guard(lock);
    // Waits at most 10 seconds for at least count messages and returns false on a timeout.
    return cv.wait_for(guard, std::chrono::seconds(10), [&] { return messages.size() >= count; });
  }
};

TEST_F(AlsaMidi, ListsOtherClientsPorts) {
  const auto* in = Find(ListMidiInDevices(alsa), kThrough);
  const auto* out = Find(ListMidiOutDevices(alsa), kThrough);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(DescribeMidiDevice(in->Info.Manufacturer, in->Info.Product, in->Info.Name), "null");
  // Opening devices adds no device of our own to the lists.
  const size_t inputs = ListMidiInDevices(alsa).size();
  const size_t outputs = ListMidiOutDevices(alsa).size();
  tMIDIPortIn port({}, alsa);
  ASSERT_EQ(port.Enable(kThrough), 0);
  tMIDIPortOut portOut(alsa);
  ASSERT_EQ(portOut.Enable(kThrough), 0);
  EXPECT_EQ(ListMidiInDevices(alsa).size(), inputs);
  EXPECT_EQ(ListMidiOutDevices(alsa).size(), outputs);
  // An unknown device name fails with the mmsystem bad-device-id code instead of zero.
  EXPECT_EQ(port.Enable("No such device"), MMSYSERR_BADDEVICEID);
}

TEST_F(AlsaMidi, ShortAndLongMessagesMakeTheRoundTrip) {
  Arrivals arrivals;
  tMidiMerger merger(arrivals.Callback(), alsa);
  int res = -1;
  ASSERT_NE(merger.AddPhysicalInput(kThrough, res), nullptr) << MmsystemErrorText(res);
  tMIDIPortOut out(alsa);
  ASSERT_EQ(out.Enable(kThrough), 0);

  tByteArray sysex{0xF0, 0x7D};
  // 60000 data bytes, kept below 0x80 by i % 128, lie between the F0 7D header and the closing F7.
  for (int i = 0; i < 60000; ++i) sysex.push_back(static_cast<uint8_t>(i % 128));
  sysex.push_back(0xF7);
  // The channel messages, the long SysEx and the one-byte clock F8 must all come back unchanged
  // and in this order.
  const std::vector<tByteArray> sent{Hex("90 3C 40"), Hex("C0 05"), sysex, Hex("80 3C 00"),
                                     Hex("F8")};
  for (const auto& m : sent) ASSERT_EQ(out.Send(m), 0);
  ASSERT_TRUE(arrivals.WaitFor(sent.size()));
  // The lock is held during the comparison because the callback may still run on another thread.
  std::lock_guard guard(arrivals.lock);
  EXPECT_EQ(arrivals.messages, sent);
}

TEST_F(AlsaMidi, OwnVirtualPortsAreNotPhysical) {
  const char* path = std::getenv(TPortavixDll::kPathVariable);
  // The built-in library path is set only when the environment names none, so a path given from
  // outside wins.
  if (!path) setenv(TPortavixDll::kPathVariable, PORTAVIX_ALSA_PATH, 1);
  TPortavixDll dll;
  // Creates a virtual port owned by this program, tagged with the manufacturer and product GUIDs
  // that the physical lists below filter on.
  PORTAVIX_PORT* port = dll.CreatePort("Orvanet Jam", nullptr, nullptr, 1024, 0,
                                       ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID);
  ASSERT_NE(port, nullptr) << TPortavixDll::ErrorText(TPortavixDll::LastError());
  const auto* own = Find(ListMidiInDevices(alsa), "Orvanet Jam");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(DescribeMidiDevice(own->Info.Manufacturer, own->Info.Product, own->Info.Name),
            "Orvanet n:" + GUIDToString(GUIDFromName("Orvanet Jam")));
  EXPECT_EQ(Find(ListPhysicalMidiIn(ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID, alsa),
                 "Orvanet Jam"),
            nullptr);
  EXPECT_EQ(Find(ListPhysicalMidiOut(ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID, alsa),
                 "Orvanet Jam"),
            nullptr);
  // The filter drops only the program's own ports: the through port still counts as physical.
  EXPECT_NE(
      Find(ListPhysicalMidiIn(ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID, alsa), kThrough),
      nullptr);
  dll.ClosePort(port);
}

} // namespace
} // namespace orvanet
