#include "verify/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "server/helpers.hpp"

namespace orvex_web::web {

std::string readFile(const std::filesystem::path &path, size_t limit) {
  // Non-blocking so that a FIFO planted in the dataset cannot stall the
  // open; it is then refused as not a regular file.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "file operation failed");
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error("Not a regular file");
  return readFd(fd, limit);
}

void requireDirectory(const std::filesystem::path &path) {
  const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "file operation failed");
  close(fd);
}

}  // namespace orvex_web::web
