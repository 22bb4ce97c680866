// `UniqueFd`: the one owner of a file descriptor, which it closes when it goes.
//
//   sys::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) return Errorf("open {}: {}", path, std::strerror(errno));
//   ::read(fd.get(), buf, n);
//
// Like unique_ptr it can be moved, never copied. Not safe for concurrent use of one object; the
// descriptor itself may be used from any thread while its owner keeps it open.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kestrix::sys {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd`; a negative one means none.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held (if any) and takes `fd` instead.
  void reset(int fd = -1) {
    int old = std::exchange(fd_, fd);
    if (old >= 0) (void)::close(old);
  }

  // Closes the descriptor now; 0, or the errno of a close that failed (the descriptor is gone
  // either way), for files whose last write may only fail at close.
  int close() {
    int old = release();
    if (old < 0 || ::close(old) == 0) return 0;
    return errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace kestrix::sys
