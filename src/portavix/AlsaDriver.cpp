// The ALSA driver of libportavix: one sequencer client per process, one
// sequencer port per created name. What applications write to a port reaches
// its callback; portavixSendData goes to the port's subscribers.

#include "midi/AlsaSequencer.h"
#include "midi/MidiGuid.h"
#include "portavix/PortavixDriver.h"
#include "portavix/WakeableThread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <vector>

namespace orvanet::portavix {
namespace {

// SysEx goes out in pieces of this size, as sequencer clients expect.
constexpr size_t kSysexChunk = 256;

struct TAlsaPortState {
  int port = -1;
  TDeliver deliver;
  // Held while the port's callback runs; closing takes it, so no callback
  // runs once closing returns. Recursive: a callback may close its own port.
  std::recursive_mutex deliverLock;
  bool open = true;
  snd_midi_event_t* decoder = nullptr; // used by the reader thread only
  std::mutex encodeLock;
  snd_midi_event_t* encoder = nullptr;

  ~TAlsaPortState() {
    if (decoder) snd_midi_event_free(decoder);
    if (encoder) snd_midi_event_free(encoder);
  }
};

// The process's sequencer client with its ports and reader thread. The reader
// holds it too, so it stays valid while a callback ends it.
struct TAlsaClient {
  explicit TAlsaClient(const std::string& name) : seq(name) {}
  TAlsaSequencer seq;
  std::mutex lock; // guards `ports`
  std::map<int, std::shared_ptr<TAlsaPortState>> ports;

  std::shared_ptr<TAlsaPortState> Find(int port) {
    std::lock_guard guard(lock);
    auto it = ports.find(port);
    return it == ports.end() ? nullptr : it->second;
  }

  void Dispatch(snd_seq_event_t* ev) {
    auto port = Find(ev->dest.port);
    if (!port) return;
    std::lock_guard deliver(port->deliverLock);
    if (!port->open) return;
    if (ev->type == SND_SEQ_EVENT_SYSEX) {
      port->deliver(static_cast<const uint8_t*>(ev->data.ext.ptr), ev->data.ext.len);
      return;
    }
    uint8_t bytes[16];
    const long n = snd_midi_event_decode(port->decoder, bytes, sizeof bytes, ev);
    if (n > 0) port->deliver(bytes, static_cast<size_t>(n));
  }

  void Run(int stopFd) {
    snd_seq_t* handle = seq.Get();
    const int count = snd_seq_poll_descriptors_count(handle, POLLIN);
    std::vector<pollfd> fds(static_cast<size_t>(count) + 1);
    fds[0] = {stopFd, POLLIN, 0};
    snd_seq_poll_descriptors(handle, fds.data() + 1, static_cast<unsigned>(count), POLLIN);
    for (;;) {
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) return;
      snd_seq_event_t* ev = nullptr;
      int result;
      while ((result = snd_seq_event_input(handle, &ev)) >= 0 || result == -ENOSPC) {
        if (result >= 0 && ev) Dispatch(ev);
        pollfd stop{stopFd, POLLIN, 0};
        if (poll(&stop, 1, 0) > 0) return;
      }
      if (result != -EAGAIN) break;
    }
    // The sequencer failed: every port has stopped working.
    std::lock_guard guard(lock);
    for (auto& [id, port] : ports) {
      std::lock_guard deliver(port->deliverLock);
      if (port->open) port->deliver(nullptr, 0);
    }
  }
};

int OutputEvent(snd_seq_t* seq, int port, snd_seq_event_t& ev) {
  snd_seq_ev_set_source(&ev, port);
  snd_seq_ev_set_subs(&ev);
  snd_seq_ev_set_direct(&ev);
  const int result = snd_seq_event_output_direct(seq, &ev);
  if (result >= 0) return 0;
  return result == -EAGAIN || result == -ENOMEM || result == -ENOSPC ? kQueueFull : kNoDriver;
}

class TAlsaPort : public TDriverPort {
public:
  TAlsaPort(std::shared_ptr<TAlsaClient> client, std::shared_ptr<TAlsaPortState> state,
            std::shared_ptr<TWakeableThread> reader)
      : fClient(std::move(client)), fState(std::move(state)), fReader(std::move(reader)) {}
  ~TAlsaPort() override;

  int Send(const uint8_t* bytes, size_t length) override {
    snd_seq_t* seq = fClient->seq.Get();
    if (bytes[0] == 0xF0 || bytes[0] == 0xF7) {
      for (size_t pos = 0; pos < length; pos += kSysexChunk) {
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        const size_t piece = std::min(kSysexChunk, length - pos);
        snd_seq_ev_set_sysex(&ev, piece, const_cast<uint8_t*>(bytes + pos));
        if (int error = OutputEvent(seq, fState->port, ev)) return error;
      }
      return 0;
    }
    std::lock_guard guard(fState->encodeLock);
    snd_midi_event_reset_encode(fState->encoder);
    size_t pos = 0;
    while (pos < length) {
      snd_seq_event_t ev;
      snd_seq_ev_clear(&ev);
      const long used =
          snd_midi_event_encode(fState->encoder, bytes + pos, static_cast<long>(length - pos), &ev);
      if (used <= 0) break;
      pos += static_cast<size_t>(used);
      if (ev.type == SND_SEQ_EVENT_NONE) continue; // incomplete so far
      if (int error = OutputEvent(seq, fState->port, ev)) return error;
    }
    return 0;
  }

