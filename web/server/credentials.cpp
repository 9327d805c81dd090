/*
 * Establishes at start-up which device the server runs on and that its credential file belongs to
 * that device. verifyCredentialFile obtains the serial from deviceSerial, checks the directory,
 * lets credentials publish a file when none exists, and then verifies whichever file holds the
 * name. Ownership and mode are checked on the open descriptors that are then used, so a later
 * change of name does not matter. readAdminPassword works separately and applies the same
 * ownership rule to the password file.
 */
#include "server/credentials.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <system_error>

#include "server/helpers.hpp"

namespace orvex_web::web {

namespace fs = std::filesystem;

namespace {

// Tried in this order until one yields a valid serial. Reordering can change the serial a device
// reports, and its existing credential file would then fail as an identity mismatch.
constexpr const char *kSerialSources[] = {
    "/sys/devices/soc0/serial_number",
    "/proc/device-tree/serial-number",
    "/sys/kernel/config/usb_gadget/rockchip/strings/0x409/serialnumber",
};

// Closes the descriptor on every way out of a scope, including a throwing check. Copying is
// disabled because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The mask covers all group and other bits: 0600 and 0700 pass, 0640 does not.
bool privateOwned(const struct stat &st) {
  return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string normalizeSerial(const std::string &text) {
  const size_t first = text.find_first_not_of(" \r\n\t");
  std::string serial;
  if (first != std::string::npos) {
    const size_t last = text.find_last_not_of(" \r\n\t");
    serial = text.substr(first, last - first + 1);
  }
  for (char &c : serial) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static const std::regex kSerial("[a-z0-9_-]{8,64}");
  // " AB12-CD34\n" arrives here as "ab12-cd34" and passes, while "abc123" is too short. Blank
  // input leaves an empty string, which fails the pattern.
  require(std::regex_match(serial, kSerial) && serial.find_first_not_of('0') != std::string::npos,
          "Invalid device serial; authentication fails closed", 503);
  return serial;
}

std::string deviceSerial() {
  for (const char *source : kSerialSources) {
    Fd fd(open(source, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    try {
      std::string text = readFd(fd.get(), 128);
      // Device-tree strings end with a NUL byte, which normalizeSerial does not trim and its
      // pattern would refuse.
      while (!text.empty() && (text.back() == '\0' || text.back() == '\n' ||
                               text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
      }
      return normalizeSerial(text);
    } catch (const std::exception &) {
      continue;  // too long, unreadable or not a serial: the next source
    }
  }
  throw std::runtime_error("Cannot identify device serial; authentication fails closed");
}

// The text is written and synced under a temporary name and then linked to the final one, so a
// partly written file never appears there. linkat does not overwrite: if another process published
// first, its file stays, EEXIST counts as success, and the caller verifies the content.
void credentials(const fs::path &file, int directoryFd, const std::string &json) {
  const std::string temporary = ".auth-" + randomHex(8);
  const int fd = checkedFd(openat(directoryFd, temporary.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  try {
    writeAll(fd, json);
    if (fsync(fd) != 0) throw std::runtime_error("Credential sync failed");
    if (linkat(directoryFd, temporary.c_str(), directoryFd, file.filename().c_str(), 0) != 0 &&
        errno != EEXIST) {
      throw std::runtime_error("Credential publish failed");
    }
  } catch (...) {
    close(fd);
    unlinkat(directoryFd, temporary.c_str(), 0);
    throw;
  }
  close(fd);
  unlinkat(directoryFd, temporary.c_str(), 0);
  // Syncing the file covers its content; the new name is kept across a power loss only once the
  // directory is synced too.
  if (fsync(directoryFd) != 0) throw std::runtime_error("Credential directory sync failed");
}

std::string verifyCredentialFile(const fs::path &file) {
  const std::string serial = deviceSerial();
  const nlohmann::json expected = {{"version", 2}, {"serial", serial}, {"scheme", kCredentialScheme}};
  fs::path directory = file.parent_path();
  // A bare file name has no parent path, and an empty path could not be opened.
  if (directory.empty()) directory = ".";
  if (!fs::exists(fs::symlink_status(directory))) {
    fs::create_directories(directory);
    chmod(directory.c_str(), 0700);  // a wrong mode is caught below
  }
  Fd dir(checkedFd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  struct stat st {};
  if (fstat(dir.get(), &st) != 0 || !privateOwned(st)) {
    throw std::runtime_error("Credential directory must be private and owned by service user");
  }
  const std::string name = file.filename().string();
  struct stat existing {};
  // A link counts as existing here, so nothing is published, and the O_NOFOLLOW open below then
  // refuses it.
  if (fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "file operation failed");
    credentials(file, dir.get(), expected.dump());
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then rejects.
  Fd fd(checkedFd(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)));
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !privateOwned(st)) {
    throw std::runtime_error("Invalid credential file permissions");
  }
  const nlohmann::json document = nlohmann::json::parse(readFd(fd.get(), 4096));
  std::string named;
  if (document.is_object() && document.contains("serial")) named = document.at("serial").get<std::string>();
  if (!document.is_object() || named != serial) throw std::runtime_error("Credential identity mismatch");
  // The whole document is compared, so an extra member or another version fails too. The serial is
  // tested first to give a file from another device its own message.
  if (document != expected) {
    throw std::runtime_error("Credential scheme mismatch; explicit migration required");
  }
  return serial;
}

std::string readAdminPassword() {
  const char *directory = std::getenv("CREDENTIALS_DIRECTORY");
  const std::string where = std::string("$CREDENTIALS_DIRECTORY/") + kPasswordCredential;
  if (directory == nullptr || directory[0] == '\0') {
    throw std::runtime_error("Administrator password missing: " + where +
                             " is not set (provide it as a service credential)");
  }
  const fs::path path = fs::path(directory) / kPasswordCredential;
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    throw std::runtime_error("Administrator password missing: cannot open " + path.string() + ": " +
                             std::strerror(errno));
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !privateOwned(st)) {
    throw std::runtime_error("Administrator password file " + path.string() +
                             " must be a regular file owned by the service user without group or "
                             "other permissions");
  }
  // Read in place into one buffer that is never reallocated, so the only
  // copy of the password is the one the caller wipes.
  std::string password(kPasswordMax + 1, '\0');
  size_t length = 0;
  // The buffer is one byte larger than the limit, so filling it proves the file too long without
  // reading the rest.
  while (length < password.size()) {
    const ssize_t n = read(fd.get(), password.data() + length, password.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      OPENSSL_cleanse(password.data(), password.size());
      throw std::runtime_error("Administrator password file " + path.string() + " is unreadable");
    }
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  const bool tooLong = length > kPasswordMax;
  // The limit counts the line feed: 127 characters plus a line feed pass, 128 plus a line feed do
  // not. Only one is removed, and a file holding nothing else ends up empty and is refused.
  if (!tooLong && length > 0 && password[length - 1] == '\n') --length;
  if (tooLong || length == 0) {
    OPENSSL_cleanse(password.data(), password.size());
    throw std::runtime_error("Administrator password in " + path.string() +
                             " must be 1 to 128 bytes");
  }
  // Clears the unused tail, including a dropped line feed, while it is still within the string;
  // shrinking afterwards does not reallocate.
  OPENSSL_cleanse(password.data() + length, password.size() - length);
  password.resize(length);
  return password;
}

}  // namespace orvex_web::web
