/*
 * Lists, opens, archives and deletes the recordings below one root directory. Access goes through
 * descriptors: folder checks a dataset's name and opens it relative to the root, and its files are
 * opened or examined relative to that, without following links. Fixed name patterns decide what
 * may be shown, sent or deleted. An etag built from inode, size and modification time reveals a
 * file that changed during a download or between the planning and the execution of a deletion.
 */
#include "server/datasets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <system_error>

#include "server/helpers.hpp"

namespace orvex_web::web {

namespace {

// Applies to the root as well as to a dataset: 4096 names are accepted, and one more makes
// directoryNames fail.
constexpr size_t kMaxEntries = 4096;

// Compiled before main, never on a handler thread: compiling a pattern fills
// locale caches that concurrent compiles would race on.
const std::regex kName("capture-[A-Za-z0-9_-]{1,120}");
// The whole name must match: "camera0.jsonl" does, "camera4.jsonl" and "camera0.jsonl.bak" do not.
// No alternative admits a slash, so a match stays inside its directory. A recorded file type
// missing from this pattern is neither listed nor sent, and its presence makes remove refuse the
// dataset.
const std::regex kFile(
    R"((lidar-events\.(bin|jsonl)|camera[0-3]\.(jsonl|ovg-stream|mjpg-stream)|manifest\.json|dataset\.info|cam[0-3]\.tum|imu[01]\.tum|lidar(_imu)?\.tum|camera_metadata\.csv|imu_metadata\.csv|events\.(csv|bin)|(camera|events)-data-[0-9]{4,12}\.bin|gnss_observations\.(bin|csv)|gnss_receiver(_rtk)?\.csv|gnss_quality\.csv|gnss_status\.csv|gnss_raw\.(bin|csv)|cors_rtcm\.(bin|csv)|gnss_raw_status\.csv))");
// Takes a single range with an explicit start; a suffix form such as "bytes=-500" does not match.
const std::regex kRange("bytes=([0-9]{1,19})-([0-9]{0,19})");
constexpr size_t kListed = 50;

// Digits are put in front from the lowest up, so 26 gives "1a". The test at the end of the loop
// lets 0 give "0" instead of an empty string.
std::string hex(uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value & 15]);
    value >>= 4;
  } while (value != 0);
  return out;
}

// The temporary manifest files of the dataset writers, deleted with the
// dataset though no page lists them.
bool temporaryManifest(const std::string &name) {
  return name == "manifest.json.next" || name == "dataset.info.next" || name == "dataset.info.final";
}

