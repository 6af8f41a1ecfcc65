/*
 * Builds byte images for tests: a minimal relocatable ELF file holding caller-given sections plus
 * a section name table, and a version record made of optional typed blocks. Both go through
 * TWriter, which appends integers of a chosen width and byte order and pads with zeros. MinimalElf
 * lays out the contents first and writes the file header last, once the section header offset is
 * known.
 */
#include "TestElf.h"

namespace orvanet::test {
namespace {

struct TWriter {
  bool bigEndian;
  std::string out;
  // Appends the low width bytes of value, least significant first unless bigEndian. For example,
  // 0x1268 with width 4 gives 68 12 00 00, or 00 00 12 68 big-endian.
  void Int(uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
      const size_t shift = 8 * (bigEndian ? width - 1 - i : i);
      out += static_cast<char>((value >> shift) & 0xFF);
    }
  }
  // Pads with zero bytes up to the next multiple of to; a size of 13 aligned to 8 becomes 16.
  void Align(size_t to) { out.resize((out.size() + to - 1) / to * to, '\0'); }
};

} // namespace

std::string MinimalElf(const std::vector<TElfSection>& sections, bool is64, bool bigEndian) {
  const size_t word = is64 ? 8 : 4;
  const size_t headerSize = is64 ? 64 : 52;
  const size_t entrySize = is64 ? 64 : 40;

  // The table starts with a NUL so that offset 0 names the null section. With .text and
  // .orvanet.version, the names land at 1 and 7, and .shstrtab at 24.
  std::string names(1, '\0');
  std::vector<size_t> nameOffsets;
  for (const TElfSection& s : sections) {
    nameOffsets.push_back(names.size());
    names += s.name + '\0';
  }
  const size_t shstrtabName = names.size();
  names += std::string(".shstrtab") + '\0';

  TWriter w{bigEndian, std::string(headerSize, '\0')};
  std::vector<size_t> offsets;
  for (const TElfSection& s : sections) {
    w.Align(8);
    offsets.push_back(w.out.size());
    w.out += s.contents;
  }
  const size_t namesOffset = w.out.size();
  w.out += names;
  w.Align(8);
  const size_t shoff = w.out.size();
  const size_t count = sections.size() + 2; // null section, ..., .shstrtab

  // Each entry is 16 + 6 × word bytes: 64 for 64-bit and 40 for 32-bit, matching entrySize.
  auto entry = [&](uint64_t name, uint32_t type, uint64_t offset, uint64_t size) {
    w.Int(name, 4);
    w.Int(type, 4);
    w.Int(0, word); // flags
    w.Int(0, word); // address
    w.Int(offset, word);
    w.Int(size, word);
    w.Int(0, 4);    // link
    w.Int(0, 4);    // info
    w.Int(1, word); // alignment
    w.Int(0, word); // entry size
  };
  entry(0, 0, 0, 0);
  for (size_t i = 0; i < sections.size(); ++i)
    entry(nameOffsets[i], sections[i].type, offsets[i], sections[i].contents.size());
  entry(shstrtabName, 3, namesOffset, names.size());

  // The header is built separately and must come out at exactly headerSize bytes, 64 or 52,
  // because replace swaps it in over the zero placeholder without shifting the rest.
  TWriter h{bigEndian, "\x7F"
                       "ELF"};
  h.out += static_cast<char>(is64 ? 2 : 1);
  h.out += static_cast<char>(bigEndian ? 2 : 1);
  h.out += '\1'; // version
  h.out.resize(16, '\0');
  h.Int(1, 2);    // ET_REL
  h.Int(62, 2);   // machine
  h.Int(1, 4);    // version
  h.Int(0, word); // entry
  h.Int(0, word); // program headers
  h.Int(shoff, word);
  h.Int(0, 4); // flags
  h.Int(headerSize, 2);
  h.Int(0, 2); // program header entry size
  h.Int(0, 2); // program header count
  h.Int(entrySize, 2);
  h.Int(count, 2);
  h.Int(count - 1, 2); // .shstrtab is last
  w.out.replace(0, headerSize, h.out);
  return w.out;
}

// Each block is a 4-byte kind, a 4-byte payload length and the payload padded to 4 bytes, all
// little-endian. The record starts with an 8-byte magic, layout 1, and a total length that counts
// its own 16-byte head.
std::string TRecordBuilder::Build() const {
  TWriter blocks{false, {}};
  auto block = [&](uint32_t kind, const std::string& payload) {
    blocks.Int(kind, 4);
    blocks.Int(payload.size(), 4);
    blocks.out += payload;
    blocks.Align(4);
  };
  if (fixed) {
    TWriter f{false, {}};
    // Thirteen 32-bit values, 52 bytes, with each 64-bit field split high half first; with its
    // block head the fixed block takes 60 bytes.
    for (uint64_t v :
         {uint64_t(0xFEEF04BD), uint64_t(0x00010000), fileVersion >> 32, fileVersion & 0xFFFFFFFF,
          productVersion >> 32, productVersion & 0xFFFFFFFF, uint64_t(flagsMask), uint64_t(flags),
          uint64_t(os), uint64_t(type), uint64_t(subtype), date >> 32, date & 0xFFFFFFFF})
      f.Int(v, 4);
    block(1, f.out);
  }
  if (!translations.empty()) {
    TWriter t{false, {}};
    for (const auto& [language, charset] : translations) {
      t.Int(language, 2);
      t.Int(charset, 2);
    }
    block(2, t.out);
  }
  if (!tableId.empty()) {
    std::string table = tableId + '\0';
    for (const auto& [key, value] : strings) table += key + '\0' + value + '\0';
    block(3, table);
  }
  TWriter record{false, "ORVNVREC"};
  record.Int(1, 4);
  record.Int(16 + blocks.out.size(), 4);
  return record.out + blocks.out;
}

} // namespace orvanet::test
