#pragma once
// A sequencer client that plays "the application on the other side" in the
// virtual-machine tests: it lists the sequencer's ports, connects its one port
// to or from any other port, sends MIDI bytes as events and collects the bytes
// of the events it receives.

#include <alsa/asoundlib.h>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace orvanet {

struct tSeqPortEntry {
  int client = 0;
  int port = 0;
  std::string clientName;
  std::string portName;
  unsigned caps = 0;
  unsigned type = 0;
};

class TSeqTestClient {
public:
  // Opens the sequencer as client `name` with one readable and writable port
  // and, unless 0, an input pool of `inputPool` cells (ALSA's default is 200:
  // a few kilobytes of SysEx). Throws std::runtime_error when the sequencer
  // cannot be opened.
  explicit TSeqTestClient(const std::string& name, int inputPool = 0);
  ~TSeqTestClient();
  TSeqTestClient(const TSeqTestClient&) = delete;
  TSeqTestClient& operator=(const TSeqTestClient&) = delete;

  int Client() const { return fClient; }
  int Port() const { return fPort; }

  // Every port of every client, as `aconnect -l` would list them.
  std::vector<tSeqPortEntry> ListPorts() const;
  std::optional<tSeqPortEntry> FindPort(const std::string& portName) const;
  // Waits until a port of that name exists (true) or `timeout` has passed.
  bool WaitForPort(const std::string& portName, bool present,
                   std::chrono::milliseconds timeout) const;

  // How many subscribers read from `client`:`port`.
  int ReadSubscribers(int client, int port) const;

  // Subscriptions: our port writes to (`ConnectTo`) or reads from (`ConnectFrom`) another.
  bool ConnectTo(int client, int port);
  bool ConnectFrom(int client, int port);

  // Sends MIDI bytes to every subscriber, SysEx in chunks of `chunk` bytes.
  bool Send(const std::vector<uint8_t>& bytes, size_t chunk = 256);
  // Collects received bytes until `count` have arrived or `timeout` has passed.
  // Throws std::runtime_error when the sequencer reports that input was lost.
  std::vector<uint8_t> Receive(size_t count, std::chrono::milliseconds timeout);
  // Receive on a thread of its own; the client is not used otherwise meanwhile.
  std::future<std::vector<uint8_t>> ReceiveAsync(size_t count, std::chrono::milliseconds timeout);

private:
  snd_seq_t* fSeq = nullptr;
  snd_midi_event_t* fDecoder = nullptr;
  int fClient = -1;
  int fPort = -1;
};

// A SysEx block of `length` bytes (F0 ... F7) whose data bytes count up from `seed`.
std::vector<uint8_t> TestSysex(size_t length, uint8_t seed = 0);

// Empty when `got` equals `want`; else their sizes and the first difference,
// readable where gtest would print kilobytes.
std::string Difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want);

// Starts a tool (aconnect, aseqdump...) and returns its standard output.
std::string RunTool(const std::string& commandLine);

} // namespace orvanet
