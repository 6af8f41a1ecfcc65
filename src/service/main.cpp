// orvanetsvc: the Orvanet service.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Orvanet\n");
      return 0;
    }
  }
  std::printf("orvanetsvc: nothing to run yet\n");
  return 0;
}
