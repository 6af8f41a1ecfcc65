/*
 * Wraps one ALSA sequencer client. The constructor opens it non-blocking and sizes its pools,
 * ForEachPort walks every client's ports, and ReadEvents serves a reader thread that waits on the
 * sequencer and a stop descriptor together. Output and OutputSysexPiece send from one of the
 * client's ports: each takes fOutputLock, asks TSubscriberRoom for the clients reading that port,
 * and for every event waits for room in their input pools before OutputEvent writes it straight to
 * the subscribers. SendEvent keeps the first error and decides whether the rest of a message still
 * goes out. Decode turns received events back into MIDI bytes.
 */
#include "midi/AlsaSequencer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace orvanet {
namespace {
// Cells for both the input and the output pool of the client, set once right after opening.
constexpr size_t kPoolEvents = 2000;
// How long an event waits for a reader that has no room before that reader
// counts as stalled.
constexpr std::chrono::milliseconds kRoomWait{500};

// Waits until the sequencer takes output again or `deadline` passed.
bool WaitWritable(snd_seq_t* seq, std::chrono::steady_clock::time_point deadline) {
  // Polls the sequencer's own output descriptors. The time left is recomputed from the deadline on
  // each call, so repeated waits in OutputEvent never add up beyond waitMs, and a deadline already
  // passed returns false without polling.
  const int count = snd_seq_poll_descriptors_count(seq, POLLOUT);
  std::vector<pollfd> fds(static_cast<size_t>(count));
  snd_seq_poll_descriptors(seq, fds.data(), static_cast<unsigned>(count), POLLOUT);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 && poll(fds.data(), fds.size(), static_cast<int>(left.count())) > 0;
}

// Sends `ev` from `port` to all subscribers at once, past any queue. Only -EAGAIN (output full) is
// retried, and only while waitMs is positive and the sequencer turns writable before the deadline.
// Example: waitMs 100 and a refusal after 40 ms leave 60 ms for the next wait.
int OutputEvent(snd_seq_t* seq, int port, snd_seq_event_t& ev, int waitMs) {
  snd_seq_ev_set_source(&ev, port);
  snd_seq_ev_set_subs(&ev);
  snd_seq_ev_set_direct(&ev);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const int result = snd_seq_event_output_direct(seq, &ev);
    if (result >= 0) return 0;
    if (result != -EAGAIN || waitMs <= 0 || !WaitWritable(seq, deadline)) return result;
  }
}

// A zero-timeout poll, true only when `fd` already has data; it notices a stop request between
// events.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}
} // namespace

// Checks only that the device node exists, not that it can be opened.
bool TAlsaSequencer::Available() {
  return ::access("/dev/snd/seq", F_OK) == 0;
}

TAlsaSequencer::TAlsaSequencer(const std::string& clientName) {
  // Without the device, alsa-lib would only fail more slowly and noisily.
  if (!Available()) {
    fError = -ENOENT;
    return;
  }
  // On failure fSeq is set back to null below, so every method returns early while fError keeps
  // the negative ALSA code.
  fError = snd_seq_open(&fSeq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
  if (fError < 0) {
    fSeq = nullptr;
    return;
  }
  snd_seq_set_client_name(fSeq, clientName.c_str());
  // An input pool that overflows loses everything queued in it, so it is as
  // large as the sequencer allows: long SysEx arrives as many events at once.
  snd_seq_set_client_pool_input(fSeq, kPoolEvents);
  snd_seq_set_client_pool_output(fSeq, kPoolEvents);
}

TAlsaSequencer::~TAlsaSequencer() {
  if (fSeq) snd_seq_close(fSeq);
}

int TAlsaSequencer::ClientId() const {
  return fSeq ? snd_seq_client_id(fSeq) : -1;
}

void TAlsaSequencer::ForEachPort(const std::function<void(const tSeqPortInfo&)>& visit) const {
  if (!fSeq) return;
  snd_seq_client_info_t* client = nullptr;
  snd_seq_port_info_t* port = nullptr;
  snd_seq_client_info_malloc(&client);
  snd_seq_port_info_malloc(&port);
  // These deleters free both info structs on every return path.
  std::unique_ptr<snd_seq_client_info_t, void (*)(snd_seq_client_info_t*)> freeClient(
      client, snd_seq_client_info_free);
  std::unique_ptr<snd_seq_port_info_t, void (*)(snd_seq_port_info_t*)> freePort(
      port, snd_seq_port_info_free);
  // A client of -1 starts the query before the first client; each query_next call advances the
  // info in place until no further client exists.
  snd_seq_client_info_set_client(client, -1);
  while (snd_seq_query_next_client(fSeq, client) >= 0) {
    const int clientId = snd_seq_client_info_get_client(client);
    snd_seq_port_info_set_client(port, clientId);
    // The port walk restarts at -1 for each client, or it would go on from the previous client's
    // last port.
    snd_seq_port_info_set_port(port, -1);
    while (snd_seq_query_next_port(fSeq, port) >= 0) {
      tSeqPortInfo info;
      info.client = clientId;
      info.port = snd_seq_port_info_get_port(port);
      info.clientName = snd_seq_client_info_get_name(client);
      info.portName = snd_seq_port_info_get_name(port);
      info.capability = snd_seq_port_info_get_capability(port);
      info.type = snd_seq_port_info_get_type(port);
      visit(info);
    }
  }
}

} // namespace orvanet

