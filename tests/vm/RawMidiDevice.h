#pragma once
// A raw MIDI device node (/dev/snd/midiCxDy) opened directly: the "cable" side
// of a snd-virmidi card, whose sequencer port looks like hardware to the
// device lists. Bytes written here come out of that port; events sent to the
// port come out here.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvanet {

class TRawMidiDevice {
public:
  // `path` opened for reading or writing; Ok() tells whether that worked.
  TRawMidiDevice(const std::string& path, bool forWriting);
  ~TRawMidiDevice();
  TRawMidiDevice(const TRawMidiDevice&) = delete;
  TRawMidiDevice& operator=(const TRawMidiDevice&) = delete;

  bool Ok() const { return fFd >= 0; }
  // Writes in pieces of `chunk` bytes with a short pause after each, about
  // twenty times as fast as a MIDI cable.
  bool Write(const std::vector<uint8_t>& bytes, size_t chunk = 64);
  // Reads until `count` bytes came or `timeout` passed. The node keeps only a
  // few kilobytes: read while the other side sends.
  std::vector<uint8_t> Read(size_t count, std::chrono::milliseconds timeout);

  // The node of the sequencer port "VirMIDI C-D": /dev/snd/midiCCDD.
  static std::string NodeOfVirmidiPort(const std::string& portName);

private:
  int fFd = -1;
};

} // namespace orvanet
