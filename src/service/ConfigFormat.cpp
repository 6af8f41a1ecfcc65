/*
 * Turns a TConfigKey tree into the text form and back. SerializeConfig writes a comment banner,
 * then SerializeKey gives each key below the root a section: a header with its escaped full path,
 * one quoted name=value line per value, a blank line, then its subkeys in sorted order.
 * ParseConfig reads line by line: a header creates its key and makes it current, a value line sets
 * a value there, and the first error empties the tree and names the line.
 */
#include "service/ConfigFormat.h"

#include "common/PercentEncode.h"

#include <cstdio>
#include <optional>

namespace orvanet {
namespace {

const char kHex[] = "0123456789abcdef";

// Bytes at 0x80 and above are not control bytes, so UTF-8 passes through unescaped.
bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Backslash separates parts in a header and brackets delimit it, so each is escaped; the position
// argument is unused.
std::string EncodePart(const std::string& part) {
  return PercentEncode(part, [](unsigned char c, size_t) {
    return c == '\\' || c == '[' || c == ']' || IsControl(c);
  });
}

// For the four bytes a, ", b, 0x01 the result is "a\"b\x01".
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '"':
      out += "\\\"";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (IsControl(c)) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out + '"';
}

void SerializeKey(const TConfigKey& key, const std::string& header, std::string& out) {
  out += '[';
  out += header;
  out += "]\n";
  for (const auto& [name, value] : key.Values()) {
    out += Quote(name);
    out += '=';
    if (value.kind == TConfigValue::Kind::DWord) {
      char buf[16];
      // Always eight lowercase digits, matching ParseDWord: 5036 is written as dword:000013ac.
      std::snprintf(buf, sizeof buf, "dword:%08x", value.dword);
      out += buf;
    } else {
      out += Quote(value.text);
    }
    out += '\n';
  }
  out += '\n';
  for (const auto& [name, sub] : key.SubKeys())
    SerializeKey(sub, header + '\\' + EncodePart(name), out);
}

// Reads a quoted string at text[pos]; advances pos past the closing quote.
std::optional<std::string> Unquote(std::string_view text, size_t& pos) {
  // Fails on a missing quote at either end, a raw control byte, an unknown escape or a \x without
  // two hex digits.
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  std::string out;
  for (++pos; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c != '\\') {
      // Quote never writes control bytes raw, so a raw tab is refused.
      if (IsControl(static_cast<unsigned char>(c))) return std::nullopt;
      out += c;
      continue;
    }
    if (++pos >= text.size()) return std::nullopt;
    switch (text[pos]) {
    case '\\':
      out += '\\';
      break;
    case '"':
      out += '"';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'x': {
      int hi = pos + 1 < text.size() ? HexDigit(text[pos + 1]) : -1;
      int lo = pos + 2 < text.size() ? HexDigit(text[pos + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skips both hex digits; the loop's ++pos then steps past the second.
      pos += 2;
      break;
    }
    default:
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Runs to i == inner.size() so the last part is flushed too. Empty parts fail, which rejects "[]",
// a leading or trailing backslash and two in a row; "Ses\a%5cb" gives {"Ses", "a\b"}.
std::optional<tKeyPath> ParseHeader(std::string_view inner) {
  tKeyPath path;
  std::string part;
  for (size_t i = 0; i <= inner.size(); ++i) {
    if (i == inner.size() || inner[i] == '\\') {
      if (part.empty()) return std::nullopt;
      path.push_back(std::move(part));
      part.clear();
      continue;
    }
    char c = inner[i];
    if (c == '%') {
      int hi = i + 1 < inner.size() ? HexDigit(inner[i + 1]) : -1;
      int lo = i + 2 < inner.size() ? HexDigit(inner[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      part += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '[' || c == ']' || IsControl(static_cast<unsigned char>(c))) {
      return std::nullopt;
    } else {
      part += c;
    }
  }
  return path;
}

// Exactly eight digits, either case, so the value cannot overflow 32 bits.
std::optional<uint32_t> ParseDWord(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

} // namespace

// Only the root's subkeys are written; values held on the root itself have no section.
std::string SerializeConfig(const TConfigKey& root) {
  std::string out = "; Orvanet configuration store, written by orvanetsvc.\n"
                    "; Edit only while the service is stopped.\n\n";
  for (const auto& [name, sub] : root.SubKeys()) SerializeKey(sub, EncodePart(name), out);
  return out;
}

bool ParseConfig(std::string_view text, TConfigKey& root, std::string& error) {
  // Reset first, so parsing into a used key starts fresh.
  root = TConfigKey();
  TConfigKey* current = nullptr;
  size_t lineNo = 0;
  auto fail = [&](const char* what) {
    error = "line " + std::to_string(lineNo) + ": " + what;
    root = TConfigKey();
    return false;
  };
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines are not trimmed, so a line with leading spaces fails.
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') return fail("key header without closing bracket");
      auto path = ParseHeader(line.substr(1, line.size() - 2));
      if (!path) return fail("malformed key path");
      // A repeated header reopens the same key; a value name written twice keeps the later value.
      current = &root.Create(*path);
      continue;
    }
    if (!current) return fail("value outside of any key");
    size_t pos = 0;
    auto name = Unquote(line, pos);
    if (!name) return fail("malformed value name");
    // No spaces are allowed around the '='.
    if (pos >= line.size() || line[pos] != '=') return fail("'=' expected after the value name");
    ++pos;
    std::string_view rest = line.substr(pos);
    if (rest.starts_with("dword:")) {
      auto v = ParseDWord(rest.substr(6));
      if (!v) return fail("malformed dword (8 hexadecimal digits expected)");
      current->SetValue(*name, TConfigValue::OfDWord(*v));
    } else {
      auto s = Unquote(line, pos);
      // pos must reach the line's end, so trailing text fails.
      if (!s || pos != line.size()) return fail("malformed string value");
      current->SetValue(*name, TConfigValue::OfString(std::move(*s)));
    }
  }
  return true;
}

} // namespace orvanet
