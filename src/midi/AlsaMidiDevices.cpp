/*
 * Lists and opens MIDI devices through the ALSA sequencer. One sequencer client, created on first
 * use, is shared by every handle. Its reader thread passes each incoming event to Dispatch, which
 * finds the open input by the event's destination port and lets that input decode the event for
 * its sink. Every opened device gets a port of this client connected to it, numbered by
 * CreatePort. Outputs send short messages at once unless something is queued, and long messages go
 * to a per-handle worker that sends SysEx in paced pieces.
 */
#include "midi/AlsaMidiDevices.h"

#include "common/Diag.h"
#include "midi/AlsaSequencer.h"
#include "midi/MIDICommands.h"
#include "midi/SysexBufferQueue.h"
#include "midi/WakeableThread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

namespace orvanet {
namespace {

constexpr int kOutputWaitMs = 2000;
constexpr int kPortNumbers = 250;
// How fast SysEx is handed on: a hardware port at the MIDI wire's speed
// (10 bits a byte at 31,250 baud), any other port at 256 bytes a millisecond.
constexpr std::chrono::microseconds kHardwarePerByte{320};
// For example, a 256-byte piece waits 81.92 ms on a hardware port and 1.024 ms on any other port.
constexpr std::chrono::microseconds kSoftwarePerByte{4};

// Packs the client above an 8-bit port, e.g. client 128, port 1 gives 32769. Connect and
// PacePerByte decode it as Key >> 8 and Key & 0xFF.
uint64_t KeyOf(int client, int port) {
  return static_cast<uint64_t>(client) << 8 | unsigned(port);
}

// One open input: the port of our client that the device is connected to.
struct tAlsaInput {
  // The port of our client, used as the key of tClient::inputs. It stays -1 until Connect
  // succeeds.
  int port = -1;
  tMidiInSink* sink = nullptr;
  // Held while the sink runs; closing takes it, so the sink is never called
  // after closing returns.
  std::recursive_mutex deliverLock;
  // `open` is cleared only by the handle's destructor, and `started` follows Start and Stop.
  // Deliver drops every event unless both are true.
  bool open = true;
  bool started = false;
  // Owned by this input and freed with it, including when OpenInput fails after creating it.
  snd_midi_event_t* decoder = nullptr;
  tSysexBufferQueue buffers;

  ~tAlsaInput() {
    if (decoder) snd_midi_event_free(decoder);
  }

  // Runs on the reader thread. The lock is recursive, so a sink called from here may call Start,
  // Stop or close the handle on the same thread without deadlocking.
  void Deliver(const snd_seq_event_t* ev) {
    std::lock_guard lock(deliverLock);
    if (!open || !started) return;
    uint8_t buffer[16];
    const uint8_t* bytes = nullptr;
    const long n = TAlsaSequencer::Decode(decoder, ev, buffer, sizeof buffer, &bytes);
    // An event that decodes to nothing, or fails to decode, is dropped.
    if (n <= 0) return;
    // SysEx goes to the buffer queue, which fills the blocks that AddBuffer supplied. Other
    // messages of 1 to 3 bytes are packed into one short message, and longer non-SysEx results are
    // dropped.
    if (ev->type == SND_SEQ_EVENT_SYSEX)
      buffers.Feed(bytes, static_cast<size_t>(n), *sink);
    else if (n <= 3)
      sink->MidiInData(PackShortMessage(bytes, static_cast<size_t>(n)));
  }
};

} // namespace

// The layer's sequencer client, its open inputs and its reader thread. The
// reader holds it, so it outlives a handle closed from the sink.
struct tAlsaMidiDevices::tClient {
  TAlsaSequencer seq{kClientName};
  int nextPort = 0;
  std::mutex lock; // guards `inputs`
  // Keyed by our own port number, which arrives as ev->dest.port on each event.
  std::map<int, std::shared_ptr<tAlsaInput>> inputs;
  std::unique_ptr<TWakeableThread> reader;

