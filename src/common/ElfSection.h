#pragma once
// Reads one named section of an ELF file (32- or 64-bit, either byte order).
// Every offset and size taken from the file is checked against the file's
// length, so a truncated or corrupt file reads as "no such section".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanet {

// The contents of section `name` of the ELF file at `path`; nullopt when the
// file cannot be read, is no ELF file, has no such section with contents, or
// the section is larger than `maxSize`.
std::optional<std::vector<uint8_t>> ReadElfSection(const std::string& path, std::string_view name,
                                                   size_t maxSize = 1024 * 1024);

} // namespace orvanet
