/*
 * Every source, whether parser or physical port, gets the same callback from Input(), so all data
 * passes through Merge. Merge holds the merger's lock while it tracks the merged stream's running
 * status and passes each message on. Ports are opened before they are added and closed outside the
 * lock, because closing waits for a callback that may itself be waiting in Merge.
 */
#include "midi/MidiMerger.h"

#include "midi/MIDICommands.h"

#include <algorithm>

namespace orvanet {

tMidiMerger::tMidiMerger(tMIDIDataCallback data_cb, std::shared_ptr<tMidiDeviceLayer> layer)
    : FMidiDataCallback(std::move(data_cb)), fLayer(std::move(layer)) {}

tMidiMerger::~tMidiMerger() {
  // Ports first, outside the lock: closing waits for a callback in progress,
  // which may be waiting for the lock.
  std::vector<std::unique_ptr<tMIDIPortIn>> ports;
  {
    std::lock_guard lock(fCritical);
    ports.swap(fPorts);
  }
  ports.clear();
}

tMIDIDataCallback tMidiMerger::Input() {
  return [this](bool error, const tByteArray& data, uint8_t runningState) {
    Merge(error, data, runningState);
  };
}

tMIDIParser* tMidiMerger::AddInput() {
  auto parser = std::make_unique<tMIDIParser>(Input());
  std::lock_guard lock(fCritical);
  fParsers.push_back(std::move(parser));
  return fParsers.back().get();
}

tMIDIPortIn* tMidiMerger::AddPhysicalInput(const std::string& name, int& res) {
  res = 0;
  if (name.empty()) return nullptr;
  auto port = std::make_unique<tMIDIPortIn>(Input(), fLayer);
  // The port is opened before the lock is taken; on failure it is freed and nothing is added.
  res = port->Enable(name);
  if (res != 0) return nullptr;
  std::lock_guard lock(fCritical);
  fPorts.push_back(std::move(port));
  return fPorts.back().get();
}

void tMidiMerger::RemoveInput(tMIDIParser* input) {
  std::unique_ptr<tMIDIParser> removed;
  // Declared after `removed`, the lock is released first, so the parser is freed outside it.
  std::lock_guard lock(fCritical);
  auto it = std::find_if(fParsers.begin(), fParsers.end(),
                         [input](const auto& p) { return p.get() == input; });
  if (it != fParsers.end()) {
    removed = std::move(*it);
    fParsers.erase(it);
  }
}

void tMidiMerger::RemoveInput(tMIDIPortIn* input) {
  std::unique_ptr<tMIDIPortIn> removed;
  {
    std::lock_guard lock(fCritical);
    auto it = std::find_if(fPorts.begin(), fPorts.end(),
                           [input](const auto& p) { return p.get() == input; });
    if (it == fPorts.end()) return;
    removed = std::move(*it);
    fPorts.erase(it);
  }
  removed.reset(); // closes the device outside the lock
}

uint8_t tMidiMerger::RunningStatus() {
  std::lock_guard lock(fCritical);
  return FRunningStatus;
}

void tMidiMerger::Merge(bool error, const tByteArray& data, uint8_t runningState) {
  std::lock_guard lock(fCritical);
  if (!error) {
    // A message with its own status sets the merged status. One relying on a different status,
    // e.g. 0x80 while the merged stream last stated 0x90, goes out with 0x80 put in front and
    // runningState 0, and 0x80 becomes the merged status.
    if (runningState == 0) {
      FRunningStatus = RunningStatusOf(data);
    } else if (runningState != FRunningStatus) {
      // The merged stream is in another running status: restate it.
      FRunningStatus = runningState;
      const tByteArray full = PrependByte(data, runningState);
      if (FMidiDataCallback) FMidiDataCallback(false, full, 0);
      return;
    }
  }
  if (FMidiDataCallback) FMidiDataCallback(error, data, runningState);
}

} // namespace orvanet