  void Dispatch(const snd_seq_event_t* ev) {
    std::shared_ptr<tAlsaInput> input;
    {
      // The shared_ptr is copied under the lock and the lock is released before Deliver. The sink
      // therefore never runs under the map lock, and the input survives being erased while it
      // delivers.
      std::lock_guard guard(lock);
      auto it = inputs.find(ev->dest.port);
      if (it == inputs.end()) return;
      input = it->second;
    }
    input->Deliver(ev);
  }

  // A port of our own for one device, connected to it. Negative on failure.
  int Connect(const tMidiDeviceEntry& device, bool input) {
    const int port = CreatePort(device.Name, input);
    if (port < 0) return port;
    // The device's client and port are recovered from the key that KeyOf built.
    const int client = static_cast<int>(device.Key >> 8);
    const int devicePort = static_cast<int>(device.Key & 0xFF);
    // An input connects the device to our port so we receive its events. An output connects our
    // port to the device.
    const int result = input ? snd_seq_connect_from(seq.Get(), port, client, devicePort)
                             : snd_seq_connect_to(seq.Get(), port, client, devicePort);
    if (result < 0) {
      // A port whose connection failed is deleted at once, so no unconnected port is left behind.
      // The ALSA error is returned.
      snd_seq_delete_simple_port(seq.Get(), port);
      return result;
    }
    return port;
  }

