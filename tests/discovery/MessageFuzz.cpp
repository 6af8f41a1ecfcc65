// Parses arbitrary datagrams, builds them again from what was parsed and
// parses the result: names, types, classes, TTLs and decoded data must survive.
#include "discovery/Message.h"

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace orvanet;

namespace {

// Names that dotted text can carry unchanged: they end with a dot and have no
// empty label (a label holding a dot or a zero byte cannot come back).
bool Rebuildable(const char* name) {
  // A name passes when it is empty, or when it ends with a dot, does not start with one and holds
  // no "..": "a.local." passes, while "a..local.", ".local." and "a.local" fail.
  const size_t len = std::strlen(name);
  return len == 0 || (name[len - 1] == '.' && std::strstr(name, "..") == nullptr && name[0] != '.');
}

// Aborting instead of returning makes the fuzzing engine record the current input as a crash.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Besides the owner name, only NS, CNAME, PTR and SRV carry a name in their decoded data, so only
// those need a second check; other types are rebuilt from numbers or raw bytes.
bool Rebuildable(const tmessage& m, const tresource& r) {
  if (!Rebuildable(m.Text(r.name))) return false;
  switch (r._type) {
  case QTYPE_NS:
  case QTYPE_CNAME:
  case QTYPE_PTR:
    return Rebuildable(m.Text(r.known.ptr.name));
  case QTYPE_SRV:
    return Rebuildable(m.Text(r.known.srv.name));
  default:
    return true;
  }
}

// A decoded field, seen as a nonzero name, is written through the typed appender so the builder
// lays out and compresses the name afresh; with no decoded name, or for any other type, the
// rdlength raw bytes are copied unchanged.
void AppendData(tmessage& out, const tmessage& m, const tresource& r) {
  switch (r._type) {
  case QTYPE_A:
    if (r.known.a.name) return AppendRdataAddress(out, r.known.a.ip);
    break;
  case QTYPE_NS:
  case QTYPE_CNAME:
  case QTYPE_PTR:
    if (r.known.ptr.name) return AppendRdataName(out, m.Text(r.known.ptr.name));
    break;
  case QTYPE_SRV:
    if (r.known.srv.name)
      return AppendRdataService(out, r.known.srv.priority, r.known.srv.weight, r.known.srv.port,
                                m.Text(r.known.srv.name));
    break;
  }
  AppendRdataRaw(out, m.Bytes(r.rdata), r.rdlength);
}

// Names are compared as text, because their stored indices differ between the two messages. Of the
// data, only A, NS, CNAME, PTR, SRV and AAAA fields are compared; TXT and unknown types compare no
// data.
void Same(const tmessage& a, const tresource& x, const tmessage& b, const tresource& y) {
  Check(std::strcmp(a.Text(x.name), b.Text(y.name)) == 0);
  Check(x._type == y._type && x._class == y._class && x.ttl == y.ttl);
  switch (x._type) {
  case QTYPE_A:
    Check(x.known.a.ip == y.known.a.ip);
    break;
  case QTYPE_NS:
  case QTYPE_CNAME:
  case QTYPE_PTR:
    Check(std::strcmp(a.Text(x.known.ptr.name), b.Text(y.known.ptr.name)) == 0);
    break;
  case QTYPE_SRV:
    Check(x.known.srv.port == y.known.srv.port && x.known.srv.weight == y.known.srv.weight &&
          x.known.srv.priority == y.known.srv.priority);
    Check(std::strcmp(a.Text(x.known.srv.name), b.Text(y.known.srv.name)) == 0);
    break;
  case QTYPE_AAAA:
    Check((x.known.aaaa.name != 0) == (y.known.aaaa.name != 0));
    if (x.known.aaaa.name) Check(std::memcmp(x.known.aaaa.ipv6, y.known.aaaa.ipv6, 16) == 0);
    break;
  }
}

} // namespace

// The buffers and messages are static so that each run reuses them instead of allocating again.
// The input is cut to the buffer's capacity.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tReceiveBuffer buf;
  static tReceiveBuffer again;
  static auto m = std::make_unique<tmessage>();
  static auto out = std::make_unique<tmessage>();
  static auto back = std::make_unique<tmessage>();
  if (size > buf.size()) size = buf.size();
  if (size) std::memcpy(buf.data(), data, size);
  ParseDatagram(*m, buf, size);

  // Rebuild questions, answers and authority records (additional ones are never built).
  out->Clear();
  out->id = m->id;
  out->header = m->header;
  // Every name is checked before anything is appended, so an input that cannot be rebuilt ends the
  // run early.
  for (int i = 0; i < m->qdcount; ++i)
    if (!Rebuildable(m->Text(m->qd[i].name))) return 0;
  for (int i = 0; i < m->ancount; ++i)
    if (!Rebuildable(*m, m->an[i])) return 0;
  for (int i = 0; i < m->nscount; ++i)
    if (!Rebuildable(*m, m->ns[i])) return 0;
  for (int i = 0; i < m->qdcount; ++i)
    AppendQuestion(*out, m->Text(m->qd[i].name), m->qd[i]._type, m->qd[i]._class);
  for (int i = 0; i < m->ancount; ++i) {
    const tresource& r = m->an[i];
    AppendAnswer(*out, m->Text(r.name), r._type, false, r.ttl, r._class);
    AppendData(*out, *m, r);
  }
  for (int i = 0; i < m->nscount; ++i) {
    const tresource& r = m->ns[i];
    AppendAuthority(*out, m->Text(r.name), r._type, r.ttl, r._class);
    AppendData(*out, *m, r);
  }
  // A builder that ran out of room leaves parts of the message out, so the comparison below would
  // not hold.
  if (out->_overflow) return 0;
  const int len = MessageLength(*out);
  // The rebuilt bytes go into a second buffer, which leaves the first datagram untouched while
  // back is parsed.
  std::memcpy(again.data(), MessagePacket(*out), len);
  ParseDatagram(*back, again, len);
  // Storage limits may cut the second parse where the first fitted; compare the common part.
  Check(back->id == m->id && back->header.qr == m->header.qr &&
        back->header.rcode == m->header.rcode);
  // The question counts must match before both qd arrays are indexed; a mismatch ends the run
  // without a failure.
  if (back->qdcount != m->qdcount) return 0;
  for (int i = 0; i < m->qdcount; ++i) {
    Check(std::strcmp(m->Text(m->qd[i].name), back->Text(back->qd[i].name)) == 0);
    Check(m->qd[i]._type == back->qd[i]._type && m->qd[i]._class == back->qd[i]._class);
  }
  // Only the records present in both parses are compared, index by index.
  for (int i = 0; i < m->ancount && i < back->ancount; ++i) Same(*m, m->an[i], *back, back->an[i]);
  for (int i = 0; i < m->nscount && i < back->nscount; ++i) Same(*m, m->ns[i], *back, back->ns[i]);
  return 0;
}
