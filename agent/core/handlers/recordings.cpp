// The recordings file server. Everything below runs on the transport thread
// of the request, under the dispatcher's control lock; datasets are written
// by other programs without any lock, so consistency is detected by taking
// identities before and checking them again after.
#include "core/handlers/recordings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/agent_env.h"
#include "base/unique_fd.h"
#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"

namespace {

// Shared by the failed opens; the code sent along tells a missing entry from a refused one.
constexpr const char *kUnavailable = "Recording unavailable or unsafe";

// A refusal carrying its ERROR code; turned into code and text at the
// boundary.
class Failure : public std::runtime_error {
 public:
  // The base class keeps its own copy of the text. The boundary cuts it to 47 characters, so
  // longer texts lose their end.
  Failure(uint16_t code, const char *text) : std::runtime_error(text), code_(code) {}
  uint16_t code() const { return code_; }

 private:
  uint16_t code_;
};

// Identity of one file at the time of listing. files() hands it out and read() demands it back, so
// a host can fetch a file in many pieces and be sure they all come from the same content.
struct Token {
  uint8_t bytes[DATASET_TOKEN_SIZE];
};

// Used on directories. A directory's times change when entries are added, removed or renamed, but
// not when an existing file is written; that second case is caught by comparing file tokens.
bool same_identity(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Eight 64-bit fields fill the 64 bytes. Of the directory only the inode goes in, not its times,
// so the token of a finished file stays valid while other files are added beside it. Size and both
// change times tie it to the file's content.
Token make_token(const struct stat &dir, const struct stat &file) {
  Token t{};
  uint8_t *p = t.bytes;
  orvex::le::store64(p + 0, static_cast<uint64_t>(file.st_dev));
  orvex::le::store64(p + 8, static_cast<uint64_t>(dir.st_ino));
  orvex::le::store64(p + 16, static_cast<uint64_t>(file.st_ino));
  orvex::le::store64(p + 24, static_cast<uint64_t>(file.st_size));
  orvex::le::store64(p + 32, static_cast<uint64_t>(file.st_mtim.tv_sec));
  orvex::le::store64(p + 40, static_cast<uint64_t>(file.st_mtim.tv_nsec));
  orvex::le::store64(p + 48, static_cast<uint64_t>(file.st_ctim.tv_sec));
  orvex::le::store64(p + 56, static_cast<uint64_t>(file.st_ctim.tv_nsec));
  return t;
}

// Works on the open descriptor rather than a path, so the object inspected is the one that is read
// later, even if the name is replaced meanwhile.
struct stat fstat_or_fail(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) throw Failure(DATASET_ERR_UNSAFE, "Cannot inspect recording");
  return st;
}

// Directories are opened without following a symbolic link, so a
// "capture-" link cannot lead outside the root.
int open_dir_at(int dirfd, const char *name) {
  return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; qualify() then refuses it.
// A symbolic link makes the open fail.
int open_file_at(int dirfd, const char *name) {
  return openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

// Reads errno, so it must be called directly after the failed open, with nothing in between that
// could change it.
[[noreturn]] void fail_open() {
  if (errno == ENOENT) throw Failure(DATASET_ERR_NOT_FOUND, kUnavailable);
  throw Failure(DATASET_ERR_UNSAFE, kUnavailable);
}

// A link count other than 1 means the same file has another name, possibly outside the recordings,
// or has been unlinked. Directories, devices and FIFOs are refused too.
void qualify(const struct stat &st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size < 0) {
    throw Failure(DATASET_ERR_UNSAFE, "Recording file is not a private regular file");
  }
}

// All entries but "." and "..", byte-wise ascending.
std::vector<std::string> enumerate(int dirfd) {
  // Opens the directory anew instead of duplicating the descriptor, because a duplicate would
  // share the read position with `dirfd`.
  const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Failure(DATASET_ERR_UNSAFE, "Cannot enumerate recordings");
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    // fdopendir takes the descriptor over only on success, so it is closed by hand here; otherwise
    // closedir does it.
    close(fd);
    throw Failure(DATASET_ERR_UNSAFE, "Cannot enumerate recordings");
  }
  std::vector<std::string> names;
  bool too_many = false, failed = false;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before every call.
    errno = 0;
    const dirent *e = readdir(dir);
    if (e == nullptr) {
      failed = errno != 0;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // The limit counts every entry, also those whose names the callers skip later.
    // DATASET_MAX_ENTRIES names are accepted, and one more sets the flag.
    if (names.size() == DATASET_MAX_ENTRIES) {
      too_many = true;
      break;
    }
    names.emplace_back(e->d_name);
  }
  // The two failures are thrown only after this, so neither leaves the directory open.
  closedir(dir);
  if (failed) throw Failure(DATASET_ERR_UNSAFE, "Cannot finish recording enumeration");
  if (too_many) throw Failure(DATASET_ERR_LIMIT, "Too many recording entries (4096 maximum)");
  std::sort(names.begin(), names.end());
  return names;
}

// A 128-byte name field: the name, its terminator, zeros to the end.
std::string read_name(const uint8_t *field) {
  const void *nul = std::memchr(field, 0, DATASET_NAME_FIELD);
  if (nul == nullptr) throw Failure(DATASET_ERR_INVALID, "Unterminated recording name");
  const size_t len = static_cast<size_t>(static_cast<const uint8_t *>(nul) - field);
  // Bytes after the terminator must be zero, which gives each name exactly one valid encoding.
  for (size_t i = len + 1; i < DATASET_NAME_FIELD; ++i) {
    if (field[i] != 0) throw Failure(DATASET_ERR_INVALID, "Invalid recording name padding");
  }
  return std::string(reinterpret_cast<const char *>(field), len);
}

void put_name(uint8_t *field, const std::string &name) {
  // One byte is reserved for the terminator, so 127 characters fit; the memset supplies that
  // terminator and the padding.
  if (name.size() > DATASET_NAME_FIELD - 1) {
    throw Failure(DATASET_ERR_INVALID, "Invalid recording name");
  }
  std::memset(field, 0, DATASET_NAME_FIELD);
  std::memcpy(field, name.data(), name.size());
}

// pread may return fewer bytes than asked, so this loops until `n` are read. Reaching the end of
// the file early counts as failure, since the size was taken beforehand and the file must have
// shrunk. A length of 0 succeeds without a read.
bool read_all_at(int fd, uint8_t *out, size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t r = pread(fd, out, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

// Bit 0: a whole line "complete=1"; bit 1: a whole line
// "format=orvex-dataset-v6". 0 without a dataset.info.
uint32_t dataset_flags(int dsfd, const struct stat &dir_st) {
  const int raw = open_file_at(dsfd, "dataset.info");
  if (raw < 0) {
    if (errno == ENOENT) return 0;
    throw Failure(DATASET_ERR_UNSAFE, kUnavailable);
  }
  unique_fd fd(raw);
  const struct stat before = fstat_or_fail(fd.get());
  qualify(before);
  // Checked before the buffer is allocated, so an oversized manifest costs no memory.
  if (before.st_size > static_cast<off_t>(DATASET_INFO_MAX)) {
    throw Failure(DATASET_ERR_LIMIT, "Recording manifest too large");
  }
  // One extra newline stands before the text and one after it, so a single search for
  // "\ncomplete=1\n" also finds the line at the very start or at an unterminated end. A file
  // holding just "complete=1" matches, while "incomplete=1" and "complete=10" do not.
  std::string text(static_cast<size_t>(before.st_size) + 2, '\n');
  if (!read_all_at(fd.get(), reinterpret_cast<uint8_t *>(text.data() + 1),
                   static_cast<size_t>(before.st_size), 0)) {
    throw Failure(DATASET_ERR_CHANGED, "Recording manifest changed");
  }
  const struct stat after = fstat_or_fail(fd.get());
  // Both tokens use the same directory record, so a difference can only come from the manifest
  // itself having changed during the read.
  if (std::memcmp(make_token(dir_st, before).bytes, make_token(dir_st, after).bytes,
                  DATASET_TOKEN_SIZE) != 0) {
    throw Failure(DATASET_ERR_CHANGED, "Recording manifest changed");
  }
  uint32_t flags = 0;
  if (text.find("\ncomplete=1\n") != std::string::npos) flags |= 1;
  if (text.find("\nformat=orvex-dataset-v6\n") != std::string::npos) flags |= 2;
  return flags;
}

// Keeps nothing open between calls: each request opens the root again and walks down by
// descriptor. unique_fd closes the descriptors when a Failure is thrown midway. The root string is
// not copied and must outlive the object.
class RecordingStore {
 public:
  explicit RecordingStore(const char *root) : root_(root) {}

  std::vector<uint8_t> list() {
    const int raw = open_root();
    if (raw < 0) {
      // A root that does not exist yet is an empty list, not an error. files() and read() report
      // the same case as not found.
      if (errno == ENOENT) return list_reply({});
      throw Failure(DATASET_ERR_UNSAFE, kUnavailable);
    }
    unique_fd root(raw);
    const struct stat before = fstat_or_fail(root.get());
    std::vector<std::string> names = enumerate(root.get());
    // The list goes out in descending name order.
    std::reverse(names.begin(), names.end());
    std::vector<Entry> entries;
    for (const std::string &name : names) {
      if (!orvex_dataset_name_valid(name.c_str())) continue;
      const int dsraw = open_dir_at(root.get(), name.c_str());
      // A matching name that is a plain file or a link, or that vanished since the enumeration, is
      // left out. A Failure from the manifest check below, in contrast, ends the whole list.
      if (dsraw < 0) continue;
      unique_fd ds(dsraw);
      const struct stat st = fstat_or_fail(ds.get());
      // The reply's time field is unsigned, so times before 1970 are sent as 0.
      entries.push_back(Entry{name, st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.st_mtim.tv_sec),
                              dataset_flags(ds.get(), st)});
    }
    const struct stat after = fstat_or_fail(root.get());
    // Only changes to the root's own entries trigger this; files written inside a dataset do not
    // alter the root.
    if (!same_identity(before, after)) {
      throw Failure(DATASET_ERR_CHANGED, "Recording list changed; refresh");
    }
    return list_reply(entries);
  }

  std::vector<uint8_t> files(const uint8_t *payload) {
    unique_fd root(open_root_or_fail());
    const std::string name = dataset_name(payload + 4);
    unique_fd ds(open_dataset(root.get(), name));
    const struct stat dir_before = fstat_or_fail(ds.get());
    const uint32_t flags = dataset_flags(ds.get(), dir_before);
    std::vector<std::pair<std::string, Token>> listed;
    uint64_t total = 0;
    std::vector<uint64_t> sizes;
    for (const std::string &file : enumerate(ds.get())) {
      if (!orvex_dataset_file_name_valid(file.c_str())) continue;
      const int fraw = open_file_at(ds.get(), file.c_str());
      // Unlike list(), nothing is dropped silently here: one allowed file that cannot be opened
      // fails the request, so the total and the list stay complete.
      if (fraw < 0) fail_open();
      unique_fd f(fraw);
      const struct stat st = fstat_or_fail(f.get());
      qualify(st);
      const uint64_t size = static_cast<uint64_t>(st.st_size);
      // Unsigned addition wraps around, and a wrapped sum is smaller than the old total.
      if (total + size < total) throw Failure(DATASET_ERR_LIMIT, "Recording size overflow");
      total += size;
      listed.emplace_back(file, make_token(dir_before, st));
      sizes.push_back(size);
    }
    const struct stat dir_after = fstat_or_fail(ds.get());
    // A file added, removed or renamed during the loop would make the list a mix of two states, so
    // the host is told to ask again.
    if (!same_identity(dir_before, dir_after)) {
      throw Failure(DATASET_ERR_CHANGED, "Recording files changed; refresh");
    }
    std::vector<uint8_t> out = allocate(DATASET_FILES_HEADER + listed.size() * DATASET_FILES_ENTRY);
    orvex::le::store16(&out[0], 1);
    orvex::le::store16(&out[2], DATASET_FILES_HEADER);
    orvex::le::store32(&out[4], static_cast<uint32_t>(listed.size()));
    orvex::le::store64(&out[8], total);
    orvex::le::store32(&out[16], flags);
    orvex::le::store32(&out[20], DATASET_FILES_ENTRY);
    for (size_t i = 0; i < listed.size(); ++i) {
      // Each entry holds the name in bytes 0 to 127, the size at 128 and the 64-byte token at 136.
      uint8_t *e = &out[DATASET_FILES_HEADER + i * DATASET_FILES_ENTRY];
      put_name(e, listed[i].first);
      orvex::le::store64(e + 128, sizes[i]);
      std::memcpy(e + 136, listed[i].second.bytes, DATASET_TOKEN_SIZE);
    }
    return out;
  }

  // The request carries the offset at byte 4, the length at 12, the dataset name at 16, the file
  // name at 144 and the token at 272. The file is checked against the token before the data is
  // read, and again afterwards.
  std::vector<uint8_t> read(const uint8_t *payload) {
    unique_fd root(open_root_or_fail());
    const std::string name = dataset_name(payload + 16);
    unique_fd ds(open_dataset(root.get(), name));
    const struct stat dir_before = fstat_or_fail(ds.get());
    const std::string file = read_name(payload + 144);
    // An offset of 2^63 or more turns negative in this conversion and is caught by the range check
    // below.
    const int64_t offset = static_cast<int64_t>(orvex::le::load64(payload + 4));
    const uint32_t length = orvex::le::load32(payload + 12);
    if (!orvex_dataset_file_name_valid(file.c_str()) || length < 1 || length > DATASET_READ_MAX ||
        offset < 0) {
      throw Failure(DATASET_ERR_INVALID, "Invalid recording file range");
    }
    const int fraw = open_file_at(ds.get(), file.c_str());
    if (fraw < 0) fail_open();
    unique_fd f(fraw);
    const struct stat st = fstat_or_fail(f.get());
    qualify(st);
    const Token token = make_token(dir_before, st);
    // Stops a host from continuing a download with bytes of a file that was rewritten since it was
    // listed.
    if (std::memcmp(token.bytes, payload + 272, DATASET_TOKEN_SIZE) != 0) {
      throw Failure(DATASET_ERR_CHANGED, "Recording changed; refresh and restart");
    }
    // An offset equal to the size is allowed and gives a reply with a header and no data, which
    // marks the end of the file.
    if (offset > st.st_size) throw Failure(DATASET_ERR_INVALID, "Recording offset past end of file");
    // The last piece is shortened: size 1000, offset 900 and length 200 give 100 bytes.
    const size_t n = static_cast<size_t>(
        std::min<int64_t>(length, static_cast<int64_t>(st.st_size) - offset));
    std::vector<uint8_t> out = allocate(DATASET_READ_HEADER + n);
    // Reads straight into the reply behind the space left for the header, so the data is not
    // copied within this method.
    if (!read_all_at(f.get(), out.data() + DATASET_READ_HEADER, n, static_cast<uint64_t>(offset))) {
      throw Failure(DATASET_ERR_CHANGED, "Recording truncated or unreadable");
    }
    const struct stat file_after = fstat_or_fail(f.get());
    const struct stat dir_after = fstat_or_fail(ds.get());
    // Identities are taken again after the data, so a write that landed during the read shows up
    // and the bytes are thrown away instead of being sent.
    if (std::memcmp(make_token(dir_after, file_after).bytes, token.bytes, DATASET_TOKEN_SIZE) != 0 ||
        !same_identity(dir_before, dir_after)) {
      throw Failure(DATASET_ERR_CHANGED, "Recording changed while reading");
    }
    orvex::le::store16(&out[0], 1);
    orvex::le::store16(&out[2], DATASET_READ_HEADER);
    orvex::le::store32(&out[4], static_cast<uint32_t>(n));
    orvex::le::store64(&out[8], static_cast<uint64_t>(offset));
    orvex::le::store64(&out[16], static_cast<uint64_t>(st.st_size));
    std::memcpy(&out[24], token.bytes, DATASET_TOKEN_SIZE);
    orvex::le::store32(&out[88], 0);
    orvex::le::store32(&out[92], 0);
    // The checksum covers header and data with its own four bytes at 88 counted as zero. It
    // therefore has to be computed after every other field is in place, and a receiver must zero
    // those bytes before checking it.
    orvex::le::store32(&out[88], orvex::crc32(out.data(), out.size()));
    return out;
  }

 private:
  struct Entry {
    std::string name;
    uint64_t mtime;
    uint32_t flags;
  };

  // The zero fill also covers header and entry bytes that no store touches. An allocation failure
  // becomes a refusal with its own text instead of the general one.
  static std::vector<uint8_t> allocate(size_t n) {
    try {
      return std::vector<uint8_t>(n, 0);
    } catch (const std::bad_alloc &) {
      throw Failure(DATASET_ERR_UNSAFE, "Recording buffer allocation failed");
    }
  }

  // Leaves errno to the caller, because list() treats a missing root differently from the other
  // two requests.
  int open_root() { return open(root_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

  int open_root_or_fail() {
    const int fd = open_root();
    if (fd < 0) fail_open();
    return fd;
  }

  // The name is validated before it reaches openat, so it cannot contain a slash or name a parent
  // directory.
  static std::string dataset_name(const uint8_t *field) {
    std::string name = read_name(field);
    if (!orvex_dataset_name_valid(name.c_str())) {
      throw Failure(DATASET_ERR_INVALID, "Invalid dataset name");
    }
    return name;
  }

  static int open_dataset(int rootfd, const std::string &name) {
    const int fd = open_dir_at(rootfd, name.c_str());
    if (fd < 0) fail_open();
    return fd;
  }

  std::vector<uint8_t> list_reply(const std::vector<Entry> &entries) {
    std::vector<uint8_t> out = allocate(DATASET_LIST_HEADER + entries.size() * DATASET_LIST_ENTRY);
    orvex::le::store16(&out[0], 1);
    orvex::le::store16(&out[2], DATASET_LIST_HEADER);
    orvex::le::store32(&out[4], static_cast<uint32_t>(entries.size()));
    orvex::le::store16(&out[8], DATASET_LIST_ENTRY);
    for (size_t i = 0; i < entries.size(); ++i) {
      // Each entry holds the name in bytes 0 to 127, the modification time in seconds at 128 and
      // the manifest flags at 136.
      uint8_t *e = &out[DATASET_LIST_HEADER + i * DATASET_LIST_ENTRY];
      put_name(e, entries[i].name);
      orvex::le::store64(e + 128, entries[i].mtime);
      orvex::le::store32(e + 136, entries[i].flags);
    }
    return out;
  }

  const char *root_;
};

// Writes at most 47 characters and the terminator, which fits the caller's 48-byte buffer. A null
// `text` is accepted because the argument check reports through here too.
void set_text(char *text, const char *value) {
  if (text != nullptr) std::snprintf(text, 48, "%.47s", value);
}

}  // namespace

bool orvex_dataset_name_valid(const char *name) {
  if (name == nullptr || std::strncmp(name, "capture-", 8) != 0) return false;
  const char *rest = name + 8;
  const size_t len = std::strlen(rest);
  // Eight characters of prefix plus 119 make 127, the longest name that fits the 128-byte field
  // with its terminator.
  if (len < 1 || len > 119) return false;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    // Neither a dot nor a slash is allowed, so a valid name is always a single path component.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A fixed list of names rather than a character rule: other files in a dataset are neither listed
// nor readable. regex_match must cover the whole name, so camera-data-0001.bin passes, but
// camera-data-001.bin, with three digits, does not.
bool orvex_dataset_file_name_valid(const char *name) {
  if (name == nullptr) return false;
  // Built once, on the first call, and reused afterwards, since compiling the expression is
  // costly.
  static const std::regex pattern(
      R"((manifest\.json|dataset\.info|cam[0-3]\.tum|imu[01]\.tum|lidar(_imu)?\.tum|camera_metadata\.csv|imu_metadata\.csv|events\.(csv|bin)|(camera|events)-data-[0-9]{4,12}\.bin|gnss_observations\.(bin|csv)|gnss_receiver\.csv|gnss_receiver_rtk\.csv|gnss_quality\.csv|gnss_status\.csv|gnss_raw\.(bin|csv)|cors_rtcm\.(bin|csv)|gnss_raw_status\.csv|(rover|base)_rtcm\.(bin|csv)|time_sync\.csv))",
      std::regex::ECMAScript | std::regex::optimize);
  const size_t len = std::strlen(name);
  if (len == 0 || len > 64) return false;  // the longest allowed name is far shorter
  return std::regex_match(name, name + len, pattern);
}

void orvex_dataset_root(char *out, size_t size) {
  if (out == nullptr || size == 0) return;
  std::string value;
  // A variable that is unset, unreadable or empty selects the default root. A path longer than the
  // buffer is cut by snprintf.
  if (agent_getenv_string("ORVEX_RECORDINGS_ROOT", &value) != 0 || value.empty()) {
    value = DATASET_DEFAULT_ROOT;
  }
  std::snprintf(out, size, "%s", value.c_str());
}

// Returns 0 and a malloc'ed reply that the caller must free, or an error code with its text and a
// null reply. Exceptions raised while the request is handled are caught here, so callers see only
// codes.
int orvex_dataset_request(const char *root, uint8_t type, const uint8_t *payload,
                          size_t payload_length, uint8_t **reply, size_t *reply_length,
                          char text[48]) {
  if (reply == nullptr || reply_length == nullptr || text == nullptr) {
    set_text(text, "Invalid dataset request");
    return DATASET_ERR_INVALID;
  }
  *reply = nullptr;
  *reply_length = 0;
  text[0] = '\0';
  try {
    // Each type has one exact payload size: 4 for the bare header, 132 with a dataset name added,
    // and 336 for offset, length, two names and the token (16 + 128 + 128 + 64). The store methods
    // index the payload without further length checks and rely on this.
    size_t expected = 0;
    switch (type) {
      case DATASET_LIST: expected = 4; break;
      case DATASET_FILES: expected = 132; break;
      case DATASET_READ: expected = 336; break;
      default: throw Failure(DATASET_ERR_INVALID, "Invalid dataset request");
    }
    if (payload == nullptr || payload_length != expected || orvex::le::load16(payload) != 1 ||
        orvex::le::load16(payload + 2) != expected) {
      throw Failure(DATASET_ERR_INVALID, "Invalid dataset request");
    }
    // A relative root would depend on the working directory of the process, so only an absolute
    // path is accepted.
    if (root == nullptr || root[0] != '/') {
      throw Failure(DATASET_ERR_UNSAFE, "Recording store not configured");
    }
    RecordingStore store(root);
    std::vector<uint8_t> out = type == DATASET_LIST    ? store.list()
                               : type == DATASET_FILES ? store.files(payload)
                                                       : store.read(payload);
    // The vector frees its memory on return, so the reply is copied into a block the caller can
    // own. It is never empty, because each reply has at least a header.
    auto *copy = static_cast<uint8_t *>(std::malloc(out.size()));
    if (copy == nullptr) throw Failure(DATASET_ERR_UNSAFE, "Recording buffer allocation failed");
    std::memcpy(copy, out.data(), out.size());
    *reply = copy;
    *reply_length = out.size();
    return 0;
  } catch (const Failure &f) {
    set_text(text, f.what());
    return f.code();
  } catch (...) {
    // Catches what is not a Failure, such as running out of memory while names are collected.
    set_text(text, "Recording store failed");
    return DATASET_ERR_UNSAFE;
  }
}