  // Port numbers are not reused at once: events still on their way to a
  // closed port must not reach the device opened next.
  int CreatePort(const std::string& name, bool input) {
    snd_seq_port_info_t* info = nullptr;
    snd_seq_port_info_malloc(&info);
    std::unique_ptr<snd_seq_port_info_t, void (*)(snd_seq_port_info_t*)> free(
        info, snd_seq_port_info_free);
    snd_seq_port_info_set_name(info, name.c_str());
    // An input port must accept events written to it, and an output port must let the device read
    // from it.
    snd_seq_port_info_set_capability(info, input ? SND_SEQ_PORT_CAP_WRITE : SND_SEQ_PORT_CAP_READ);
    snd_seq_port_info_set_type(info,
                               SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    snd_seq_port_info_set_port_specified(info, 1);
    int result = -EBUSY;
    // Starts at nextPort and moves on after each attempt, wrapping at 250. If nextPort is 249, the
    // tries are 249, 0, 1 and so on. After 250 failures, the last error is returned.
    for (int tries = 0; tries < kPortNumbers && result < 0; ++tries) {
      snd_seq_port_info_set_port(info, nextPort);
      nextPort = (nextPort + 1) % kPortNumbers;
      result = snd_seq_create_port(seq.Get(), info);
    }
    return result < 0 ? result : snd_seq_port_info_get_port(info);
  }
};

namespace {

class tAlsaInHandle : public tMidiInHandle {
public:
  tAlsaInHandle(std::shared_ptr<tAlsaMidiDevices::tClient> client,
                std::shared_ptr<tAlsaInput> input)
      : fClient(std::move(client)), fInput(std::move(input)) {}
  // Clearing `open` under deliverLock waits for any running Deliver to finish, and no later
  // Deliver reaches the sink. The entry is then removed from the map, so Dispatch stops finding
  // it, and only after that is the port deleted.
  ~tAlsaInHandle() override {
    {
      std::lock_guard lock(fInput->deliverLock);
      fInput->open = false;
      fInput->buffers.Clear();
    }
    {
      std::lock_guard guard(fClient->lock);
      fClient->inputs.erase(fInput->port);
    }
    snd_seq_delete_simple_port(fClient->seq.Get(), fInput->port);
  }
  // Blocks for SysEx input are held by the queue until Deliver fills them, or until closing clears
  // them.
  int AddBuffer(tMIDISysex* buffer) override {
    fInput->buffers.Add(buffer);
    return MMSYSERR_NOERROR;
  }
  int Start() override { return SetStarted(true); }
  int Stop() override { return SetStarted(false); }

private:
  int SetStarted(bool started) {
    // Taking deliverLock means Stop waits for a delivery already running, so the sink gets nothing
    // after Stop returns.
    std::lock_guard lock(fInput->deliverLock);
    fInput->started = started;
    return MMSYSERR_NOERROR;
  }
  std::shared_ptr<tAlsaMidiDevices::tClient> fClient;
  std::shared_ptr<tAlsaInput> fInput;
};

// An open output. Long messages go out in pieces at a pace the receiver can
// take (a hardware port: the MIDI wire's 3125 bytes per second), from a
// thread of the handle, so the sender never waits for a long block; short
// messages queue behind them to keep the order.
class tAlsaOutHandle : public tMidiOutHandle {
public:
  // Takes ownership of the port and the encoder, and frees both in the destructor.
  tAlsaOutHandle(std::shared_ptr<tAlsaMidiDevices::tClient> client, int port,
                 snd_midi_event_t* encoder, std::chrono::microseconds perByte)
      : fClient(std::move(client)), fPort(port), fEncoder(encoder), fPerByte(perByte) {}
  ~tAlsaOutHandle() override {
    {
      std::lock_guard lock(fQueueLock);
      // Joining the worker before deleting the port means no piece is sent to a deleted port.
      // Blocks still queued are destroyed with the deque.
      fStop = true;
    }
    fWake.notify_all();
    if (fWorker.joinable()) fWorker.join();
    snd_seq_delete_simple_port(fClient->seq.Get(), fPort);
    snd_midi_event_free(fEncoder);
  }
  int ShortMsg(uint32_t message) override {
    // The message is packed low byte first, e.g. 0x00403C90 gives the bytes 90 3C 40.
    // MidiStatusLength decides how many of them are sent.
    const uint8_t bytes[3] = {static_cast<uint8_t>(message), static_cast<uint8_t>(message >> 8),
                              static_cast<uint8_t>(message >> 16)};
    const int length = MidiStatusLength(bytes[0]);
    if (length <= 0) return MMSYSERR_INVALPARAM;
    {
      std::lock_guard lock(fQueueLock);
      // While the worker is sending or holds queued blocks, a short message joins the queue so it
      // goes out after them. Otherwise it is sent at once on the caller's thread.
      if (fBusy || !fQueue.empty()) {
        fQueue.emplace_back(std::make_unique<tMIDISysex>(this, tByteArray(bytes, bytes + length)));
        fWake.notify_all();
        return MMSYSERR_NOERROR;
      }
    }
    return Result(
        fClient->seq.Output(fPort, fEncoder, bytes, static_cast<size_t>(length), kOutputWaitMs));
  }
  int LongMsg(std::unique_ptr<tMIDISysex> block) override {
    std::lock_guard lock(fQueueLock);
    // The worker starts with the first long message. The return value means the message was
    // queued, not sent.
    if (!fWorker.joinable()) fWorker = std::thread([this] { Work(); });
    fQueue.push_back(std::move(block));
    fWake.notify_all();
    return MMSYSERR_NOERROR;
  }

private:
  static int Result(int alsa) {
    if (alsa == 0) return MMSYSERR_NOERROR;
    // -EAGAIN and -ENOMEM map to MMSYSERR_NOMEM, and every other nonzero value maps to
    // MMSYSERR_ERROR.
    return alsa == -EAGAIN || alsa == -ENOMEM ? MMSYSERR_NOMEM : MMSYSERR_ERROR;
  }

