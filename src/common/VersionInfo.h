#pragma once
// The version record of an executable or library: product name, company,
// description and version, as `orvanet_version_record()` (cmake/) embeds them
// in the ELF section ".orvanet.version".
//
// Record layout, all numbers little-endian:
//   "ORVNVREC"  8-byte magic
//   u32         layout version (1)
//   u32         length of the whole record in bytes
//   blocks:     u32 kind, u32 payload length, payload, zero bytes up to a
//               multiple of 4
// Block kinds:
//   1 fixed information: 13 u32 in the order of tFixedFileInfo
//   2 translations: u16 language, u16 character set, repeated
//   3 string table: the translation id ("040904B0") and then key, value,
//     key, value ..., each UTF-8 and NUL-terminated
// Unknown kinds are skipped, so later layouts can add blocks.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvanet {

inline constexpr std::string_view VersionRecordSection = ".orvanet.version";
inline constexpr std::string_view VersionRecordMagic = "ORVNVREC";
inline constexpr uint32_t VersionRecordLayout = 1;
enum : uint32_t {
  VERSION_BLOCK_FIXED = 1,
  VERSION_BLOCK_TRANSLATIONS = 2,
  VERSION_BLOCK_STRINGS = 3,
};

// Values of the fixed information.
inline constexpr uint32_t VS_FFI_SIGNATURE = 0xFEEF04BD;
inline constexpr uint32_t VS_FFI_STRUCVERSION = 0x00010000;
inline constexpr uint32_t VS_FFI_FILEFLAGSMASK = 0x3F;
inline constexpr uint32_t VS_FF_DEBUG = 0x01;
inline constexpr uint32_t VFT_APP = 1;
inline constexpr uint32_t VFT_DLL = 2;
// Linux has no value of its own among the operating-system codes; this one
// lies above all of them.
inline constexpr uint32_t VOS_LINUX = 0x00100000;

struct tFixedFileInfo {
  uint32_t dwSignature, dwStrucVersion;
  uint32_t dwFileVersionMS, dwFileVersionLS;
  uint32_t dwProductVersionMS, dwProductVersionLS;
  uint32_t dwFileFlagsMask, dwFileFlags, dwFileOS, dwFileType, dwFileSubtype;
  uint32_t dwFileDateMS, dwFileDateLS;
};

struct TTranslationRec {
  uint16_t LanguageID;
  uint16_t CharsetID;
};

// Raised for a translation index outside the table.
class EListError : public std::out_of_range {
public:
  explicit EListError(int index);
};

class TVersionInfo {
public:
  // Reads the record of the file at `filename`; a file without one (or not
  // readable, or corrupt) leaves the object invalid.
  explicit TVersionInfo(const std::string& filename);
  // Parses a record already in memory (the contents of the section).
  static TVersionInfo FromRecord(std::vector<uint8_t> record);

  bool Valid() const { return FValid; }

  // 64-bit versions: major in bits 63..48, minor 47..32, release 31..16,
  // build 15..0. 0 without fixed information.
  uint64_t FileVersion() const;
  uint64_t ProductVersion() const;
  uint32_t FileFlags() const; // masked by the flags mask
  uint32_t OS() const;
  uint32_t FileType() const;
  uint32_t FileSubType() const;
  uint64_t FileDate() const;

  int TranslationCount() const { return FTranslationCount; }
  // EListError for an index outside 0..TranslationCount()-1.
  uint16_t LanguageID(int index) const;
  uint16_t CharsetID(int index) const;

  // The value of `key` in the string table of `translationID` ("040904B0");
  // empty when invalid or missing.
  std::string GetString(std::string_view key, std::string_view translationID) const;
  std::string GetString(std::string_view key, uint16_t languageID, uint16_t charsetID) const;
  // The same for translation `index`; EListError for a bad index.
  std::string GetString(std::string_view key, int index) const;
  std::string DoGetString(std::string_view key) const { return GetString(key, 0); }

  static std::string VersionToString(uint64_t version);  // "2.0.3.41"
  static std::string VersionToString2(uint64_t version); // "2.0.3 (41)"
  static std::string VersionToString3(uint64_t version); // "2_0_3_41"
  // The translation id of a language and character set: "%.4X%.4X".
  static std::string TranslationID(uint16_t languageID, uint16_t charsetID);

private:
  TVersionInfo() = default;
  void Parse();
  bool ParseBlocks();
  const TTranslationRec& Translation(int index) const;

  std::vector<uint8_t> FVersionBuffer;
  bool FValid = false;
  std::optional<tFixedFileInfo> FFileInfo;
  std::vector<TTranslationRec> FTranslationTable;
  int FTranslationCount = 0;
  // Upper-case translation id -> key/value pairs in record order.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> FStrings;
};

} // namespace orvanet