namespace orvanet {

bool TAlsaSequencer::ReadEvents(int stopFd, const std::function<void(snd_seq_event_t*)>& dispatch) {
  if (!fSeq) return false;
  const int count = snd_seq_poll_descriptors_count(fSeq, POLLIN);
  // Slot 0 holds the stop descriptor and the rest the sequencer's input descriptors, so a stop
  // request and incoming events wake the same poll.
  std::vector<pollfd> fds(static_cast<size_t>(count) + 1);
  fds[0] = {stopFd, POLLIN, 0};
  snd_seq_poll_descriptors(fSeq, fds.data() + 1, static_cast<unsigned>(count), POLLIN);
  for (;;) {
    // EINTR keeps the loop running; any other poll failure ends serving with false.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return false;
    // The stop descriptor is checked before draining, so a stop wins over pending events.
    if (fds[0].revents != 0) return true;
    snd_seq_event_t* ev = nullptr;
    int result;
    // Drains events until the non-blocking input reports -EAGAIN. -ENOSPC means the input pool
    // overflowed and its queue was dropped; it is reported and draining goes on rather than ending
    // the reader.
    while ((result = snd_seq_event_input(fSeq, &ev)) >= 0 || result == -ENOSPC) {
      if (result == -ENOSPC)
        std::fprintf(stderr, "ALSA sequencer: input overrun, events were lost\n");
      else if (ev)
        dispatch(ev);
      if (Readable(stopFd)) return true; // stopped from a callback
    }
    // -EAGAIN means the input is empty and the loop goes back to poll; any other error ends
    // serving.
    if (result != -EAGAIN) return false;
  }
}

int TAlsaSequencer::Output(int port, snd_midi_event_t* encoder, const uint8_t* bytes, size_t length,
                           int waitMs) {
  // Empty messages are refused before bytes[0] is read.
  if (!fSeq || length == 0) return -EINVAL;
  std::lock_guard lock(fOutputLock);
  const auto readers = TSubscriberRoom::Readers(fSeq, port);
  int firstError = 0;
  // A leading F0, or an F7 continuation, goes out as raw sysex without the encoder. Example: 600
  // bytes go as pieces of 256, 256 and 88, and a piece that SendEvent says cannot go on stops the
  // rest.
  if (bytes[0] == 0xF0 || bytes[0] == 0xF7) {
    for (size_t pos = 0; pos < length; pos += kSysexChunk)
      if (!SendSysex(port, bytes + pos, std::min(kSysexChunk, length - pos), readers, waitMs,
                     firstError))
        break;
    return firstError;
  }
  // The reset keeps running status or a partial message from an earlier call out of this one.
  snd_midi_event_reset_encode(encoder);
  size_t pos = 0;
  while (pos < length) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    // The encoder takes as many bytes as it needs and fills `ev` only once a message is complete,
    // so several messages in `bytes` become several events.
    const long used =
        snd_midi_event_encode(encoder, bytes + pos, static_cast<long>(length - pos), &ev);
    // When the encoder makes no progress the loop ends, and the remaining bytes are not sent.
    if (used <= 0) break;
    pos += static_cast<size_t>(used);
    if (ev.type == SND_SEQ_EVENT_NONE) continue; // incomplete so far
    if (!SendEvent(port, ev, readers, waitMs, firstError)) break;
  }
  return firstError;
}

bool TAlsaSequencer::SendEvent(int port, snd_seq_event_t& ev, const std::vector<int>& readers,
                               int waitMs, int& firstError) {
  // Waits up to kRoomWait until every reader has room for this event's cells; readers already
  // stalled are not waited for.
  fRoom.WaitFor(fSeq, readers, SeqEventCells(ev), kRoomWait);
  // Sent again after a refusal, the event would reach the readers that took
  // it twice: with a stalled reader there is no second try.
  const int error = OutputEvent(fSeq, port, ev, fRoom.AnyStalled(readers) ? 0 : waitMs);
  if (error == 0) return true;
  // Across all events of one message, only the first failure is kept.
  if (firstError == 0) firstError = error;
  // A reader that stopped reading refuses the event, but the others took it.
  return (error == -EAGAIN || error == -ENOMEM) && fRoom.AnyStalled(readers);
}

int TAlsaSequencer::SendSysex(int port, const uint8_t* bytes, size_t length,
                              const std::vector<int>& readers, int waitMs, int& firstError) {
  snd_seq_event_t ev;
  snd_seq_ev_clear(&ev);
  // The event refers to the caller's bytes; the const_cast only fits the setter's parameter type.
  snd_seq_ev_set_sysex(&ev, length, const_cast<uint8_t*>(bytes));
  // SendEvent's bool comes back as an int: 1 when the message may go on, 0 when it stops.
  return SendEvent(port, ev, readers, waitMs, firstError);
}

int TAlsaSequencer::OutputSysexPiece(int port, const uint8_t* bytes, size_t length, int waitMs) {
  if (!fSeq || length == 0) return -EINVAL;
  std::lock_guard lock(fOutputLock);
  int firstError = 0;
  // Readers are looked up for this one piece, and the go-on result is dropped because the caller
  // sees only firstError.
  SendSysex(port, bytes, length, TSubscriberRoom::Readers(fSeq, port), waitMs, firstError);
  return firstError;
}

long TAlsaSequencer::Decode(snd_midi_event_t* decoder, const snd_seq_event_t* ev, uint8_t* buffer,
                            size_t size, const uint8_t** bytes) {
  // SysEx is returned in place, pointing into the event's own data, so the bytes last only as long
  // as the event.
  if (ev->type == SND_SEQ_EVENT_SYSEX) {
    *bytes = static_cast<const uint8_t*>(ev->data.ext.ptr);
    return static_cast<long>(ev->data.ext.len);
  }
  *bytes = buffer;
  const long n = snd_midi_event_decode(decoder, buffer, static_cast<long>(size), ev);
  // Events that decode to nothing or fail report 0 bytes, so callers can skip non-MIDI events by
  // length.
  return n > 0 ? n : 0;
}

} // namespace orvanet
