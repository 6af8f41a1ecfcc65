/*
 * Tests read and write the raw byte stream of a MIDI device node. The constructor opens the node
 * one way only: a write side that blocks, or a read side that does not block. Write feeds bytes in
 * paced pieces. Read keeps reading and uses poll to wait until it has enough bytes or runs out of
 * time. NodeOfVirmidiPort maps a VirMIDI sequencer port name to its device node path.
 */
#include "RawMidiDevice.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace orvanet {

TRawMidiDevice::TRawMidiDevice(const std::string& path, bool forWriting) {
  // By operator precedence only the read branch gets O_NONBLOCK, and both branches get O_CLOEXEC;
  // Read depends on reads returning EAGAIN instead of blocking.
  fFd = ::open(path.c_str(), (forWriting ? O_WRONLY : O_RDONLY | O_NONBLOCK) | O_CLOEXEC);
  // Input starts with the first read: what the device gets before is dropped.
  uint8_t none;
  if (fFd >= 0 && !forWriting) [[maybe_unused]]
    auto n = ::read(fFd, &none, 0);
}

TRawMidiDevice::~TRawMidiDevice() {
  if (fFd >= 0) ::close(fFd);
}

bool TRawMidiDevice::Write(const std::vector<uint8_t>& bytes, size_t chunk) {
  // A short write moves pos by what was accepted; for example 200 bytes with chunk 64 go out as
  // 64, 64, 64 and 8, with a 1 ms pause after each.
  for (size_t pos = 0; pos < bytes.size();) {
    size_t piece = std::min(chunk, bytes.size() - pos);
    ssize_t n = ::write(fFd, bytes.data() + pos, piece);
    // An interrupted write sends the same piece again, and the pause is skipped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pos += static_cast<size_t>(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<uint8_t> TRawMidiDevice::Read(size_t count, std::chrono::milliseconds timeout) {
  std::vector<uint8_t> bytes;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  uint8_t buf[4096];
  while (bytes.size() < count) {
    // Each read appends everything it got, so the result can hold more than count bytes; after a
    // timeout it holds fewer.
    ssize_t n = ::read(fFd, buf, sizeof buf);
    if (n > 0) {
      bytes.insert(bytes.end(), buf, buf + n);
      continue;
    }
    // A zero-byte read falls through to the wait, the same as EAGAIN.
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{fFd, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
  return bytes;
}

std::string TRawMidiDevice::NodeOfVirmidiPort(const std::string& portName) {
  int card = -1, device = -1;
  // For example "VirMIDI 2-0" gives "/dev/snd/midiC2D0"; a name that does not match returns an
  // empty string.
  if (std::sscanf(portName.c_str(), "VirMIDI %d-%d", &card, &device) != 2) return {};
  return "/dev/snd/midiC" + std::to_string(card) + "D" + std::to_string(device);
}

} // namespace orvanet
