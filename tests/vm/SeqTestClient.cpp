/*
 * A test sequencer client opens ALSA's sequencer in non-blocking duplex mode and owns one port
 * plus a decoder for its input. Send runs raw MIDI bytes through a temporary encoder and delivers
 * each finished event directly to every subscriber of that port. Receive turns incoming events
 * back into bytes: SysEx payloads are copied as they are, and other events go through the decoder.
 * Port listing, subscription and subscriber queries all go through the same handle. Free helpers
 * build test SysEx blocks, describe byte mismatches and capture a tool's output.
 */
#include "SeqTestClient.h"

#include <array>
#include <cstdio>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <thread>

namespace orvanet {

namespace {

// Buffer size of the decoder that Receive uses for non-SysEx events.
constexpr size_t kEncodeBuffer = 256;

std::string SeqError(const char* what, int err) {
  return std::string(what) + ": " + snd_strerror(err);
}

} // namespace

TSeqTestClient::TSeqTestClient(const std::string& name, int inputPool) {
  // Non-blocking mode makes event input and direct output return -EAGAIN instead of waiting;
  // Receive and Send wait on that themselves.
  int err = snd_seq_open(&fSeq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
  if (err < 0) throw std::runtime_error(SeqError("snd_seq_open", err));
  snd_seq_set_client_name(fSeq, name.c_str());
  // Zero or a negative value keeps the library's default input pool.
  if (inputPool > 0) snd_seq_set_client_pool_input(fSeq, inputPool);
  fClient = snd_seq_client_id(fSeq);
  fPort =
      snd_seq_create_simple_port(fSeq, (name + " port").c_str(),
                                 SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ |
                                     SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                 SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  // A throwing constructor never runs the destructor, so the handle is closed here before the
  // throw.
  if (fPort < 0 || snd_midi_event_new(kEncodeBuffer, &fDecoder) < 0) {
    snd_seq_close(fSeq);
    throw std::runtime_error(SeqError("snd_seq_create_simple_port", fPort));
  }
  // Every decoded message carries its own status byte, so two note-ons come back as 90 3C 64 90 3E
  // 64 and match the sent bytes exactly.
  snd_midi_event_no_status(fDecoder, 1);
}

TSeqTestClient::~TSeqTestClient() {
  snd_midi_event_free(fDecoder);
  snd_seq_close(fSeq);
}

std::vector<tSeqPortEntry> TSeqTestClient::ListPorts() const {
  std::vector<tSeqPortEntry> ports;
  snd_seq_client_info_t* cinfo;
  snd_seq_port_info_t* pinfo;
  snd_seq_client_info_alloca(&cinfo);
  snd_seq_port_info_alloca(&pinfo);
  // Client and port ids of -1 start the next-queries at the lowest id, so the walk covers each
  // client and then each of its ports in ascending order.
  snd_seq_client_info_set_client(cinfo, -1);
  while (snd_seq_query_next_client(fSeq, cinfo) >= 0) {
    snd_seq_port_info_set_client(pinfo, snd_seq_client_info_get_client(cinfo));
    snd_seq_port_info_set_port(pinfo, -1);
    while (snd_seq_query_next_port(fSeq, pinfo) >= 0) {
      ports.push_back({snd_seq_port_info_get_client(pinfo), snd_seq_port_info_get_port(pinfo),
                       snd_seq_client_info_get_name(cinfo), snd_seq_port_info_get_name(pinfo),
                       snd_seq_port_info_get_capability(pinfo), snd_seq_port_info_get_type(pinfo)});
    }
  }
  return ports;
}

// Names need not be unique; the first match in id order is returned.
std::optional<tSeqPortEntry> TSeqTestClient::FindPort(const std::string& portName) const {
  for (auto& entry : ListPorts())
    if (entry.portName == portName) return entry;
  return std::nullopt;
}

bool TSeqTestClient::WaitForPort(const std::string& portName, bool present,
                                 std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is checked every 10 ms and once more after the deadline has passed; with present
  // false this waits for the port to disappear.
  while (FindPort(portName).has_value() != present) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int TSeqTestClient::ReadSubscribers(int client, int port) const {
  snd_seq_query_subscribe_t* query;
  snd_seq_query_subscribe_alloca(&query);
  // Client and port are narrowed to unsigned char, so ids above 255 wrap.
  snd_seq_addr_t root{static_cast<unsigned char>(client), static_cast<unsigned char>(port)};
  snd_seq_query_subscribe_set_root(query, &root);
  snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
  snd_seq_query_subscribe_set_index(query, 0);
  int count = 0;
  // The index is stepped from 0 until the query fails, which counts the subscribers one by one.
  while (snd_seq_query_port_subscribers(fSeq, query) >= 0) {
    ++count;
    snd_seq_query_subscribe_set_index(query, snd_seq_query_subscribe_get_index(query) + 1);
  }
  return count;
}

bool TSeqTestClient::ConnectTo(int client, int port) {
  return snd_seq_connect_to(fSeq, fPort, client, port) >= 0;
}

bool TSeqTestClient::ConnectFrom(int client, int port) {
  return snd_seq_connect_from(fSeq, fPort, client, port) >= 0;
}

bool TSeqTestClient::Send(const std::vector<uint8_t>& bytes, size_t chunk) {
  snd_midi_event_t* encoder = nullptr;
  // Each call has its own encoder whose buffer is chunk bytes; a SysEx longer than that leaves in
  // several events, so 64 KiB with the default 256 gives about 256 events.
  if (snd_midi_event_new(chunk, &encoder) < 0) return false;
  std::unique_ptr<snd_midi_event_t, decltype(&snd_midi_event_free)> owner(encoder,
                                                                          snd_midi_event_free);
  snd_seq_event_t ev;
  snd_seq_ev_clear(&ev);
  for (uint8_t byte : bytes) {
    // Bytes that do not finish an event stay in the encoder until a later byte finishes it.
    if (snd_midi_event_encode_byte(encoder, byte, &ev) != 1) continue;
    bool sysex = ev.type == SND_SEQ_EVENT_SYSEX;
    snd_seq_ev_set_source(&ev, fPort);
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    // A full receiver makes the sequencer refuse the event: wait for it a while.
    int err;
    // Each event gets its own 10 s limit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((err = snd_seq_event_output_direct(fSeq, &ev)) == -EAGAIN &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Events already delivered stay delivered when a later one fails.
    if (err < 0) return false;
    // A reader on the other side drops what does not fit into its input pool;
    // a short pause per SysEx chunk keeps a long block within it.
    if (sysex) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Clearing stops the next event from inheriting the fields set above.
    snd_seq_ev_clear(&ev);
  }
  return true;
}

std::vector<uint8_t> TSeqTestClient::Receive(size_t count, std::chrono::milliseconds timeout) {
  std::vector<uint8_t> bytes;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The descriptors are fetched once and reused for each wait.
  int nfds = snd_seq_poll_descriptors_count(fSeq, POLLIN);
  std::vector<pollfd> fds(nfds);
  snd_seq_poll_descriptors(fSeq, fds.data(), nfds, POLLIN);
  while (bytes.size() < count) {
    snd_seq_event_t* ev = nullptr;
    int err = snd_seq_event_input(fSeq, &ev);
    if (err == -EAGAIN) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      poll(fds.data(), fds.size(), static_cast<int>(left.count()));
      continue;
    }
    if (err < 0 || !ev) {
      // Other errors and null events are skipped, and input continues.
      if (err == -ENOSPC) throw std::runtime_error("sequencer input overflow");
      continue;
    }
    if (ev->type == SND_SEQ_EVENT_SYSEX) {
      // SysEx data is appended raw, without the decoder, so the pieces join in arrival order; the
      // data is copied before the next input call can reuse it.
      auto* data = static_cast<const uint8_t*>(ev->data.ext.ptr);
      bytes.insert(bytes.end(), data, data + ev->data.ext.len);
      continue;
    }
    std::array<unsigned char, 16> buf;
    long n = snd_midi_event_decode(fDecoder, buf.data(), buf.size(), ev);
    // Events that decode to no bytes, such as non-MIDI notices, add nothing.
    if (n > 0) bytes.insert(bytes.end(), buf.begin(), buf.begin() + n);
  }
  return bytes;
}

std::future<std::vector<uint8_t>> TSeqTestClient::ReceiveAsync(size_t count,
                                                               std::chrono::milliseconds timeout) {
  // The lambda captures this, so the client must stay alive until the future has been read.
  return std::async(std::launch::async, [this, count, timeout] { return Receive(count, timeout); });
}

std::vector<uint8_t> TestSysex(size_t length, uint8_t seed) {
  std::vector<uint8_t> sysex(length);
  // Each data byte is reduced below 0x80; for example length 5 and seed 1 give F0 02 03 04 F7.
  for (size_t i = 0; i < length; ++i) sysex[i] = static_cast<uint8_t>((i + seed) % 0x80);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  return sysex;
}

std::string Difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got == want) return {};
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  char text[160];
  // The to_string temporaries live until snprintf returns, so their c_str pointers stay valid; any
  // longer text is cut to 159 characters.
  std::snprintf(text, sizeof text, "got %zu bytes, want %zu; first difference at %zu: %s vs %s",
                got.size(), want.size(), i, i < got.size() ? std::to_string(got[i]).c_str() : "end",
                i < want.size() ? std::to_string(want[i]).c_str() : "end");
  return text;
}

std::string RunTool(const std::string& commandLine) {
  std::string out;
  // The command runs through the shell, and pclose is called when pipe goes out of scope; only
  // standard output is captured, and the exit status is dropped.
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(commandLine.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  return out;
}

} // namespace orvanet
