/*
 * Provides an in-memory MIDI device layer: devices are added and removed by name, listed like real
 * ones, and opened through OpenInput and OpenOutput, which hand out handles sharing the device
 * record. Play feeds bytes into an open, started input, splits them into messages, and delivers
 * short messages to the sink and SysEx to its buffers. Output handles record what was sent, and
 * Sent returns it. fLock guards the device list and each device's deliverLock its open state, sink
 * and records; where both are held, fLock is taken first.
 */
#include "midi/FakeMidiDevices.h"

#include "midi/MIDICommands.h"
#include "midi/MIDIParser.h"
#include "midi/SysexBufferQueue.h"

#include <algorithm>

namespace orvanet {

// The state of one fake device, shared by the layer and any open handle, so it lives on after
// removal while a handle holds it.
struct tFakeMidiDevices::tDevice {
  tMidiDeviceEntry entry;
  bool input = false;
  std::recursive_mutex deliverLock; // held while the sink runs
  tMidiInSink* sink = nullptr;      // while an input is open
  bool started = false;
  bool open = false;
  // Counts successful opens over the device's life; closing does not lower it.
  int openCount = 0;
  tSysexBufferQueue buffers;
  std::vector<tSent> sent;
  tMIDIParser splitter; // the device's view of the stream it plays
};

namespace {
class tFakeInHandle : public tMidiInHandle {
public:
  explicit tFakeInHandle(std::shared_ptr<tFakeMidiDevices::tDevice> device)
      : fDevice(std::move(device)) {}
  // Closing clears the sink under deliverLock, so a Play running on another thread finishes before
  // the sink reference goes away.
  ~tFakeInHandle() override {
    std::lock_guard lock(fDevice->deliverLock);
    fDevice->open = false;
    fDevice->started = false;
    fDevice->sink = nullptr;
    fDevice->buffers.Clear();
  }
  int AddBuffer(tMIDISysex* buffer) override {
    fDevice->buffers.Add(buffer);
    return MMSYSERR_NOERROR;
  }
  int Start() override {
    std::lock_guard lock(fDevice->deliverLock);
    fDevice->started = true;
    return MMSYSERR_NOERROR;
  }
  int Stop() override {
    std::lock_guard lock(fDevice->deliverLock);
    fDevice->started = false;
    return MMSYSERR_NOERROR;
  }

private:
  std::shared_ptr<tFakeMidiDevices::tDevice> fDevice;
};

class tFakeOutHandle : public tMidiOutHandle {
public:
  explicit tFakeOutHandle(std::shared_ptr<tFakeMidiDevices::tDevice> device)
      : fDevice(std::move(device)) {}
  ~tFakeOutHandle() override {
    std::lock_guard lock(fDevice->deliverLock);
    fDevice->open = false;
  }
  int ShortMsg(uint32_t message) override {
    // The status byte's length decides how many low-order bytes of `message` are kept, and an
    // unknown length keeps 3. Example: 0x00403C90 with a three-byte status gives 90 3C 40.
    const int length = MidiStatusLength(static_cast<uint8_t>(message));
    tByteArray bytes;
    for (int i = 0; i < (length > 0 ? length : 3); ++i)
      bytes.push_back(static_cast<uint8_t>(message >> (8 * i)));
    return Record(false, std::move(bytes));
  }
  int LongMsg(std::unique_ptr<tMIDISysex> block) override {
    // Only the recorded part of the block is kept, and the block itself is released on return.
    return Record(true, tByteArray(block->Data(), block->Data() + block->BytesRecorded()));
  }

private:
  int Record(bool isLong, tByteArray bytes) {
    std::lock_guard lock(fDevice->deliverLock);
    fDevice->sent.push_back({isLong, std::move(bytes)});
    return MMSYSERR_NOERROR;
  }
  std::shared_ptr<tFakeMidiDevices::tDevice> fDevice;
};
} // namespace

void tFakeMidiDevices::AddInput(const std::string& name, const tMidiInfo& info) {
  auto device = std::make_shared<tDevice>();
  std::lock_guard lock(fLock);
  // Keys grow with each add, so a name removed and added again gets a new key and old entries fail
  // to open.
  device->entry = {name, info, fNextKey++};
  device->input = true;
  fDevices.push_back(std::move(device));
}

void tFakeMidiDevices::AddOutput(const std::string& name, const tMidiInfo& info) {
  auto device = std::make_shared<tDevice>();
  std::lock_guard lock(fLock);
  device->entry = {name, info, fNextKey++};
  fDevices.push_back(std::move(device));
}

void tFakeMidiDevices::RemoveDevice(const std::string& name) {
  std::lock_guard lock(fLock);
  // Removal drops only the list's reference; an open handle keeps its device alive.
  std::erase_if(fDevices, [&](const auto& d) { return d->entry.Name == name; });
}

void tFakeMidiDevices::SetOpenError(int code) {
  std::lock_guard lock(fLock);
  fOpenError = code;
}

tMidiDeviceList tFakeMidiDevices::List(bool inputs) {
  std::lock_guard lock(fLock);
  tMidiDeviceList list;
  for (const auto& d : fDevices)
    if (d->input == inputs) list.push_back(d->entry);
  return list;
}

tMidiDeviceList tFakeMidiDevices::InputDevices() {
  return List(true);
}
tMidiDeviceList tFakeMidiDevices::OutputDevices() {
  return List(false);
}

std::shared_ptr<tFakeMidiDevices::tDevice> tFakeMidiDevices::Find(const std::string& name) {
  std::lock_guard lock(fLock);
  auto it = std::find_if(fDevices.begin(), fDevices.end(),
                         [&](const auto& d) { return d->entry.Name == name; });
  return it == fDevices.end() ? nullptr : *it;
}

int tFakeMidiDevices::OpenInput(const tMidiDeviceEntry& device, tMidiInSink& sink,
                                std::unique_ptr<tMidiInHandle>& handle) {
  // Find takes and releases fLock itself, so the lookup finishes before the lock below is taken. A
  // stale entry, with a wrong key or direction, gives BADDEVICEID before the injected error or
  // ALLOCATED are checked.
  auto d = Find(device.Name);
  std::lock_guard lock(fLock);
  if (!d || !d->input || d->entry.Key != device.Key) return MMSYSERR_BADDEVICEID;
  if (fOpenError != 0) return fOpenError;
  if (d->open) return MMSYSERR_ALLOCATED;
  std::lock_guard deliver(d->deliverLock);
  d->open = true;
  d->sink = &sink;
  ++d->openCount;
  handle = std::make_unique<tFakeInHandle>(d);
  return MMSYSERR_NOERROR;
}

int tFakeMidiDevices::OpenOutput(const tMidiDeviceEntry& device,
                                 std::unique_ptr<tMidiOutHandle>& handle) {
  auto d = Find(device.Name);
  std::lock_guard lock(fLock);
  if (!d || d->input || d->entry.Key != device.Key) return MMSYSERR_BADDEVICEID;
  if (fOpenError != 0) return fOpenError;
  if (d->open) return MMSYSERR_ALLOCATED;
  std::lock_guard deliver(d->deliverLock);
  d->open = true;
  // Each open starts a fresh record of sent messages.
  d->sent.clear();
  ++d->openCount;
  handle = std::make_unique<tFakeOutHandle>(d);
  return MMSYSERR_NOERROR;
}

bool tFakeMidiDevices::Play(const std::string& name, const tByteArray& bytes) {
  auto d = Find(name);
  if (!d || !d->input) return false;
  std::lock_guard deliver(d->deliverLock);
  if (!d->open || !d->started || !d->sink) return false;
  tMidiInSink& sink = *d->sink;
  // The device splits the stream into messages, as a MIDI interface does.
  d->splitter.SetDataCallback([&](bool, const tByteArray& message, uint8_t runningState) {
    // Messages that start with F0 or end with F7 go to the sysex buffers; everything else is a
    // short message.
    if (!message.empty() && (message.front() == 0xF0 || message.back() == 0xF7)) {
      d->buffers.Feed(message.data(), message.size(), sink);
      return;
    }
    // The splitter reports running status separately, so the status byte is put back in front
    // before packing.
    tByteArray full = runningState ? PrependByte(message, runningState) : message;
    sink.MidiInData(PackShortMessage(full.data(), full.size()));
  });
  d->splitter.AddBytes(bytes);
  d->splitter.SetDataCallback({});
  return true;
}

std::vector<tFakeMidiDevices::tSent> tFakeMidiDevices::Sent(const std::string& name) {
  auto d = Find(name);
  if (!d) return {};
  std::lock_guard deliver(d->deliverLock);
  // A copy is returned, so the caller can read it without holding the lock.
  return d->sent;
}

bool tFakeMidiDevices::IsOpen(const std::string& name) {
  auto d = Find(name);
  if (!d) return false;
  std::lock_guard deliver(d->deliverLock);
  return d->open;
}

int tFakeMidiDevices::OpenCount(const std::string& name) {
  auto d = Find(name);
  if (!d) return 0;
  std::lock_guard deliver(d->deliverLock);
  return d->openCount;
}

} // namespace orvanet
