// File helpers of the update engines.
#include "services/update_files.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Lets unique_ptr free the context on each return path of update_sha256_fd, including the early
// error returns.
struct MdFree {
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

int update_sha256_fd(int fd, uint8_t digest[32]) {
  if (fd < 0 || digest == nullptr) return -EINVAL;
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return -ENOMEM;
  static constexpr size_t kBlock = 1 << 16;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBlock]);
  off_t offset = 0;
  for (;;) {
    // pread leaves the descriptor's own position alone, so a file just written through the same fd
    // is hashed from its start without a seek. The offset grows by what was really read, so short
    // reads do no harm.
    const ssize_t n = pread(fd, buffer.get(), kBlock, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n)) != 1) return -EIO;
    offset += n;
  }
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 32) return -EIO;
  return 0;
}

int update_sha256_path(const char *path, uint8_t digest[32]) {
  if (path == nullptr) return -EINVAL;
  // O_NOFOLLOW makes open fail when the last component of the path is a symbolic link.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -errno;
  const int rc = update_sha256_fd(fd, digest);
  close(fd);
  return rc;
}

bool update_digest_equal(const uint8_t a[32], const uint8_t b[32]) {
  return CRYPTO_memcmp(a, b, 32) == 0;
}

void update_digest_hex(const uint8_t digest[32], char out[65]) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 32; ++i) {
    // The high half of the byte comes first: 0xA7 becomes 'a' then '7'.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[64] = '\0';
}

int update_write_all(int fd, const void *data, size_t length) {
  const auto *p = static_cast<const uint8_t *>(data);
  while (length > 0) {
    const ssize_t n = write(fd, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // A write that takes nothing would leave length unchanged and loop forever.
    if (n == 0) return -EIO;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

int update_mkdirs(const char *path, mode_t mode) {
  if (path == nullptr || path[0] == '\0') return -EINVAL;
  std::string p(path);
  // Starting at 1 skips a leading slash, and running to p.size() includes the last component:
  // "/a/b" makes "/a" at i = 2 and "/a/b" at i = 4.
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    const std::string part = p.substr(0, i);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return -errno;
  }
  // EEXIST is also what mkdir gives for a plain file, so the final type is checked here.
  struct stat st{};
  if (stat(path, &st) != 0) return -errno;
  return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

int update_fsync_dir(const char *path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  // errno is taken before close, which could overwrite it.
  const int rc = fsync(fd) == 0 ? 0 : -errno;
  close(fd);
  return rc;
}