  void Work() {
    pthread_setname_np(pthread_self(), "MIDIOutPacer");
    std::unique_lock lock(fQueueLock);
    for (;;) {
      // fStop is checked before a block is taken, so a stop request leaves the rest of the queue
      // unsent.
      fWake.wait(lock, [&] { return fStop || !fQueue.empty(); });
      if (fStop) return;
      std::unique_ptr<tMIDISysex> block = std::move(fQueue.front());
      fQueue.pop_front();
      // fBusy stays true while the lock is released for sending, so ShortMsg queues rather than
      // overtaking the block in flight.
      fBusy = true;
      lock.unlock();
      const bool stopped = Send(*block);
      lock.lock();
      fBusy = false;
      if (stopped) return;
    }
  }

  // Sends one queued message; true if the handle is closing.
  bool Send(const tMIDISysex& block) {
    const uint8_t* bytes = block.Data();
    const size_t length = block.BytesRecorded();
    // A queued short message goes out as one event. Blocks starting with F0, or F7 for a
    // continuation, are sent in pieces.
    if (bytes[0] != 0xF0 && bytes[0] != 0xF7) {
      fClient->seq.Output(fPort, fEncoder, bytes, length, kOutputWaitMs);
      return false;
    }
    for (size_t pos = 0; pos < length; pos += TAlsaSequencer::kSysexChunk) {
      const size_t piece = std::min(TAlsaSequencer::kSysexChunk, length - pos);
      // A piece the sequencer did not take is logged, and the remaining pieces still go out.
      if (fClient->seq.OutputSysexPiece(fPort, bytes + pos, piece, kOutputWaitMs) != 0)
        DebugOutput("midi-out: a piece of SysEx was not taken by the sequencer");
      std::unique_lock lock(fQueueLock);
      // Pauses fPerByte times the piece's length. The predicate makes the wait end early only when
      // fStop is set, and the return value is then true.
      if (fWake.wait_for(lock, fPerByte * piece, [&] { return fStop; })) return true;
    }
    return false;
  }

