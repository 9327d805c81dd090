// The whole-dataset download: a stored (uncompressed) ZIP64 archive written
// in one pass while the files are read, so nothing is buffered but one read
// piece and the central directory. Sizes and offsets are all in ZIP64 fields
// and each member's CRC and sizes follow its data in a data descriptor, so
// no length needs to be known before the bytes go out. Any failure ends the
// stream short of its central directory; the client is left with an archive
// that no reader accepts, never a wrong one.
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "server/datasets.hpp"

namespace orvex_web::web {

namespace {

constexpr size_t kPiece = 262144;
constexpr uint16_t kVersion = 45;
constexpr uint16_t kFlags = 0x0808;   // data descriptor follows; UTF-8 name
constexpr uint16_t kDosDate = 0x0021;  // 1 January 1980

class Writer {
 public:
  explicit Writer(httplib::DataSink &sink) : sink_(sink) {}

  void write(const std::string &bytes) { write(bytes.data(), bytes.size()); }
  void write(const char *data, size_t size) {
    if (!sink_.write(data, size)) throw std::runtime_error("Download disconnected");
    count_ += size;
  }
  uint64_t count() const { return count_; }

 private:
  httplib::DataSink &sink_;
  uint64_t count_ = 0;
};

void put16(std::string &out, uint16_t v) {
  char b[2];
  orvex::le::store16(reinterpret_cast<uint8_t *>(b), v);
  out.append(b, 2);
}
void put32(std::string &out, uint32_t v) {
  char b[4];
  orvex::le::store32(reinterpret_cast<uint8_t *>(b), v);
  out.append(b, 4);
}
void put64(std::string &out, uint64_t v) {
  char b[8];
  orvex::le::store64(reinterpret_cast<uint8_t *>(b), v);
  out.append(b, 8);
}

std::string localHeader(const std::string &member, uint64_t size) {
  std::string h;
  put32(h, 0x04034B50);
  put16(h, kVersion);
  put16(h, kFlags);
  put16(h, 0);  // stored
  put16(h, 0);  // time
  put16(h, kDosDate);
  put32(h, 0);  // CRC: in the data descriptor
  put32(h, 0xFFFFFFFF);
  put32(h, 0xFFFFFFFF);
  put16(h, static_cast<uint16_t>(member.size()));
  put16(h, 20);
  h += member;
  put16(h, 0x0001);
  put16(h, 16);
  put64(h, size);
  put64(h, size);
  return h;
}

std::string dataDescriptor(uint32_t crc, uint64_t sent) {
  std::string d;
  put32(d, 0x08074B50);
  put32(d, crc);
  put64(d, sent);
  put64(d, sent);
  return d;
}

void appendCentralHeader(std::string &out, const std::string &member, uint32_t crc, uint64_t sent,
                         uint64_t offset) {
  put32(out, 0x02014B50);
  put16(out, 0x032D);  // UNIX, version 4.5
  put16(out, kVersion);
  put16(out, kFlags);
  put16(out, 0);
  put16(out, 0);
  put16(out, kDosDate);
  put32(out, crc);
  put32(out, 0xFFFFFFFF);
  put32(out, 0xFFFFFFFF);
  put16(out, static_cast<uint16_t>(member.size()));
  put16(out, 28);
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, 0x81A40000);  // regular file, rw-r--r--
  put32(out, 0xFFFFFFFF);
  out += member;
  put16(out, 0x0001);
  put16(out, 24);
  put64(out, sent);
  put64(out, sent);
  put64(out, offset);
}

std::string endRecords(uint64_t entries, uint64_t directorySize, uint64_t directoryOffset, uint64_t endOffset) {
  std::string e;
  put32(e, 0x06064B50);
  put64(e, 44);
  put16(e, kVersion);
  put16(e, kVersion);
  put32(e, 0);
  put32(e, 0);
  put64(e, entries);
  put64(e, entries);
  put64(e, directorySize);
  put64(e, directoryOffset);
  put32(e, 0x07064B50);
  put32(e, 0);
  put64(e, endOffset);
  put32(e, 1);
  put32(e, 0x06054B50);
  put16(e, 0);
  put16(e, 0);
  put16(e, 0xFFFF);
  put16(e, 0xFFFF);
  put32(e, 0xFFFFFFFF);
  put32(e, 0xFFFFFFFF);
  put16(e, 0);
  return e;
}

}  // namespace

uint32_t crc32(uint32_t crc, const char *data, size_t size) { return orvex::crc32_update(crc, data, size); }

bool streamZip(const std::string &dataset, const std::vector<std::shared_ptr<DatasetEntry>> &entries,
               httplib::DataSink &sink) {
  try {
    Writer out(sink);
    std::string directory;
    std::vector<char> buffer(kPiece);
    for (const std::shared_ptr<DatasetEntry> &entry : entries) {
      const std::string member = dataset + "/" + entry->name;
      const uint64_t offset = out.count();
      const uint64_t size = static_cast<uint64_t>(entry->st.st_size);
      entry->unchanged();
      out.write(localHeader(member, size));
      uint32_t crc = 0;
      uint64_t done = 0;
      while (done < size) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, size - done));
        ssize_t n;
        do {
          n = pread(entry->fd, buffer.data(), want, static_cast<off_t>(done));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) throw std::runtime_error("Recording truncated");
        crc = crc32(crc, buffer.data(), static_cast<size_t>(n));
        out.write(buffer.data(), static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
      }
      entry->unchanged();
      out.write(dataDescriptor(crc, done));
      appendCentralHeader(directory, member, crc, done, offset);
    }
    const uint64_t directoryOffset = out.count();
    out.write(directory);
    const uint64_t endOffset = out.count();
    out.write(endRecords(entries.size(), directory.size(), directoryOffset, endOffset));
    sink.done();
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

}  // namespace orvex_web::web
