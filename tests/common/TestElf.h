#pragma once
// Builders of small ELF files and version records for tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvanet::test {

struct TElfSection {
  std::string name;
  std::string contents;
  uint32_t type = 1; // SHT_PROGBITS
};

// A minimal relocatable ELF file holding `sections` and a section name table.
std::string MinimalElf(const std::vector<TElfSection>& sections, bool is64 = true,
                       bool bigEndian = false);

// A version record in the layout TVersionInfo reads; each block is optional.
struct TRecordBuilder {
  bool fixed = true;
  uint64_t fileVersion = 0x0002'0000'0003'0029; // 2.0.3.41
  uint64_t productVersion = 0x0002'0000'0003'0029;
  uint32_t flagsMask = 0x3F, flags = 0x21, os = 0x00100000, type = 1, subtype = 0;
  uint64_t date = 0x01DA'0000'1234'5678;
  std::vector<std::pair<uint16_t, uint16_t>> translations{{0x0409, 0x04B0}};
  std::string tableId = "040904B0";
  std::vector<std::pair<std::string, std::string>> strings{{"ProductName", "Orvanet"},
                                                           {"CompanyName", "Kervalis"}};
  std::string Build() const;
};

} // namespace orvanet::test
