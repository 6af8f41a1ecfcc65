/*
 * Measures the room in other clients' sequencer input pools, so a sender can wait instead of
 * overflowing them. Readers lists each client subscribed to read a port once. InputRoom asks the
 * kernel, through an ioctl on the sequencer's descriptor, how many input cells a client has free.
 * WaitFor repeats that check every millisecond until each reader has room for an event or the wait
 * runs out, and keeps timed-out clients in fStalled until they have room again, which AnyStalled
 * reports.
 */
#include "midi/AlsaSubscriberRoom.h"

#include <algorithm>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>

namespace orvanet {
namespace {

// The kernel's struct snd_seq_client_pool (<sound/asequencer.h>, which cannot
// be included beside alsa-lib's headers). alsa-lib asks only for the caller's
// own pool; the kernel answers for any client.
struct tSeqClientPool {
  int client;
  int output_pool;
  int input_pool;
  int output_room;
  int output_free;
  int input_free;
  char reserved[64];
};
// A read-write ioctl on the sequencer descriptor; the struct above must match the kernel's layout
// for the answer to be read correctly.
constexpr unsigned long kGetClientPool = _IOWR('S', 0x4b, tSeqClientPool);

// The free cells of `client`'s input pool: false when unknown or when the
// client has no pool (kernel clients).
bool InputRoom(int fd, int client, int& pool, int& free) {
  tSeqClientPool info{};
  info.client = client;
  // A zero input pool marks a client without a pool, which is skipped rather than waited for.
  if (::ioctl(fd, kGetClientPool, &info) < 0 || info.input_pool <= 0) return false;
  pool = info.input_pool;
  free = info.input_free;
  return true;
}

int SeqFd(snd_seq_t* seq) {
  pollfd fd{-1, 0, 0};
  // Any one input descriptor of the client serves for the ioctl; -1 when none is returned.
  return snd_seq_poll_descriptors(seq, &fd, 1, POLLIN) == 1 ? fd.fd : -1;
}

} // namespace

size_t SeqEventCells(const snd_seq_event_t& ev) {
  if (!snd_seq_ev_is_variable(&ev)) return 1;
  const size_t cell = sizeof(snd_seq_event_t);
  // One cell for the event itself plus its data rounded up to whole cells. Example with 28-byte
  // events: 256 bytes of sysex take 1 + 10 = 11 cells.
  return 1 + (ev.data.ext.len + cell - 1) / cell;
}

std::vector<int> TSubscriberRoom::Readers(snd_seq_t* seq, int port) {
  std::vector<int> readers;
  snd_seq_query_subscribe_t* query = nullptr;
  if (snd_seq_query_subscribe_malloc(&query) < 0) return readers;
  snd_seq_addr_t root{static_cast<unsigned char>(snd_seq_client_id(seq)),
                      static_cast<unsigned char>(port)};
  snd_seq_query_subscribe_set_root(query, &root);
  snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
  snd_seq_query_subscribe_set_index(query, 0);
  while (snd_seq_query_port_subscribers(seq, query) >= 0) {
    const int client = snd_seq_query_subscribe_get_addr(query)->client;
    // A client subscribed through several ports is listed once, so it is checked once per event.
    if (std::find(readers.begin(), readers.end(), client) == readers.end())
      readers.push_back(client);
    // The query moves on by index until the sequencer reports no more subscribers.
    snd_seq_query_subscribe_set_index(query, snd_seq_query_subscribe_get_index(query) + 1);
  }
  snd_seq_query_subscribe_free(query);
  return readers;
}

void TSubscriberRoom::WaitFor(snd_seq_t* seq, const std::vector<int>& readers, size_t cells,
                              std::chrono::milliseconds wait) {
  if (readers.empty()) return;
  const int fd = SeqFd(seq);
  if (fd < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::vector<int> waiting;
    for (int client : readers) {
      int pool = 0, free = 0;
      // Clients whose room is unknown, or whose whole pool is smaller than the event, are skipped
      // because waiting could never succeed.
      if (!InputRoom(fd, client, pool, free) || cells > size_t(pool)) continue;
      // A client with room leaves fStalled; one without room is waited for only if it is not
      // already stalled.
      if (size_t(free) >= cells)
        fStalled.erase(client);
      else if (!fStalled.count(client))
        waiting.push_back(client);
    }
    if (waiting.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Clients still short of room at the deadline become stalled, so later events do not wait
      // for them again.
      fStalled.insert(waiting.begin(), waiting.end());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool TSubscriberRoom::AnyStalled(const std::vector<int>& readers) const {
  return std::any_of(readers.begin(), readers.end(), [&](int c) { return fStalled.count(c) > 0; });
}

} // namespace orvanet
