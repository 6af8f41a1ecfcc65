#include "midi/AlsaSequencer.h"

#include <unistd.h>

namespace orvanet {

bool TAlsaSequencer::Available() {
  return ::access("/dev/snd/seq", F_OK) == 0;
}

TAlsaSequencer::TAlsaSequencer(const std::string& clientName) {
  // Without the device, alsa-lib would only fail more slowly and noisily.
  if (!Available()) {
    fError = -ENOENT;
    return;
  }
  fError = snd_seq_open(&fSeq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
  if (fError < 0) {
    fSeq = nullptr;
    return;
  }
  snd_seq_set_client_name(fSeq, clientName.c_str());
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
  std::unique_ptr<snd_seq_client_info_t, void (*)(snd_seq_client_info_t*)> freeClient(
      client, snd_seq_client_info_free);
  std::unique_ptr<snd_seq_port_info_t, void (*)(snd_seq_port_info_t*)> freePort(
      port, snd_seq_port_info_free);
  snd_seq_client_info_set_client(client, -1);
  while (snd_seq_query_next_client(fSeq, client) >= 0) {
    const int clientId = snd_seq_client_info_get_client(client);
    snd_seq_port_info_set_client(port, clientId);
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