  std::vector<uint64_t> Processes() override {
    std::vector<uint64_t> pids;
    snd_seq_query_subscribe_t* query = nullptr;
    snd_seq_client_info_t* info = nullptr;
    snd_seq_query_subscribe_malloc(&query);
    snd_seq_client_info_malloc(&info);
    snd_seq_addr_t root{static_cast<unsigned char>(fClient->seq.ClientId()),
                        static_cast<unsigned char>(fState->port)};
    for (auto kind : {SND_SEQ_QUERY_SUBS_READ, SND_SEQ_QUERY_SUBS_WRITE}) {
      snd_seq_query_subscribe_set_root(query, &root);
      snd_seq_query_subscribe_set_type(query, kind);
      snd_seq_query_subscribe_set_index(query, 0);
      while (snd_seq_query_port_subscribers(fClient->seq.Get(), query) >= 0) {
        const snd_seq_addr_t* other = snd_seq_query_subscribe_get_addr(query);
        if (snd_seq_get_any_client_info(fClient->seq.Get(), other->client, info) >= 0) {
          const int pid = snd_seq_client_info_get_pid(info);
          if (pid > 0 && std::find(pids.begin(), pids.end(), uint64_t(pid)) == pids.end())
            pids.push_back(static_cast<uint64_t>(pid));
        }
        snd_seq_query_subscribe_set_index(query, snd_seq_query_subscribe_get_index(query) + 1);
      }
    }
    snd_seq_client_info_free(info);
    snd_seq_query_subscribe_free(query);
    return pids;
  }

private:
  std::shared_ptr<TAlsaClient> fClient;
  std::shared_ptr<TAlsaPortState> fState;
  std::shared_ptr<TWakeableThread> fReader;
};

class TAlsaDriver : public TDriver {
public:
  std::unique_ptr<TDriverPort> OpenPort(const TPortRequest& request, TDeliver deliver,
                                        int& error) override {
    std::lock_guard guard(fLock);
    if (!fClient) {
      tGUID product;
      std::memcpy(static_cast<void*>(&product), &request.product, sizeof product);
      auto client = std::make_shared<TAlsaClient>(PortavixClientName(product));
      if (!client->seq.Get()) {
        Log("no ALSA sequencer: " + std::string(snd_strerror(client->seq.Error())));
        error = kNoDriver;
        return nullptr;
      }
      fClient = client;
      fReader = std::make_shared<TWakeableThread>("PortavixSeq",
                                                  [client](int stopFd) { client->Run(stopFd); });
    }
    bool taken = false;
    fClient->seq.ForEachPort([&](const tSeqPortInfo& p) { taken |= p.portName == request.name; });
    if (taken) {
      error = kNameInUse;
      ReleaseIfUnused();
      return nullptr;
    }
    auto state = std::make_shared<TAlsaPortState>();
    state->deliver = std::move(deliver);
    if (snd_midi_event_new(16, &state->decoder) < 0 ||
        snd_midi_event_new(16, &state->encoder) < 0) {
      error = kNoDriver;
      ReleaseIfUnused();
      return nullptr;
    }
    snd_midi_event_no_status(state->decoder, 1); // every message with its status
    state->port =
        snd_seq_create_simple_port(fClient->seq.Get(), request.name.c_str(),
                                   SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ |
                                       SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SOFTWARE |
                                       SND_SEQ_PORT_TYPE_APPLICATION);
    if (state->port < 0) {
      error = state->port == -ENOMEM || state->port == -ENOSPC ? kTooManyPorts : kNoDriver;
      ReleaseIfUnused();
      return nullptr;
    }
    {
      std::lock_guard ports(fClient->lock);
      fClient->ports.emplace(state->port, state);
    }
    return std::make_unique<TAlsaPort>(fClient, state, fReader);
  }

  void ClosePort(const std::shared_ptr<TAlsaClient>& client,
                 const std::shared_ptr<TAlsaPortState>& state) {
    {
      std::lock_guard deliver(state->deliverLock);
      state->open = false;
    }
    {
      std::lock_guard ports(client->lock);
      client->ports.erase(state->port);
    }
    snd_seq_delete_simple_port(client->seq.Get(), state->port);
    std::lock_guard guard(fLock);
    ReleaseIfUnused();
  }

private:
  // The client and its reader end with the last port.
  void ReleaseIfUnused() {
    if (!fClient) return;
    {
      std::lock_guard ports(fClient->lock);
      if (!fClient->ports.empty()) return;
    }
    fReader.reset();
    fClient.reset();
  }

  std::mutex fLock;
  std::shared_ptr<TAlsaClient> fClient;
  std::shared_ptr<TWakeableThread> fReader;
};

TAlsaDriver& AlsaDriver() {
  static TAlsaDriver driver;
  return driver;
}

TAlsaPort::~TAlsaPort() {
  AlsaDriver().ClosePort(fClient, fState);
}

} // namespace

TDriver& Driver() {
  return AlsaDriver();
}

} // namespace orvanet::portavix
