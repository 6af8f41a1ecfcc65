#pragma once
// The MIDI device layer on the ALSA sequencer. Inputs are the readable ports
// and outputs the writable ports of other clients, in client and port order,
// named as `aconnect -l` shows them. Opening a device connects it to a port of
// this layer's own client ("Orvanet MIDI"), whose reader thread turns events
// into short messages and SysEx buffers. Without a sequencer the lists are
// empty and nothing can be opened.

#include "midi/MidiDevices.h"

#include <memory>
#include <mutex>

namespace orvanet {

class tAlsaMidiDevices : public tMidiDeviceLayer {
public:
  static constexpr const char* kClientName = "Orvanet MIDI";

  tAlsaMidiDevices();
  ~tAlsaMidiDevices() override;

  tMidiDeviceList InputDevices() override;
  tMidiDeviceList OutputDevices() override;
  int OpenInput(const tMidiDeviceEntry& device, tMidiInSink& sink,
                std::unique_ptr<tMidiInHandle>& handle) override;
  int OpenOutput(const tMidiDeviceEntry& device, std::unique_ptr<tMidiOutHandle>& handle) override;

  struct tClient;

private:
  std::shared_ptr<tClient> Client();
  tMidiDeviceList List(bool inputs);

  std::mutex fLock;
  std::shared_ptr<tClient> fClient;
};

} // namespace orvanet
