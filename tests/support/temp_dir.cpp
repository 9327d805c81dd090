/*
 * Makes a uniquely named directory and deletes its whole tree on destruction.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace orvex::test {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  text_ = tmpl;
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Removal errors land in ec and are dropped, because an exception leaving a destructor would
  // terminate the process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace orvex::test