  std::shared_ptr<tAlsaMidiDevices::tClient> fClient;
  int fPort;
  snd_midi_event_t* fEncoder; // used under the sequencer's output lock
  const std::chrono::microseconds fPerByte;
  std::mutex fQueueLock;
  std::condition_variable fWake;
  std::deque<std::unique_ptr<tMIDISysex>> fQueue;
  bool fBusy = false;
  bool fStop = false;
  std::thread fWorker;
};

} // namespace

namespace {
std::chrono::microseconds PacePerByte(tAlsaMidiDevices::tClient& client,
                                      const tMidiDeviceEntry& device) {
  snd_seq_port_info_t* info = nullptr;
  snd_seq_port_info_malloc(&info);
  std::unique_ptr<snd_seq_port_info_t, void (*)(snd_seq_port_info_t*)> free(info,
                                                                            snd_seq_port_info_free);
  // A port whose info cannot be read counts as a software port.
  const bool hardware =
      snd_seq_get_any_port_info(client.seq.Get(), static_cast<int>(device.Key >> 8),
                                static_cast<int>(device.Key & 0xFF), info) >= 0 &&
      (snd_seq_port_info_get_type(info) & SND_SEQ_PORT_TYPE_HARDWARE);
  return hardware ? kHardwarePerByte : kSoftwarePerByte;
}
} // namespace

tAlsaMidiDevices::tAlsaMidiDevices() = default;

tAlsaMidiDevices::~tAlsaMidiDevices() {
  std::lock_guard lock(fLock);
  // Destroying the reader under fLock ends reading. The client itself lives on for as long as any
  // handle holds it.
  if (fClient) fClient->reader.reset();
}

std::shared_ptr<tAlsaMidiDevices::tClient> tAlsaMidiDevices::Client() {
  std::lock_guard lock(fLock);
  // Created on first use only. If the sequencer does not open, null is returned and fClient stays
  // empty, so the next call tries again.
  if (!fClient && TAlsaSequencer::Available()) {
    auto client = std::make_shared<tClient>();
    if (!client->seq.Get()) return nullptr;
    tClient* raw = client.get();
    // The reader captures the raw pointer, not a shared_ptr; the destructor removes the reader
    // before fClient goes.
    client->reader = std::make_unique<TWakeableThread>("MIDIDevices", [raw](int stopFd) {
      raw->seq.ReadEvents(stopFd, [raw](snd_seq_event_t* ev) { raw->Dispatch(ev); });
    });
    fClient = std::move(client);
  }
  return fClient;
}

tMidiDeviceList tAlsaMidiDevices::List(bool inputs) {
  tMidiDeviceList list;
  auto client = Client();
  if (!client) return list;
  const int self = client->seq.ClientId();
  // Listing inputs needs ports we can read from and subscribe to; listing outputs needs ports we
  // can write to and subscribe to.
  const unsigned wanted = inputs ? SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ
                                 : SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
  client->seq.ForEachPort([&](const tSeqPortInfo& p) {
    // The system client, our own ports and ports marked as not exported are skipped, as is any
    // port lacking either wanted capability.
    if (p.client == SND_SEQ_CLIENT_SYSTEM || p.client == self ||
        (p.capability & wanted) != wanted || (p.capability & SND_SEQ_PORT_CAP_NO_EXPORT))
      return;
    tMidiDeviceEntry entry{p.portName, {}, KeyOf(p.client, p.port)};
    tGUID product;
    // Info is filled only when PortavixProductOfClient recognises the client's name; otherwise it
    // stays empty.
    if (PortavixProductOfClient(p.clientName, product))
      entry.Info = {ORVANET_MANUFACTURER_GUID, product, GUIDFromName(p.portName)};
    list.push_back(std::move(entry));
  });
  return list;
}

tMidiDeviceList tAlsaMidiDevices::InputDevices() {
  return List(true);
}
tMidiDeviceList tAlsaMidiDevices::OutputDevices() {
  return List(false);
}

int tAlsaMidiDevices::OpenInput(const tMidiDeviceEntry& device, tMidiInSink& sink,
                                std::unique_ptr<tMidiInHandle>& handle) {
  auto client = Client();
  if (!client) return MMSYSERR_BADDEVICEID;
  auto input = std::make_shared<tAlsaInput>();
  input->sink = &sink;
  if (snd_midi_event_new(16, &input->decoder) < 0) return MMSYSERR_NOMEM;
  // Running status is turned off, so each decoded message carries its own status byte for
  // PackShortMessage.
  snd_midi_event_no_status(input->decoder, 1);
  input->port = client->Connect(device, true);
  if (input->port < 0) {
    DebugOutput("midi-in connect failed: " + std::string(snd_strerror(input->port)));
    return MMSYSERR_NOTENABLED;
  }
  {
    std::lock_guard guard(client->lock);
    // The input is registered only after its port is connected. Events arriving earlier, or before
    // Start, are dropped.
    client->inputs.emplace(input->port, input);
  }
  handle = std::make_unique<tAlsaInHandle>(client, input);
  return MMSYSERR_NOERROR;
}

int tAlsaMidiDevices::OpenOutput(const tMidiDeviceEntry& device,
                                 std::unique_ptr<tMidiOutHandle>& handle) {
  auto client = Client();
  if (!client) return MMSYSERR_BADDEVICEID;
  snd_midi_event_t* encoder = nullptr;
  // The encoder is freed here if Connect fails, because no handle owns it yet.
  if (snd_midi_event_new(16, &encoder) < 0) return MMSYSERR_NOMEM;
  const int port = client->Connect(device, false);
  if (port < 0) {
    snd_midi_event_free(encoder);
    DebugOutput("midi-out connect failed: " + std::string(snd_strerror(port)));
    return MMSYSERR_NOTENABLED;
  }
  // The pace is chosen once, when the output is opened.
  handle = std::make_unique<tAlsaOutHandle>(client, port, encoder, PacePerByte(*client, device));
  return MMSYSERR_NOERROR;
}

} // namespace orvanet
