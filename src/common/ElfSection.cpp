/*
 * Finds one named section in an ELF file by reading, in order, the identification bytes, the
 * class-sized file header, the section header table and the section-name table, each through
 * TFile's positional reads. TLayout supplies the field offsets for 32- or 64-bit files, and
 * TFields decodes multi-byte fields in the file's byte order; SectionAt combines the two to decode
 * one section header. Every offset and length taken from the file is checked with InRange against
 * the file size, and both tables are capped by MaxHeaderTable and MaxNameTable, before the bytes
 * are read.
 */
#include "common/ElfSection.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvanet {
namespace {

// Sections of this type occupy no bytes in the file, so their offset and size describe nothing to
// read; both the name table and the wanted section are rejected when they have this type.
constexpr uint32_t SHT_NOBITS = 8;
// This value in the header's name-table index means the real index is kept in section 0's link
// field.
constexpr uint32_t SHN_XINDEX = 0xFFFF;
// Limits that no sane file reaches; a corrupt header cannot make us read more.
constexpr uint64_t MaxHeaderTable = 16 * 1024 * 1024;
constexpr uint64_t MaxNameTable = 4 * 1024 * 1024;

// Owns one read-only descriptor and closes it on destruction; copying is disabled so it is closed
// exactly once. O_CLOEXEC keeps it out of programs started by exec, and O_NOCTTY stops a terminal
// device from becoming the controlling terminal.
class TFile {
public:
  explicit TFile(const std::string& path)
      : fFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) {}
  ~TFile() {
    if (fFd >= 0) ::close(fFd);
  }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;