// An inode number is unique only within its device, so both are compared.
bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// The descriptor held so far is closed first, and the source is left at -1 so that its destructor
// closes nothing. Without the self-check, an object assigned to itself would close the descriptor
// it keeps.
DirectoryFd &DirectoryFd::operator=(DirectoryFd &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirectoryFd::~DirectoryFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool datasetName(const std::string &name) {
  return std::regex_match(name, kName);
}

bool recordingFile(const std::string &name) {
  return std::regex_match(name, kFile);
}

std::vector<std::string> directoryNames(int directory) {
  // closedir also closes the descriptor behind the stream, so the stream gets a duplicate and the
  // caller's own stays open.
  const int copy = fcntl(directory, F_DUPFD_CLOEXEC, 0);
  DIR *stream = copy < 0 ? nullptr : fdopendir(copy);
  if (stream == nullptr) {
    if (copy >= 0) ::close(copy);
    throw std::runtime_error("Cannot enumerate dataset");
  }
  // The duplicate shares the offset of the original: start from the top.
  rewinddir(stream);
  std::vector<std::string> names;
  while (const dirent *entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
    if (names.size() > kMaxEntries) {
      closedir(stream);
      throw HttpError("Too many recording files", 400);
    }
  }
  closedir(stream);
  // readdir promises no order; sorting gives stable listings, and Datasets::list relies on it when
  // it reverses the names.
  std::sort(names.begin(), names.end());
  return names;
}

// Inode 26, size 255 and a modification time of 16 ns give "1a-ff-10", with the quotes as part of
// the tag.
std::string etag(const struct stat &st) {
  const uint64_t mtime = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL +
                         static_cast<uint64_t>(st.st_mtim.tv_nsec);
  // Appended in order rather than as `"\"" + std::string`: at -O3 GCC takes
  // that prefix insertion for an overlapping copy (-Wrestrict).
  std::string tag = "\"";
  tag += hex(static_cast<uint64_t>(st.st_ino));
  tag += '-';
  tag += hex(static_cast<uint64_t>(st.st_size));
  tag += '-';
  tag += hex(mtime);
  tag += '"';
  return tag;
}

DatasetEntry::DatasetEntry(const std::string &fileName, int directory) : name(fileName) {
  fd = checkedFd(openat(directory, fileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  // A destructor does not run for an object whose constructor throws, so the descriptor has to be
  // closed here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fd = -1;
    throw HttpError("Not a regular recording file", 404);
  }
}

DatasetEntry::~DatasetEntry() {
  if (fd >= 0) ::close(fd);
}

// Looks at the open file and not at its name: writing to the file is noticed, whereas removing or
// replacing the name leaves this check satisfied.
void DatasetEntry::unchanged() const {
  struct stat now {};
  require(fstat(fd, &now) == 0 && etag(now) == etag(st), "Recording changed during download", 409);
}

// Both bounds are inclusive. For a size of 1000, "bytes=200-" gives 200 to 999, "bytes=200-5000"
// is cut to the same, and "bytes=300-200" gives nothing.
std::optional<std::pair<uint64_t, uint64_t>> byteRange(const std::string &header, uint64_t size) {
  std::smatch match;
  if (!std::regex_match(header, match, kRange)) return std::nullopt;
  // Nineteen digits may still exceed 64 bits' signed range; unsigned holds them.
  const uint64_t start = std::stoull(match[1].str());
  // For an empty file this refuses every start, so the subtraction below cannot wrap.
  if (start >= size) return std::nullopt;
  uint64_t end = size - 1;
  if (match[2].length() != 0) {
    const uint64_t last = std::stoull(match[2].str());
    if (last < start) return std::nullopt;
    end = std::min(last, end);
  }
  return std::make_pair(start, end);
}

// ---------------------------------------------------------------------------

DirectoryFd Datasets::openRoot() const {
  return DirectoryFd(checkedFd(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
}

DirectoryFd Datasets::folder(const std::string &name) const {
  // The pattern allows neither dots nor slashes, so the openat below cannot leave the root.
  require(datasetName(name), "Invalid recording name", 404);
  const DirectoryFd root = openRoot();
  return DirectoryFd(checkedFd(openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
}

nlohmann::json Datasets::list() const {
  std::vector<std::string> names;
  {
    const DirectoryFd root = openRoot();
    names = directoryNames(root.get());
  }
  // Puts the highest names first, so the limit of kListed drops the lowest ones.
  std::reverse(names.begin(), names.end());
  nlohmann::json out = nlohmann::json::array();
  for (const std::string &name : names) {
    // Counts accepted datasets; names skipped below do not use up a place.
    if (out.size() >= kListed) break;
    if (!datasetName(name)) continue;
    DirectoryFd directory;
    try {
      directory = folder(name);
    } catch (const std::exception &) {
      continue;  // a plain file or a link under a dataset's name
    }
    nlohmann::json manifest;
    try {
      manifest = readDatasetManifest(directory.get());
    } catch (const std::exception &) {
      // A dataset without a readable manifest stays in the list, marked incomplete, instead of
      // disappearing.
      manifest = {{"complete", false}, {"message", "manifest unavailable / start failed"}};
    }
    out.push_back({{"name", name}, {"manifest", std::move(manifest)}});
  }
  return out;
}

nlohmann::json Datasets::files(const std::string &name) const {
  const DirectoryFd directory = folder(name);
  const nlohmann::json manifest = readDatasetManifest(directory.get());
  const bool known = manifest.is_object() && manifest.contains("format") &&
                     (manifest["format"] == "orvex-web-dataset-v1" || manifest["format"] == "orvex-raw12-dataset-v1" ||
                      manifest["format"] == "orvex-mixed-dataset-v1");
  require(known, "Unsupported recording format", 400);
  nlohmann::json list = nlohmann::json::array();
  uint64_t total = 0;
  for (const std::string &file : directoryNames(directory.get())) {
    if (!recordingFile(file)) continue;
    // Size and etag come from the same fstat, so they describe one state of the file. A matching
    // name that is not a regular file throws and fails the whole listing.
    const DatasetEntry entry(file, directory.get());
    const uint64_t size = static_cast<uint64_t>(entry.st.st_size);
    list.push_back({{"name", file}, {"size", size}, {"etag", etag(entry.st)}});
    total += size;
  }
  // A "complete" that is not a boolean is a type error of the manifest (400).
  const bool complete = manifest.contains("complete") && manifest.at("complete").get<bool>();
  return {{"name", name},
          {"format", manifest["format"]},
          {"viewer_format", manifest.value("viewer_format", nlohmann::json(""))},
          {"complete", complete},
          {"files", std::move(list)},
          {"total_bytes", total}};
}

std::shared_ptr<DatasetEntry> Datasets::file(const std::string &name, const std::string &file) const {
  require(recordingFile(file), "Unknown recording file", 404);
  const DirectoryFd directory = folder(name);
  return std::make_shared<DatasetEntry>(file, directory.get());
}

// Each entry holds its file open, so the files collected here stay readable even if their names
// are deleted later; the cost is one descriptor per file.
std::vector<std::shared_ptr<DatasetEntry>> Datasets::archive(const std::string &name) const {
  const DirectoryFd directory = folder(name);
  std::vector<std::shared_ptr<DatasetEntry>> entries;
  for (const std::string &file : directoryNames(directory.get())) {
    if (recordingFile(file)) entries.push_back(std::make_shared<DatasetEntry>(file, directory.get()));
  }
  require(!entries.empty(), "Recording contains no files", 404);
  return entries;
}

nlohmann::json Datasets::remove(const std::string &name) const {
  const DirectoryFd root = openRoot();
  const DirectoryFd directory = folder(name);
  struct stat opened {};
  // Remembers which directory was opened, because the name may refer to another one by the time it
  // is removed.
  require(fstat(directory.get(), &opened) == 0, "Cannot inspect dataset", 409);

  // Plan: every entry must be a deletable regular file, before anything goes.
  std::vector<std::pair<std::string, struct stat>> plan;
  uint64_t bytes = 0;
  for (const std::string &file : directoryNames(directory.get())) {
    struct stat st {};
    // The name is tested first, so an unknown entry is refused without being examined. One refusal
    // ends the request while all files are still in place.
    const bool deletable = (recordingFile(file) || temporaryManifest(file)) &&
                           fstatat(directory.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(st.st_mode);
    require(deletable, "Directory contains non-recording files, subdirectories or links; refusing deletion", 409);
    plan.emplace_back(file, st);
    bytes += static_cast<uint64_t>(st.st_size);
  }

  // Remove: each file is looked at again right before its unlink, and the
  // directory only while its name still names the one that was emptied.
  uint64_t removed = 0;
  // Captures the counter by reference, so the message gives the count at the moment of failure: if
  // the second of three files has changed, it reports 1.
  const auto incomplete = [&] {
    return HttpError("Deletion incomplete; " + std::to_string(removed) + " files removed. Refresh and inspect dataset.",
                     409);
  };
  for (const auto &[file, planned] : plan) {
    struct stat now {};
    if (fstatat(directory.get(), file.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode) ||
        etag(now) != etag(planned) || unlinkat(directory.get(), file.c_str(), 0) != 0) {
      throw incomplete();
    }
    ++removed;
  }
  struct stat named {};
  // AT_REMOVEDIR fails on a directory that is not empty, so a file added after the plan was made
  // survives and the deletion is reported as incomplete.
  if (fstatat(root.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named.st_mode) ||
      !sameFile(named, opened) || unlinkat(root.get(), name.c_str(), AT_REMOVEDIR) != 0) {
    throw incomplete();
  }
  return {{"deleted", name}, {"files_removed", removed}, {"bytes_removed", bytes}, {"recoverable", false}};
}

}  // namespace orvex_web::web
