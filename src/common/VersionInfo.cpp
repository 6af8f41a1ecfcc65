/*
 * Reads a version record either from an ELF section of a file or from bytes already in memory, and
 * parses it into the fixed information, a translation table and string tables keyed by upper-case
 * translation id. Parse runs ParseBlocks and, when that fails, clears everything so that a damaged
 * record leaves an invalid object with no partial data. The numeric accessors answer 0 without
 * fixed information. Translation lookups throw EListError for a bad index. String lookups ignore
 * ASCII case in both the key and the translation id.
 */
#include "common/VersionInfo.h"

#include "common/ElfSection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace orvanet {
namespace {

std::string IndexMessage(int index) {
  char text[64];
  std::snprintf(text, sizeof text, "List index out of bounds (%d)", index);
  return text;
}

// Sizes are compared first, so strncasecmp never reads past either view; string_views need not be
// NUL-terminated.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Only ASCII letters change, so UTF-8 bytes above 0x7F pass through untouched and the result does
// not depend on the locale.
std::string Upper(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return result;
}

// Little-endian; the caller guarantees four readable bytes, e.g. bytes 01 02 00 00 give 0x0201.
uint32_t U32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t U16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// A NUL-terminated text at `pos` within `end`, advancing `pos`; false when the
// terminator is missing.
bool NextText(const uint8_t*& pos, const uint8_t* end, std::string& out) {
  // The search is bounded by `end`, so an unterminated text never reads beyond its block.
  const void* nul = std::memchr(pos, 0, static_cast<size_t>(end - pos));
  if (!nul) return false;
  out.assign(reinterpret_cast<const char*>(pos), static_cast<const uint8_t*>(nul) - pos);
  pos = static_cast<const uint8_t*>(nul) + 1;
  return true;
}

// Splits the value into four 16-bit fields from the top, e.g. 0x0002000000030029 gives 2, 0, 3,
// 41.
std::string FormatVersion(const char* pattern, uint64_t v) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, int((v >> 48) & 0xFFFF), int((v >> 32) & 0xFFFF),
                int((v >> 16) & 0xFFFF), int(v & 0xFFFF));
  return text;
}

// Join(0x00020000, 0x00030029) gives 0x0002000000030029, the layout FormatVersion expects.
uint64_t Join(uint32_t high, uint32_t low) {
  return uint64_t(high) << 32 | low;
}

} // namespace

EListError::EListError(int index) : std::out_of_range(IndexMessage(index)) {}

TVersionInfo::TVersionInfo(const std::string& filename) {
  // Without the section the buffer stays empty and Parse is never run, so FValid keeps its default
  // false.
  if (auto record = ReadElfSection(filename, VersionRecordSection)) {
    FVersionBuffer = std::move(*record);
    Parse();
  }
}

TVersionInfo TVersionInfo::FromRecord(std::vector<uint8_t> record) {
  TVersionInfo info;
  info.FVersionBuffer = std::move(record);
  info.Parse();
  return info;
}

void TVersionInfo::Parse() {
  if (!ParseBlocks()) {
    // Blocks parsed before the failure are discarded too, so no half-filled state survives.
    FVersionBuffer.clear();
    FFileInfo.reset();
    FTranslationTable.clear();
    FStrings.clear();
  }
  // A record that passes the checks but has no blocks (length 16) is still valid.
  FValid = !FVersionBuffer.empty();
  // Cached so that Translation can check bounds against an int index without casts.
  FTranslationCount = static_cast<int>(FTranslationTable.size());
}

