// Feeds arbitrary bytes to the version record reader, both as a record and as
// a whole file.
#include "common/VersionInfo.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void Use(const orvanet::TVersionInfo& info) {
  (void)info.FileVersion();
  (void)info.FileFlags();
  (void)info.GetString("ProductName", "040904B0");
  for (int i = 0; i < info.TranslationCount(); ++i) (void)info.GetString("ProductName", i);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Use(orvanet::TVersionInfo::FromRecord(std::vector<uint8_t>(data, data + size)));

  static const int fd = ::memfd_create("version-fuzz", 0);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
  Use(orvanet::TVersionInfo("/proc/self/fd/" + std::to_string(fd)));
  return 0;
}
