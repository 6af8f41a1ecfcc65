#include "midi/AlsaMidiDevices.h"

#include "common/Diag.h"
#include "midi/AlsaSequencer.h"
#include "midi/MIDICommands.h"
#include "midi/SysexBufferQueue.h"
#include "midi/WakeableThread.h"

#include <map>

namespace orvanet {
namespace {

uint64_t KeyOf(int client, int port) {
  return static_cast<uint64_t>(client) << 8 | unsigned(port);
}

// One open input: the port of our client that the device is connected to.
struct tAlsaInput {
  int port = -1;
  tMidiInSink* sink = nullptr;
  // Held while the sink runs; closing takes it, so the sink is never called
  // after closing returns.
  std::recursive_mutex deliverLock;
  bool open = true;
  bool started = false;
  snd_midi_event_t* decoder = nullptr;
  tSysexBufferQueue buffers;

  ~tAlsaInput() {
    if (decoder) snd_midi_event_free(decoder);
  }

  void Deliver(const snd_seq_event_t* ev) {
    std::lock_guard lock(deliverLock);
    if (!open || !started) return;
    uint8_t buffer[16];
    const uint8_t* bytes = nullptr;
    const long n = TAlsaSequencer::Decode(decoder, ev, buffer, sizeof buffer, &bytes);
    if (n <= 0) return;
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
  std::mutex lock; // guards `inputs`
  std::map<int, std::shared_ptr<tAlsaInput>> inputs;
  std::unique_ptr<TWakeableThread> reader;

  void Dispatch(const snd_seq_event_t* ev) {
    std::shared_ptr<tAlsaInput> input;
    {
      std::lock_guard guard(lock);
      auto it = inputs.find(ev->dest.port);
      if (it == inputs.end()) return;
      input = it->second;
    }
    input->Deliver(ev);
  }

  // A port of our own for one device, connected to it. Negative on failure.
  int Connect(const tMidiDeviceEntry& device, bool input) {
    const int port = snd_seq_create_simple_port(
        seq.Get(), device.Name.c_str(), input ? SND_SEQ_PORT_CAP_WRITE : SND_SEQ_PORT_CAP_READ,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) return port;
    const int client = static_cast<int>(device.Key >> 8);
    const int devicePort = static_cast<int>(device.Key & 0xFF);
    const int result = input ? snd_seq_connect_from(seq.Get(), port, client, devicePort)
                             : snd_seq_connect_to(seq.Get(), port, client, devicePort);
    if (result < 0) {
      snd_seq_delete_simple_port(seq.Get(), port);
      return result;
    }
    return port;
  }
};

namespace {

class tAlsaInHandle : public tMidiInHandle {
public:
  tAlsaInHandle(std::shared_ptr<tAlsaMidiDevices::tClient> client,
                std::shared_ptr<tAlsaInput> input)
      : fClient(std::move(client)), fInput(std::move(input)) {}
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
  int AddBuffer(tMIDISysex* buffer) override {
    fInput->buffers.Add(buffer);
    return MMSYSERR_NOERROR;
  }
  int Start() override { return SetStarted(true); }
  int Stop() override { return SetStarted(false); }

private:
  int SetStarted(bool started) {
    std::lock_guard lock(fInput->deliverLock);
    fInput->started = started;
    return MMSYSERR_NOERROR;
  }
  std::shared_ptr<tAlsaMidiDevices::tClient> fClient;
  std::shared_ptr<tAlsaInput> fInput;
};

class tAlsaOutHandle : public tMidiOutHandle {
public:
  tAlsaOutHandle(std::shared_ptr<tAlsaMidiDevices::tClient> client, int port,
                 snd_midi_event_t* encoder)
      : fClient(std::move(client)), fPort(port), fEncoder(encoder) {}
  ~tAlsaOutHandle() override {
    snd_seq_delete_simple_port(fClient->seq.Get(), fPort);
    snd_midi_event_free(fEncoder);
  }
  int ShortMsg(uint32_t message) override {
    const uint8_t bytes[3] = {static_cast<uint8_t>(message), static_cast<uint8_t>(message >> 8),
                              static_cast<uint8_t>(message >> 16)};
    const int length = MidiStatusLength(bytes[0]);
    return length > 0 ? Output(bytes, static_cast<size_t>(length)) : MMSYSERR_INVALPARAM;
  }
  int LongMsg(std::unique_ptr<tMIDISysex> block) override {
    return Output(block->Data(), block->BytesRecorded());
  }

private:
  int Output(const uint8_t* bytes, size_t length) {
    const int result = fClient->seq.Output(fPort, fEncoder, bytes, length);
    if (result == 0) return MMSYSERR_NOERROR;
    return result == -EAGAIN || result == -ENOMEM ? MMSYSERR_NOMEM : MMSYSERR_ERROR;
  }
  std::shared_ptr<tAlsaMidiDevices::tClient> fClient;
  int fPort;
  snd_midi_event_t* fEncoder; // used under the sequencer's output lock
};

} // namespace

tAlsaMidiDevices::tAlsaMidiDevices() = default;

tAlsaMidiDevices::~tAlsaMidiDevices() {
  std::lock_guard lock(fLock);
  if (fClient) fClient->reader.reset();
}

std::shared_ptr<tAlsaMidiDevices::tClient> tAlsaMidiDevices::Client() {
  std::lock_guard lock(fLock);
  if (!fClient && TAlsaSequencer::Available()) {
    auto client = std::make_shared<tClient>();
    if (!client->seq.Get()) return nullptr;
    tClient* raw = client.get();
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
  const unsigned wanted = inputs ? SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ
                                 : SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
  client->seq.ForEachPort([&](const tSeqPortInfo& p) {
    if (p.client == SND_SEQ_CLIENT_SYSTEM || p.client == self ||
        (p.capability & wanted) != wanted || (p.capability & SND_SEQ_PORT_CAP_NO_EXPORT))
      return;
    tMidiDeviceEntry entry{p.portName, {}, KeyOf(p.client, p.port)};
    tGUID product;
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
  snd_midi_event_no_status(input->decoder, 1);
  input->port = client->Connect(device, true);
  if (input->port < 0) {
    DebugOutput("midi-in connect failed: " + std::string(snd_strerror(input->port)));
    return MMSYSERR_NOTENABLED;
  }
  {
    std::lock_guard guard(client->lock);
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
  if (snd_midi_event_new(16, &encoder) < 0) return MMSYSERR_NOMEM;
  const int port = client->Connect(device, false);
  if (port < 0) {
    snd_midi_event_free(encoder);
    DebugOutput("midi-out connect failed: " + std::string(snd_strerror(port)));
    return MMSYSERR_NOTENABLED;
  }
  handle = std::make_unique<tAlsaOutHandle>(client, port, encoder);
  return MMSYSERR_NOERROR;
}

} // namespace orvanet
