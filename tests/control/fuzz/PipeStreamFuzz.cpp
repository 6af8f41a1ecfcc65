// Fuzzes the reading side of tPipeStream and the typed decoders: every
// message struct is decoded from the input; whatever decodes must encode and
// decode again to the same values.
#include "control/OrvanetPipe.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace orvanet;

namespace {
template <typename M> void DecodeReencode(std::span<const uint8_t> bytes) {
  tPipeStream in(bytes);
  M message;
  if (!Decode(in, message)) return;
  tPipeStream out = Encode(message);
  M again;
  if (!Decode(out, again) || !(again.Fields() == message.Fields()) || out.Remaining() != 0)
    std::abort();
}

template <typename... M> void DecodeAll(std::tuple<M...>*, std::span<const uint8_t> bytes) {
  (DecodeReencode<M>(bytes), ...);
}

// The first byte picks a sequence of primitive reads over the rest.
void PrimitiveReads(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  uint8_t ops = bytes[0];
  tPipeStream s(bytes.subspan(1));
  for (int i = 0; i < 8; ++i, ops = uint8_t(ops >> 1 | ops << 7)) {
    size_t before = s.Position();
    bool ok = true;
    switch ((ops + i) % 5) {
    case 0: {
      uint16_t v;
      ok = s.ReadWord(v);
      break;
    }
    case 1: {
      uint32_t v;
      ok = s.ReadDWord(v);
      break;
    }
    case 2: {
      uint64_t v;
      ok = s.ReadQword(v);
      break;
    }
    case 3: {
      std::string v;
      ok = s.ReadString(v);
      if (!ok && !v.empty()) std::abort();
      break;
    }
    case 4: {
      std::string v;
      ok = s.ReadData(v);
      if (!ok && !v.empty()) std::abort();
      break;
    }
    }
    if (s.Position() > s.Size() || (ok && s.Position() <= before) || (!ok && s.Remaining() != 0))
      std::abort();
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  PrimitiveReads(bytes);
  DecodeAll(static_cast<ctl::tCalls*>(nullptr), bytes);
  DecodeAll(static_cast<ctl::tNotifications*>(nullptr), bytes);
  DecodeAll(static_cast<std::tuple<ctl::GetMDNSTypeResult, ctl::SessionAddResult>*>(nullptr),
            bytes);
  return 0;
}
