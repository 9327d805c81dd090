// The "Range" header of a per-file download, and the renaming of "Range"
// header lines in a request head before the HTTP library parses it.
//
// Invariants: an accepted range starts inside the file and ends at or after
// its start and before the file's end, and its header is "bytes=" with one
// START-[END] pair of decimal digits. The renamed head differs from the
// received bytes only in the names of "Range" lines of the head (each grows
// by the length difference of the two names), and holds no line starting
// with "range:" before its end. Lines end at every LF, whether a CR comes
// before it or not, and the head ends at the first line that is a bare CRLF,
// as cpp-httplib reads them.
#include <strings.h>

#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "server/datasets.hpp"
#include "server/web_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 70000) return 0;
  orvex_fuzz::Cursor in(data, size);
  uint64_t fileSize = in.u32();
  fileSize |= static_cast<uint64_t>(in.u32()) << 32;
  const std::string header(reinterpret_cast<const char *>(in.here()), in.left());

  const auto range = orvex_web::web::byteRange(header, fileSize);
  if (range) {
    FUZZ_CHECK(range->first <= range->second && range->second < fileSize);
    FUZZ_CHECK(header.rfind("bytes=", 0) == 0);
    FUZZ_CHECK(header.find_first_not_of("0123456789-", 6) == std::string::npos);
    FUZZ_CHECK(header.find('-', 6) == header.rfind('-'));
  }

  const std::string received(reinterpret_cast<const char *>(data), size);
  const std::string head = orvex_web::web::HttpServer::hideRanges(received);
  const size_t grow = std::strlen(orvex_web::web::HttpServer::kHiddenRange) - 5;
  FUZZ_CHECK(head.size() >= received.size() && (head.size() - received.size()) % grow == 0);
  const size_t blank = head.find("\n\r\n");
  const size_t end = blank == std::string::npos ? head.size() : blank + 1;
  for (size_t p = head.find('\n'); p != std::string::npos && p < end; p = head.find('\n', p + 1)) {
    FUZZ_CHECK(!(p + 7 <= end && strncasecmp(head.data() + p + 1, "range:", 6) == 0));
  }
  // Every byte after the head is passed on unchanged.
  const size_t receivedBlank = received.find("\n\r\n");
  if (receivedBlank != std::string::npos) {
    FUZZ_CHECK(blank != std::string::npos);
    FUZZ_CHECK(head.compare(blank, std::string::npos, received, receivedBlank, std::string::npos) == 0);
  }
  return 0;
}
