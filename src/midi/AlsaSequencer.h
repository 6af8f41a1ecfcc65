#pragma once
// A handle on the ALSA sequencer and a walk over its ports: the common ground
// of the ALSA build of libportavix and the ALSA MIDI device layer.

#include "midi/AlsaSubscriberRoom.h"

#include <alsa/asoundlib.h>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace orvanet {

struct tSeqPortInfo {
  int client = 0;
  int port = 0;
  std::string clientName;
  std::string portName;
  unsigned capability = 0; // SND_SEQ_PORT_CAP_*
  unsigned type = 0;       // SND_SEQ_PORT_TYPE_*
};

class TAlsaSequencer {
public:
  // Opens a duplex, non-blocking client named `clientName`; on failure Get()
  // is null and Error() the negative ALSA error.
  explicit TAlsaSequencer(const std::string& clientName);
  TAlsaSequencer(const TAlsaSequencer&) = delete;
  TAlsaSequencer& operator=(const TAlsaSequencer&) = delete;
  ~TAlsaSequencer();

  snd_seq_t* Get() const { return fSeq; }
  int Error() const { return fError; }
  int ClientId() const;

  // Every port of every client, in client and port order.
  void ForEachPort(const std::function<void(const tSeqPortInfo&)>& visit) const;

  // Serves incoming events until `stopFd` becomes readable (true) or the
  // sequencer fails (false); `dispatch` runs on the calling thread.
  bool ReadEvents(int stopFd, const std::function<void(snd_seq_event_t*)>& dispatch);

  // Sends one MIDI message from `port` to its subscribers: SysEx as sysex
  // events of at most 256 bytes, anything else through `encoder`. 0 or a
  // negative ALSA error (-EAGAIN: the output queue is full). Any thread:
  // sending is serialised, as alsa-lib shares a buffer between senders.
  // `waitMs` > 0: a full queue is waited on for up to that long. Each event
  // first waits for room in its readers' input pools (see TSubscriberRoom); a
  // reader that stopped reading misses the rest, the others get it.
  int Output(int port, snd_midi_event_t* encoder, const uint8_t* bytes, size_t length,
             int waitMs = 0);

  // Sends bytes of SysEx from `port` as one sysex event (a piece of a block
  // split by the caller); 0 or a negative ALSA error.
  int OutputSysexPiece(int port, const uint8_t* bytes, size_t length, int waitMs = 0);
  // SysEx goes out in pieces of this size, as sequencer clients expect.
  static constexpr size_t kSysexChunk = 256;

  // The bytes of an event that carries MIDI (SysEx as it is, others through
  // `decoder`); 0 for other events. `buffer` must hold at least 16 bytes.
  static long Decode(snd_midi_event_t* decoder, const snd_seq_event_t* ev, uint8_t* buffer,
                     size_t size, const uint8_t** bytes);

  // True when the machine has a sequencer device at all.
  static bool Available();

private:
  // Sends one event to the subscribers once `readers` have room for it.
  // False when the message cannot go on; `firstError` keeps the first error.
  bool SendEvent(int port, snd_seq_event_t& ev, const std::vector<int>& readers, int waitMs,
                 int& firstError);
  int SendSysex(int port, const uint8_t* bytes, size_t length, const std::vector<int>& readers,
                int waitMs, int& firstError);

  snd_seq_t* fSeq = nullptr;
  int fError = 0;
  std::mutex fOutputLock;
  TSubscriberRoom fRoom; // used under fOutputLock
};

} // namespace orvanet
