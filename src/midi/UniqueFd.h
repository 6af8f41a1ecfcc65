/*
 * A move-only holder in which -1 means no descriptor; the descriptor it holds is closed on Reset
 * or on destruction.
 */
#pragma once
// Owns one file descriptor.

#include <unistd.h>
#include <utility>

namespace orvanet {

class TUniqueFd {
public:
  TUniqueFd() = default;
  explicit TUniqueFd(int fd) : fFd(fd) {}
  TUniqueFd(TUniqueFd&& other) noexcept : fFd(std::exchange(other.fFd, -1)) {}
  TUniqueFd& operator=(TUniqueFd&& other) noexcept {
    // The self-check keeps a self-move from closing the descriptor it would then keep.
    if (this != &other) Reset(std::exchange(other.fFd, -1));
    return *this;
  }
  ~TUniqueFd() { Reset(); }

  int Get() const { return fFd; }
  bool Valid() const { return fFd >= 0; }
  // Gives the descriptor up to the caller.
  int Release() { return std::exchange(fFd, -1); }
  void Reset(int fd = -1) {
    if (fFd >= 0) ::close(fFd);
    fFd = fd;
  }

private:
  int fFd = -1;
};

} // namespace orvanet
