// A private directory on a file system that takes O_DIRECT, for the direct
// writer's tests and benchmark. Tried in order: a tmpfs of the given size
// mounted on a new temporary directory (needs the test's private mount
// namespace; recent kernels accept O_DIRECT on tmpfs), a loop-mounted ext4
// image of that size, then the temporary directory itself. `reason()` says
// why none worked; callers skip with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"

namespace orvex::test {

class DirectFs {
 public:
  explicit DirectFs(uint64_t bytes = 256ull << 20, bool allowUnbounded = true);
  ~DirectFs();
  DirectFs(const DirectFs &) = delete;
  DirectFs &operator=(const DirectFs &) = delete;

  bool ok() const { return ok_; }
  // "tmpfs", "ext4-loop" or "tempdir" (unbounded: the free space is the host's).
  const std::string &kind() const { return kind_; }
  const std::string &reason() const { return reason_; }
  const std::filesystem::path &path() const { return mount_; }

 private:
  TempDir dir_{"orvex-direct"};
  std::filesystem::path mount_;
  std::string kind_;
  std::string reason_;
  bool mounted_ = false;
  bool ok_ = false;
};

// Whether an O_DIRECT file can be made and written in `dir`.
bool takesDirectIo(const std::filesystem::path &dir);

}  // namespace orvex::test
