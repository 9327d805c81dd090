// A move-only owner of one file descriptor: closes it on destruction and on
// reset, hands it over with release(). -1 means "owns nothing". A descriptor
// opened through a table of operations (a seam tests replace) is closed
// through the same table's close.
#pragma once

#include <utility>

class unique_fd {
 public:
  unique_fd() = default;
  using close_fn = int (*)(void *context, int fd);

  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(int fd, close_fn close, void *context) : fd_(fd), close_(close), context_(context) {}
  ~unique_fd() { reset(); }

  unique_fd(unique_fd &&other) noexcept
      : close_(other.close_), context_(other.context_) {
    fd_ = other.release();
  }
  unique_fd &operator=(unique_fd &&other) noexcept {
    if (this != &other) {
      reset();
      close_ = other.close_;
      context_ = other.context_;
      fd_ = other.release();
    }
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing; the caller now owns the descriptor.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (if any) and owns `fd` instead, closing it
  // the same way.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
  close_fn close_ = nullptr;
  void *context_ = nullptr;
};

// close() that is safe against signals: Linux releases the descriptor even
// when close() reports EINTR, so it is never retried (a retry could close a
// descriptor another thread just opened). 0 or a negative errno (-EINTR
// counts as closed and reads as 0).
int agent_close_fd(int fd);
