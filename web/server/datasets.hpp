// The dataset library of the web server: the safe way into the recordings
// root, which other programs write into. Every path below the root is opened
// relative to a directory descriptor without following a link, so a name
// from a request can only reach a regular file directly inside a directory
// directly inside the root. Listing, file lists, downloads (single files and
// a streamed ZIP64 archive) and deletion are built on that. Refusals are
// HttpError; failed opens are std::system_error carrying errno, which the
// error mapping turns into 404 (ENOENT) or 503.
#pragma once

#include "common/web_manifest.hpp"

#include <httplib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/http_error.hpp"

namespace orvex_web::web {

// One owned descriptor, closed when the holder goes.
class DirectoryFd {
 public:
  DirectoryFd() = default;
  explicit DirectoryFd(int fd) : fd_(fd) {}
  DirectoryFd(DirectoryFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirectoryFd &operator=(DirectoryFd &&other) noexcept;
  DirectoryFd(const DirectoryFd &) = delete;
  DirectoryFd &operator=(const DirectoryFd &) = delete;
  ~DirectoryFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Whole-name checks: "capture-" and 1..120 of [A-Za-z0-9_-]; the files the
// dataset pages may list, download, archive and delete.
bool datasetName(const std::string &name);
bool recordingFile(const std::string &name);

// The sorted names of an opened directory ("." and ".." left out); more than
// 4096 is 400 "Too many recording files".
std::vector<std::string> directoryNames(int directory);

// "INODE-SIZE-MTIME_NS" in lowercase hexadecimal, between double quotes.
std::string etag(const struct stat &st);

// One opened recording file: read-only, non-blocking (a FIFO cannot block),
// no-follow; anything but a regular file is 404 "Not a regular recording
// file".
class DatasetEntry {
 public:
  DatasetEntry(const std::string &name, int directory);
  DatasetEntry(const DatasetEntry &) = delete;
  DatasetEntry &operator=(const DatasetEntry &) = delete;
  ~DatasetEntry();

  // 409 "Recording changed during download" when the file's ETag is no
  // longer the one taken at opening.
  void unchanged() const;

  std::string name;
  int fd = -1;
  struct stat st {};
};

// The byte range of a "Range" header on a file of `size` bytes: exactly
// "bytes=START-[END]", START below the size, END (when given) not before
// START; END beyond the file is cut to its last byte. Anything else is
// nothing (the caller answers 416).
std::optional<std::pair<uint64_t, uint64_t>> byteRange(const std::string &header, uint64_t size);

// The summary of dataset.info (native or web) or, failing those,
// manifest.json as it is.
nlohmann::json readDatasetManifest(int directory);

// CRC-32 (IEEE 802.3) continued from `crc` over the next piece.
uint32_t crc32(uint32_t crc, const char *data, size_t size);

// Writes the stored ZIP64 archive of `entries` (members "NAME/FILE") to the
// sink in one pass; true when complete and the sink was closed, false when
// the transfer was abandoned (client gone, file changed or shorter than at
// opening, read error).
bool streamZip(const std::string &dataset, const std::vector<std::shared_ptr<DatasetEntry>> &entries,
               httplib::DataSink &sink);

class Datasets {
 public:
  explicit Datasets(std::filesystem::path root) : root_(std::move(root)) {}

  // The dataset's directory, opened afresh below the root.
  DirectoryFd folder(const std::string &name) const;
  // The newest 50 datasets with their summaries.
  nlohmann::json list() const;
  // The recording files of one dataset with sizes and ETags.
  nlohmann::json files(const std::string &name) const;
  // One recording file, opened.
  std::shared_ptr<DatasetEntry> file(const std::string &name, const std::string &file) const;
  // Every recording file of the dataset, opened, in name order.
  std::vector<std::shared_ptr<DatasetEntry>> archive(const std::string &name) const;
  // Plans, verifies, then removes the dataset's files and its directory.
  nlohmann::json remove(const std::string &name) const;

  const std::filesystem::path &root() const { return root_; }

 private:
  DirectoryFd openRoot() const;

  std::filesystem::path root_;
};

}  // namespace orvex_web::web
