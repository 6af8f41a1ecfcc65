/*
 * Builds and splits control socket frames: PipeHeaderSize says how many little-endian words come
 * before the body (4, 8 or 12 bytes), MakePipeMessage writes exactly those words and then the
 * body, and ParsePipeMessage reads them back into a view whose body points into the caller's
 * buffer, so the view must not outlive that buffer.
 */
#include "control/PipeMessage.h"

namespace orvanet {
namespace {
// The caller must ensure four bytes exist at `at`; ParsePipeMessage does this by first checking
// the message length against the header size.
uint32_t GetDWord(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

void PutDWord(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
} // namespace

size_t PipeHeaderSize(uint32_t kind) {
  switch (kind) {
  case pmkData:
    return 4;
  case pmkNotify:
  case pmkRefuse:
    return 8;
  case pmkCall:
  case pmkReturn:
  case pmkAbort:
    return 12;
  default:
    return 0;
  }
}

std::vector<uint8_t> MakePipeMessage(tPipeMessageKind kind, uint32_t commandId, uint32_t sequence,
                                     std::span<const uint8_t> body) {
  size_t header = PipeHeaderSize(kind);
  std::vector<uint8_t> out;
  out.reserve(header + body.size());
  PutDWord(out, kind);
  // Only kinds that carry these fields write them. Data gets only its kind word, and notifications
  // and refusals get the command id but no sequence.
  if (header >= 8) PutDWord(out, commandId);
  if (header >= 12) PutDWord(out, sequence);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> MakePipeMessage(tPipeMessageKind kind, uint32_t commandId, uint32_t sequence,
                                     const tPipeStream* body) {
  std::span<const uint8_t> bytes;
  if (body) bytes = body->Bytes();
  return MakePipeMessage(kind, commandId, sequence, bytes);
}

std::optional<tPipeMessageView> ParsePipeMessage(std::span<const uint8_t> message) {
  if (message.size() < 4) return std::nullopt;
  uint32_t kind = GetDWord(message, 0);
  size_t header = PipeHeaderSize(kind);
  // Example: a 10-byte kind-2 message needs 12 header bytes and is rejected, while a 4-byte data
  // message passes with an empty body.
  if (header == 0 || message.size() < header) return std::nullopt;
  tPipeMessageView view{static_cast<tPipeMessageKind>(kind), 0, 0, {}};
  if (header >= 8) view.commandId = GetDWord(message, 4);
  if (header >= 12) view.sequence = GetDWord(message, 8);
  view.body = message.subspan(header);
  return view;
}

std::vector<uint8_t> MakeRefusalMessage(const tPipeRefusal& refusal) {
  auto text =
      std::span(reinterpret_cast<const uint8_t*>(refusal.reason.data()), refusal.reason.size());
  // The sequence argument is dropped because a refusal header is 8 bytes. The reason text follows
  // without a terminator.
  return MakePipeMessage(pmkRefuse, refusal.code, 0, text);
}

} // namespace orvanet