  bool IsOpen() const { return fFd >= 0; }
  // Returns 0 when fstat fails or the path is not a regular file, so the caller's minimum-size
  // test rejects pipes, devices and directories.
  uint64_t Size() const {
    struct stat st {};
    return ::fstat(fFd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  }
  // Exactly `length` bytes at `offset`, or nullopt.
  std::optional<std::vector<uint8_t>> Read(uint64_t offset, uint64_t length) const {
    // pread reads at an explicit offset without moving a shared file position. Short reads are
    // continued, EINTR is retried, and end of file or an error gives nullopt, so a file that
    // shrinks during reading never yields partial data.
    std::vector<uint8_t> data(length);
    size_t done = 0;
    while (done < length) {
      const ssize_t n =
          ::pread(fFd, data.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      done += static_cast<size_t>(n);
    }
    return data;
  }

private:
  int fFd;
};

// Testing offset first and then comparing length with size - offset keeps the sum from ever being
// formed, so it cannot overflow: an offset near 2^64 with length 2 fails against a 100-byte file
// instead of wrapping around.
bool InRange(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

// Field reader for one byte order; callers check the bounds first.
struct TFields {
  bool bigEndian;
  // Builds the value from the most significant byte down. Bytes 01 02 with width 2 give 0x0102
  // when big-endian and 0x0201 when little-endian.
  uint64_t Get(const uint8_t* p, size_t width) const {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i)
      value |= static_cast<uint64_t>(p[bigEndian ? i : width - 1 - i]) << (8 * (width - 1 - i));
    return value;
  }
};

// Offsets of the fields we use, by class.
struct TLayout {
  size_t word; // size of addresses and offsets
  size_t headerSize, shoff, shentsize, shnum, shstrndx;
  size_t sectionSize, shName, shType, shOffset, shSize, shLink;
};
// Values follow TLayout's field order: word size, header size, four header field offsets, section
// header size, then five section field offsets.
constexpr TLayout Elf32{4, 52, 0x20, 0x2E, 0x30, 0x32, 40, 0, 4, 16, 20, 24};
constexpr TLayout Elf64{8, 64, 0x28, 0x3A, 0x3C, 0x3E, 64, 0, 4, 24, 32, 40};

struct TSection {
  uint32_t name, type, link;
  uint64_t offset, size;
};

// Name, type and link are always 4 bytes, while offset and size use the class's word width; p must
// point at sectionSize readable bytes.
TSection SectionAt(const uint8_t* p, const TLayout& l, const TFields& f) {
  return {static_cast<uint32_t>(f.Get(p + l.shName, 4)),
          static_cast<uint32_t>(f.Get(p + l.shType, 4)),
          static_cast<uint32_t>(f.Get(p + l.shLink, 4)), f.Get(p + l.shOffset, l.word),
          f.Get(p + l.shSize, l.word)};
}

} // namespace

std::optional<std::vector<uint8_t>> ReadElfSection(const std::string& path, std::string_view name,
                                                   size_t maxSize) {
  TFile file(path);
  if (!file.IsOpen()) return std::nullopt;
  const uint64_t fileSize = file.Size();
  // 52 bytes is the smaller of the two header sizes, so the identification bytes can be read
  // before the class is known.
  if (fileSize < 52) return std::nullopt;
  const auto ident = file.Read(0, 52);
  if (!ident || (*ident)[0] != 0x7F || (*ident)[1] != 'E' || (*ident)[2] != 'L' ||
      (*ident)[3] != 'F')
    return std::nullopt;
  const uint8_t elfClass = (*ident)[4], encoding = (*ident)[5];
  // Byte 4 picks Elf32 (1) or Elf64 (2), and byte 5 picks little (1) or big (2) endian; any other
  // value means the file is not read.
  if ((elfClass != 1 && elfClass != 2) || (encoding != 1 && encoding != 2)) return std::nullopt;
  const TLayout& l = elfClass == 1 ? Elf32 : Elf64;
  const TFields f{encoding == 2};
  if (fileSize < l.headerSize) return std::nullopt;
  const auto header = file.Read(0, l.headerSize);
  if (!header) return std::nullopt;
  const uint8_t* h = header->data();
  const uint64_t shoff = f.Get(h + l.shoff, l.word);
  const uint64_t shentsize = f.Get(h + l.shentsize, 2);
  uint64_t shnum = f.Get(h + l.shnum, 2);
  uint64_t shstrndx = f.Get(h + l.shstrndx, 2);
  // An offset of 0 means there is no table. Entries must be at least sectionSize long because
  // fields are decoded at layout offsets; longer entries are simply stepped over. The range test
  // also ensures that section 0 can be read below.
  if (shoff == 0 || shentsize < l.sectionSize || !InRange(shoff, shentsize, fileSize))
    return std::nullopt;

  // Very many sections: the real count and name-table index sit in section 0.
  if (shnum == 0 || shstrndx == SHN_XINDEX) {
    const auto first = file.Read(shoff, l.sectionSize);
    if (!first) return std::nullopt;
    const TSection zero = SectionAt(first->data(), l, f);
    if (shnum == 0) shnum = zero.size;
    if (shstrndx == SHN_XINDEX) shstrndx = zero.link;
  }
  // Capping shnum at MaxHeaderTable / shentsize keeps the product within 16 MiB, so it cannot
  // overflow before InRange; with 64-byte entries that allows 262144 entries. A count still 0
  // after the extended lookup is rejected, and shstrndx must be below shnum so that
  // section(shstrndx) stays inside the table.
  if (shnum == 0 || shnum > MaxHeaderTable / shentsize || shstrndx >= shnum ||
      !InRange(shoff, shnum * shentsize, fileSize))
    return std::nullopt;
  const auto table = file.Read(shoff, shnum * shentsize);
  if (!table) return std::nullopt;
  // Valid only for index < shnum; the table holds exactly shnum * shentsize bytes.
  auto section = [&](uint64_t index) { return SectionAt(table->data() + index * shentsize, l, f); };

  const TSection names = section(shstrndx);
  if (names.type == SHT_NOBITS || names.size > MaxNameTable ||
      !InRange(names.offset, names.size, fileSize))
    return std::nullopt;
  const auto nameTable = file.Read(names.offset, names.size);
  if (!nameTable) return std::nullopt;

  // Entry 0 is skipped; it is the null entry whose size and link may carry the extended counts
  // read above.
  for (uint64_t i = 1; i < shnum; ++i) {
    const TSection s = section(i);
    // A name offset outside the name table skips that section rather than failing the whole
    // search.
    if (s.name >= nameTable->size()) continue;
    const char* text = reinterpret_cast<const char*>(nameTable->data()) + s.name;
    const size_t room = nameTable->size() - s.name;
    const std::string_view sectionName(text, ::strnlen(text, room));
    // If strnlen reaches the end of the table, the name has no terminating NUL inside it and is
    // not treated as a name. Only the first section carrying the name is used: if it has no
    // contents or is too large, the result is nullopt and no further sections are searched.
    if (sectionName.size() == room || sectionName != name) continue;
    if (s.type == SHT_NOBITS || s.size > maxSize || !InRange(s.offset, s.size, fileSize))
      return std::nullopt;
    return file.Read(s.offset, s.size);
  }
  return std::nullopt;
}

} // namespace orvanet
