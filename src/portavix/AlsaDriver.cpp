// The ALSA driver of libportavix: one sequencer client per process, one
// sequencer port per created name. What applications write to a port reaches
// its callback; portavixSendData goes to the port's subscribers.

#include "midi/AlsaSequencer.h"
#include "midi/MidiGuid.h"
#include "midi/WakeableThread.h"
#include "portavix/PortavixDriver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace orvanet::portavix {
namespace {

// Shared by the port object, the client's `ports` map and any Dispatch in progress, so it outlives
// its map entry while a callback runs.
struct TAlsaPortState {
  int port = -1;
  TDeliver deliver;
  // Held while the port's callback runs; closing takes it, so no callback
  // runs once closing returns. Recursive: a callback may close its own port.
  std::recursive_mutex deliverLock;
  // Cleared by ClosePort under deliverLock. Dispatch and the failure path in Run check it under
  // that lock before calling deliver.
  bool open = true;
  snd_midi_event_t* decoder = nullptr; // used by the reader thread only
  snd_midi_event_t* encoder = nullptr; // used under the sequencer's output lock

  // Runs when the last holder lets go, which may be a Dispatch that is still finishing after the
  // port was closed.
  ~TAlsaPortState() {
    if (decoder) snd_midi_event_free(decoder);
    if (encoder) snd_midi_event_free(encoder);
  }
};

// The process's sequencer client with its ports. The reader thread holds it
// too, so it stays valid while a callback closes the last port.
struct TAlsaClient {
  explicit TAlsaClient(const std::string& name) : seq(name) {}
  TAlsaSequencer seq;
  std::mutex lock; // guards `ports`
  std::map<int, std::shared_ptr<TAlsaPortState>> ports;

  // Returns a copy of the pointer, so the state stays valid after `lock` is released even if
  // ClosePort erases the entry.
  std::shared_ptr<TAlsaPortState> Find(int port) {
    std::lock_guard guard(lock);
    auto it = ports.find(port);
    return it == ports.end() ? nullptr : it->second;
  }

  // Events for a port number that is not in the map are dropped. The ports lock is released before
  // deliverLock is taken. A Decode result of 0 or less delivers nothing.
  void Dispatch(const snd_seq_event_t* ev) {
    auto port = Find(ev->dest.port);
    if (!port) return;
    std::lock_guard deliver(port->deliverLock);
    if (!port->open) return;
    uint8_t buffer[16];
    const uint8_t* bytes = nullptr;
    const long n = TAlsaSequencer::Decode(port->decoder, ev, buffer, sizeof buffer, &bytes);
    if (n > 0) port->deliver(bytes, static_cast<size_t>(n));
  }

  // ReadEvents returning true is a regular stop through stopFd. False means failure: every port
  // still open gets length 0, which TDeliver defines as "stopped working".
  void Run(int stopFd) {
    if (seq.ReadEvents(stopFd, [this](snd_seq_event_t* ev) { Dispatch(ev); })) return;
    Log("the sequencer failed: every port stopped working");
    std::lock_guard guard(lock);
    for (auto& [id, port] : ports) {
      std::lock_guard deliver(port->deliverLock);
      if (port->open) port->deliver(nullptr, 0);
    }
  }
};

class TAlsaPort : public TDriverPort {
public:
  TAlsaPort(std::shared_ptr<TAlsaClient> client, std::shared_ptr<TAlsaPortState> state,
            std::shared_ptr<TWakeableThread> reader)
      : fClient(std::move(client)), fState(std::move(state)), fReader(std::move(reader)) {}
  ~TAlsaPort() override;

  // Output's 0 is success. -EAGAIN, -ENOMEM and -ENOSPC become kQueueFull, and any other result
  // becomes kNoDriver.
  int Send(const uint8_t* bytes, size_t length) override {
    const int result = fClient->seq.Output(fState->port, fState->encoder, bytes, length);
    if (result == 0) return 0;
    return result == -EAGAIN || result == -ENOMEM || result == -ENOSPC ? kQueueFull : kNoDriver;
  }

  // Walks the subscribers in both directions by index until the query fails. Only positive pids
  // are kept, each once, so an application that both reads and writes counts once.
  std::vector<uint64_t> Processes() override {
    std::vector<uint64_t> pids;
    snd_seq_t* seq = fClient->seq.Get();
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
      while (snd_seq_query_port_subscribers(seq, query) >= 0) {
        const snd_seq_addr_t* other = snd_seq_query_subscribe_get_addr(query);
        if (snd_seq_get_any_client_info(seq, other->client, info) >= 0) {
          const auto pid = static_cast<uint64_t>(snd_seq_client_info_get_pid(info));
          if (pid > 0 && std::find(pids.begin(), pids.end(), pid) == pids.end())
            pids.push_back(pid);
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
  // Every port shares the client and reader with the driver, so both live until the last port
  // object is gone, even after ReleaseIfUnused has dropped the driver's references.
  std::shared_ptr<TWakeableThread> fReader;
};

class TAlsaDriver : public TDriver {
public:
  // The first port creates the client and starts its reader thread. If the sequencer cannot be
  // opened, nothing is kept and kNoDriver is returned. A failed MakePort releases a client that
  // has no ports.
  std::unique_ptr<TDriverPort> OpenPort(const TPortRequest& request, TDeliver deliver,
                                        int& error) override {
    std::lock_guard guard(fLock);
    if (!fClient) {
      tGUID product;
      // Copies the request's bytes unchanged into the tGUID that PortavixClientName takes.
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
    auto port = MakePort(request, std::move(deliver), error);
    if (!port) ReleaseIfUnused();
    return port;
  }

  // Clearing `open` first waits out a running callback, and any Dispatch that already holds the
  // state then delivers nothing. The port is then erased from the map, then deleted from the
  // sequencer, and the client is released if it was the last.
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
  // Called with fLock held and fClient set. A name already used by one of the client's ports gives
  // kNameInUse. When a later step fails, the state is freed and its destructor frees any coder
  // already made.
  std::unique_ptr<TDriverPort> MakePort(const TPortRequest& request, TDeliver deliver, int& error) {
    bool taken = false;
    fClient->seq.ForEachPort([&](const tSeqPortInfo& p) { taken |= p.portName == request.name; });
    if (taken) {
      error = kNameInUse;
      return nullptr;
    }
    auto state = std::make_shared<TAlsaPortState>();
    state->deliver = std::move(deliver);
    if (snd_midi_event_new(16, &state->decoder) < 0 ||
        snd_midi_event_new(16, &state->encoder) < 0) {
      error = kNoDriver;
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
      // -ENOMEM and -ENOSPC become kTooManyPorts, and every other failure becomes kNoDriver.
      error = state->port == -ENOMEM || state->port == -ENOSPC ? kTooManyPorts : kNoDriver;
      return nullptr;
    }
    {
      std::lock_guard ports(fClient->lock);
      // Added only once the port exists, so Dispatch finds only ports that are fully set up.
      fClient->ports.emplace(state->port, state);
    }
    return std::make_unique<TAlsaPort>(fClient, state, fReader);
  }

  // The client and its reader end with the last port.
  void ReleaseIfUnused() {
    // Called with fLock held. The reader is dropped before the client.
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
  // A function-local static: built on the first call, with initialization that is thread-safe in
  // C++11.
  static TAlsaDriver driver;
  return driver;
}

TAlsaPort::~TAlsaPort() {
  // Closing goes through the driver, which also releases the client after the last port.
  AlsaDriver().ClosePort(fClient, fState);
}

} // namespace

TDriver& Driver() {
  return AlsaDriver();
}

} // namespace orvanet::portavix