// False for a record that is not one or is damaged.
bool TVersionInfo::ParseBlocks() {
  const std::vector<uint8_t>& b = FVersionBuffer;
  // The 16-byte header (magic, layout, length) is checked before any of it is read.
  if (b.size() < 16 || std::memcmp(b.data(), VersionRecordMagic.data(), 8) != 0 ||
      U32(&b[8]) != VersionRecordLayout)
    return false;
  const size_t length = U32(&b[12]);
  // Only the first `length` bytes are walked; anything after them in the buffer is ignored.
  if (length < 16 || length > b.size()) return false;
  bool haveTranslations = false;
  size_t at = 16;
  // Continues while a whole 8-byte block header fits; the subtraction cannot underflow because the
  // step at the loop's end keeps `at` at most `length`.
  while (length - at >= 8) {
    const uint32_t kind = U32(&b[at]);
    const size_t size = U32(&b[at + 4]);
    at += 8;
    if (size > length - at) return false;
    const uint8_t* payload = &b[at];
    // Only the first fixed block with a matching signature is taken; a short block or one with
    // another signature is skipped without failing, so a later fixed block can still fill
    // FFileInfo.
    if (kind == VERSION_BLOCK_FIXED && !FFileInfo && size >= 13 * 4) {
      uint32_t v[13];
      for (size_t i = 0; i < 13; ++i) v[i] = U32(payload + 4 * i);
      if (v[0] == VS_FFI_SIGNATURE)
        FFileInfo = tFixedFileInfo{v[0], v[1], v[2], v[3],  v[4],  v[5], v[6],
                                   v[7], v[8], v[9], v[10], v[11], v[12]};
    } else if (kind == VERSION_BLOCK_TRANSLATIONS && !haveTranslations) {
      // Only the first translations block counts; a payload of 10 bytes gives two entries and the
      // trailing 2 bytes are ignored.
      haveTranslations = true;
      for (size_t i = 0; i + 4 <= size; i += 4)
        FTranslationTable.push_back({U16(payload + i), U16(payload + i + 2)});
    } else if (kind == VERSION_BLOCK_STRINGS) {
      const uint8_t* pos = payload;
      const uint8_t* end = payload + size;
      std::string id, key, value;
      // A strings block without its terminated id fails the whole record, but an unterminated key
      // or value only ends this block; a key without a value is dropped.
      if (!NextText(pos, end, id)) return false;
      // Blocks with the same id, in any case, append to one table.
      auto& table = FStrings[Upper(id)];
      while (pos < end && NextText(pos, end, key) && NextText(pos, end, value))
        table.emplace_back(key, value);
    }
    // Padding rounds up to a multiple of 4 (size 5 advances 8), clamped so a final block without
    // padding still ends the walk cleanly.
    at += std::min((size + 3) & ~size_t(3), length - at);
  }
  return true;
}

uint64_t TVersionInfo::FileVersion() const {
  return FFileInfo ? Join(FFileInfo->dwFileVersionMS, FFileInfo->dwFileVersionLS) : 0;
}

uint64_t TVersionInfo::ProductVersion() const {
  return FFileInfo ? Join(FFileInfo->dwProductVersionMS, FFileInfo->dwProductVersionLS) : 0;
}

uint32_t TVersionInfo::FileFlags() const {
  // Bits outside the record's own mask are dropped.
  return FFileInfo ? FFileInfo->dwFileFlags & FFileInfo->dwFileFlagsMask : 0;
}

uint32_t TVersionInfo::OS() const {
  return FFileInfo ? FFileInfo->dwFileOS : 0;
}
uint32_t TVersionInfo::FileType() const {
  return FFileInfo ? FFileInfo->dwFileType : 0;
}
uint32_t TVersionInfo::FileSubType() const {
  return FFileInfo ? FFileInfo->dwFileSubtype : 0;
}

uint64_t TVersionInfo::FileDate() const {
  return FFileInfo ? Join(FFileInfo->dwFileDateMS, FFileInfo->dwFileDateLS) : 0;
}

const TTranslationRec& TVersionInfo::Translation(int index) const {
  // An invalid object has an empty table, so any index throws.
  if (!FValid || index < 0 || index >= FTranslationCount) throw EListError(index);
  return FTranslationTable[static_cast<size_t>(index)];
}

uint16_t TVersionInfo::LanguageID(int index) const {
  return Translation(index).LanguageID;
}
uint16_t TVersionInfo::CharsetID(int index) const {
  return Translation(index).CharsetID;
}

std::string TVersionInfo::GetString(std::string_view key, std::string_view translationID) const {
  if (!FValid) return {};
  const auto table = FStrings.find(Upper(translationID));
  if (table == FStrings.end()) return {};
  // The first matching key in record order wins; a missing key and an empty value both give an
  // empty string.
  for (const auto& [name, value] : table->second)
    if (SameText(name, key)) return value;
  return {};
}

std::string TVersionInfo::GetString(std::string_view key, uint16_t languageID,
                                    uint16_t charsetID) const {
  return GetString(key, TranslationID(languageID, charsetID));
}

std::string TVersionInfo::GetString(std::string_view key, int index) const {
  const TTranslationRec& translation = Translation(index);
  return GetString(key, translation.LanguageID, translation.CharsetID);
}

std::string TVersionInfo::TranslationID(uint16_t languageID, uint16_t charsetID) {
  char text[16];
  // Four upper-case hex digits each: 0x0409 and 0x04B0 give "040904B0", the form that Upper gives
  // stored ids.
  std::snprintf(text, sizeof text, "%.4X%.4X", languageID, charsetID);
  return text;
}

std::string TVersionInfo::VersionToString(uint64_t version) {
  return FormatVersion("%d.%d.%d.%d", version);
}

std::string TVersionInfo::VersionToString2(uint64_t version) {
  return FormatVersion("%d.%d.%d (%d)", version);
}

std::string TVersionInfo::VersionToString3(uint64_t version) {
  return FormatVersion("%d_%d_%d_%d", version);
}

} // namespace orvanet
