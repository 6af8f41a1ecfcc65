#pragma once
// An in-memory MIDI device layer for tests: devices are added by name, an open
// input is played from the test's thread as the device's thread would, and
// what goes to an output is recorded.

#include "midi/ByteArray.h"
#include "midi/MidiDevices.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvanet {

class tFakeMidiDevices : public tMidiDeviceLayer,
                         public std::enable_shared_from_this<tFakeMidiDevices> {
public:
  struct tSent {
    bool Long = false; // sent as a long message
    tByteArray Data;
  };

  void AddInput(const std::string& name, const tMidiInfo& info = {});
  void AddOutput(const std::string& name, const tMidiInfo& info = {});
  void RemoveDevice(const std::string& name);
  // The next openings fail with `code` (0 again to let them succeed).
  void SetOpenError(int code);

  // Plays bytes on input `name` if it is open and started: every message but
  // SysEx as a short message, SysEx through the port's buffers. False when
  // nobody listens.
  bool Play(const std::string& name, const tByteArray& bytes);
  // What output `name` was sent since it was opened.
  std::vector<tSent> Sent(const std::string& name);
  bool IsOpen(const std::string& name);
  // How often the device was opened.
  int OpenCount(const std::string& name);

  tMidiDeviceList InputDevices() override;
  tMidiDeviceList OutputDevices() override;
  int OpenInput(const tMidiDeviceEntry& device, tMidiInSink& sink,
                std::unique_ptr<tMidiInHandle>& handle) override;
  int OpenOutput(const tMidiDeviceEntry& device, std::unique_ptr<tMidiOutHandle>& handle) override;

  struct tDevice;

private:
  tMidiDeviceList List(bool inputs);
  std::shared_ptr<tDevice> Find(const std::string& name);

  std::mutex fLock;
  std::vector<std::shared_ptr<tDevice>> fDevices;
  int fOpenError = 0;
  uint64_t fNextKey = 1;
};

} // namespace orvanet
