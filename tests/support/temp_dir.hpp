// A private directory under /tmp for one test, removed with everything in it
// when the object goes. Creation failure throws: a test must never fall back
// to a shared directory it would then delete.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvex::test {

class TempDir {
 public:
  // Creates /tmp/<prefix>-XXXXXX (mode 0700).
  explicit TempDir(std::string_view prefix = "orvex-test");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  // The path as text, for the C interfaces that take one.
  const std::string &str() const { return text_; }

 private:
  std::filesystem::path path_;
  std::string text_;
};

}  // namespace orvex::test
