// Reads arbitrary bytes as a configuration file. What parses must write back
// to text that parses to the same tree and writes to the same text again; what
// does not parse must leave the tree empty with a message.
#include "service/ConfigFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace orvanet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TConfigKey root;
  std::string error;
  if (!ParseConfig(text, root, error)) {
    if (error.empty() || !(root == TConfigKey())) std::abort();
    return 0;
  }
  const std::string written = SerializeConfig(root);
  TConfigKey again;
  if (!ParseConfig(written, again, error) || !(again == root)) std::abort();
  if (SerializeConfig(again) != written) std::abort();
  return 0;
}
