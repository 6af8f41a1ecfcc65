#pragma once
// Combines a session's MIDI sources (parsers fed with bytes, physical inputs)
// into one message stream with consistent running status, delivered under the
// merger's lock: one message at a time, whatever thread it came from.
// Lock order: an input port's lock, then the merger's lock.

#include "midi/MIDIDataCallback.h"
#include "midi/MIDIParser.h"
#include "midi/MIDIPortIn.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvanet {

class tMidiMerger {
public:
  // `layer` null: physical inputs open on the process's device layer.
  explicit tMidiMerger(tMIDIDataCallback data_cb, std::shared_ptr<tMidiDeviceLayer> layer = {});
  tMidiMerger(const tMidiMerger&) = delete;
  tMidiMerger& operator=(const tMidiMerger&) = delete;
  ~tMidiMerger();

  // A new input to feed with bytes; the merger owns it.
  tMIDIParser* AddInput();
  // A new open physical input, or null: `res` 0 for an empty name, else the
  // error of opening.
  tMIDIPortIn* AddPhysicalInput(const std::string& name, int& res);
  // Frees the input.
  void RemoveInput(tMIDIParser* input);
  void RemoveInput(tMIDIPortIn* input);

  // A callback that feeds the merger as one more source, for an input opened
  // elsewhere; the merger must outlive it.
  tMIDIDataCallback Input();

  uint8_t RunningStatus();

private:
  void Merge(bool error, const tByteArray& data, uint8_t runningState);

  uint8_t FRunningStatus = 0;
  std::vector<std::unique_ptr<tMIDIParser>> fParsers;
  std::vector<std::unique_ptr<tMIDIPortIn>> fPorts;
  std::recursive_mutex fCritical;
  tMIDIDataCallback FMidiDataCallback;
  std::shared_ptr<tMidiDeviceLayer> fLayer;
};

} // namespace orvanet
