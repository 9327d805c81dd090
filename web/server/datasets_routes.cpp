// Dataset transfers hold an admission of the device facade for as long as
// the HTTP library keeps their content provider, not just while the handler
// runs: a body still streaming blocks capture, configuration and deletion,
// and at most two transfers run at once. A file's ETag is pinned when the
// request arrives and checked around every piece it sends, so a file that
// changes is cut short instead of mixing old and new bytes.
#include "server/datasets_routes.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "server/controller.hpp"
#include "server/datasets.hpp"
#include "server/helpers.hpp"
#include "server/web_server.hpp"

namespace orvex_web::web {

namespace {

constexpr size_t kPiece = 262144;
// The path below "/api/datasets/" split at "/" into its parts, each
// non-empty; nothing when the path is not below that prefix or a part is
// empty. (Split by hand: a regular expression over a path of some
// kilobytes recurses deep on the handler thread's stack.)
std::vector<std::string> datasetPath(const std::string &path) {
  static const std::string kPrefix = "/api/datasets/";
  std::vector<std::string> parts;
  if (path.compare(0, kPrefix.size(), kPrefix) != 0) return parts;
  size_t at = kPrefix.size();
  for (;;) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end == at) return {};
    parts.push_back(path.substr(at, end - at));
    if (slash == std::string::npos) return parts;
    at = slash + 1;
  }
}

// The dataset name of "/api/datasets/NAME/<what>", or nothing.
std::optional<std::string> datasetAction(const std::vector<std::string> &parts, const char *what) {
  if (parts.size() != 2 || parts[1] != what) return std::nullopt;
  return parts[0];
}

// The front end hides "Range" from the library's parser; should a parsed
// range ever reach here, the library would apply it on its own (without
// bounding the end to the file, and to error replies too). These routes
// answer ranges themselves.
void takeRanges(const httplib::Request &request) { const_cast<httplib::Request &>(request).ranges.clear(); }

void sendFile(Controller &controller, const httplib::Request &request, httplib::Response &response,
              const std::string &dataset, const std::string &name) {
  std::shared_ptr<Controller::Download> admission = controller.download();
  std::shared_ptr<DatasetEntry> entry = controller.datasets.file(dataset, name);
  const std::string tag = etag(entry->st);
  if (request.has_header("If-Match")) {
    require(request.get_header_value("If-Match") == tag, "Recording changed; refresh file list", 412);
  }
  const uint64_t size = static_cast<uint64_t>(entry->st.st_size);
  uint64_t start = 0;
  uint64_t length = size;
  response.status = 200;
  if (request.has_header("Range")) {
    const auto range = request.get_header_value_count("Range") == 1
                           ? byteRange(request.get_header_value("Range"), size)
                           : std::nullopt;
    require(range.has_value(), "Invalid byte range", 416);
    const auto [first, last] = range.value();
    start = first;
    length = last - first + 1;
    response.status = 206;
    response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                             std::to_string(size));
  }
  response.set_header("ETag", tag);
  response.set_header("Accept-Ranges", "bytes");
  response.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  response.headers.erase("Content-Type");
  auto buffer = std::make_shared<std::vector<char>>();
  response.set_content_provider(
      static_cast<size_t>(length), "application/octet-stream",
      [entry, admission, buffer, start, size](size_t offset, size_t remaining, httplib::DataSink &sink) {
        // A change anywhere in the file ends the transfer: the status line is
        // out, so the connection is closed short of the announced length.
        try {
          entry->unchanged();
        } catch (const HttpError &) {
          return false;
        }
        const uint64_t at = start + offset;
        if (at >= size) return false;
        const size_t want = static_cast<size_t>(std::min<uint64_t>({remaining, kPiece, size - at}));
        buffer->resize(want);
        ssize_t n;
        do {
          n = pread(entry->fd, buffer->data(), want, static_cast<off_t>(at));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        try {
          entry->unchanged();
        } catch (const HttpError &) {
          return false;
        }
        return sink.write(buffer->data(), static_cast<size_t>(n));
      });
}

void sendArchive(Controller &controller, const httplib::Request &request, httplib::Response &response,
                 const std::string &dataset) {
  require(!request.has_header("Range"), "Use per-file endpoints for resumable download", 416);
  std::shared_ptr<Controller::Download> admission = controller.download();
  auto entries = std::make_shared<std::vector<std::shared_ptr<DatasetEntry>>>(controller.datasets.archive(dataset));
  response.status = 200;
  response.set_header("Content-Disposition", "attachment; filename=\"" + dataset + ".zip\"");
  response.headers.erase("Content-Type");
  auto ran = std::make_shared<bool>(false);
  response.set_chunked_content_provider(
      "application/zip", [dataset, entries, admission, ran](size_t, httplib::DataSink &sink) {
        // The whole archive is one call; the library's offset is not used.
        if (*ran) return false;
        *ran = true;
        return streamZip(dataset, *entries, sink);
      });
}

}  // namespace

bool datasetGet(Controller &controller, const httplib::Request &request, httplib::Response &response) {
  const std::string &path = request.path;
  const std::vector<std::string> parts = datasetPath(path);
  if (path == "/api/datasets") {
    takeRanges(request);
    reply(response, 200, controller.datasets.list());
  } else if (const auto files = datasetAction(parts, "files")) {
    takeRanges(request);
    reply(response, 200, controller.datasetFiles(*files));
  } else if (parts.size() == 3 && parts[1] == "files") {
    takeRanges(request);
    sendFile(controller, request, response, parts[0], parts[2]);
  } else if (const auto archive = datasetAction(parts, "download")) {
    takeRanges(request);
    sendArchive(controller, request, response, *archive);
  } else {
    return false;
  }
  return true;
}

bool datasetPost(Controller &controller, const httplib::Request &request, const nlohmann::json &body,
                 httplib::Response &response) {
  const auto target = datasetAction(datasetPath(request.path), "delete");
  if (!target) return false;
  const std::string name = *target;
  keys(body, {"confirm"});
  const nlohmann::json &confirm = body.at("confirm");
  require(confirm.is_string() && confirm.get_ref<const std::string &>() == name, "Confirm the exact dataset name",
          400);
  reply(response, 200, controller.deleteDataset(name));
  return true;
}

// ---------------------------------------------------------------------------

Controller::Download::~Download() {
  std::lock_guard<std::recursive_mutex> guard(controller_.mutex);
  --controller_.downloads;
  controller_.changed.notify_all();
}

std::shared_ptr<Controller::Download> Controller::download() {
  std::unique_lock<std::recursive_mutex> lock(mutex);
  awaitBackground(lock);
  require(!closed && !captureWorker && !(native && native->busy()) && !busy,
          "Stop capture and wait for saving/configuration before downloading", 409);
  require(downloads < 2, "Two downloads active; wait before retrying", 409);
  ++downloads;
  return std::shared_ptr<Download>(new Download(*this));
}

nlohmann::json Controller::datasetFiles(const std::string &name) {
  const std::shared_ptr<Download> admission = download();
  return datasets.files(name);
}

nlohmann::json Controller::deleteDataset(const std::string &name) {
  std::unique_lock<std::recursive_mutex> lock(mutex);
  awaitBackground(lock);
  maintenanceIdle();
  require(!closed && !captureWorker && !(native && native->busy()) && !busy && !waiting && downloads == 0,
          "Stop capture and wait for saving/downloads before deleting", 409);
  nlohmann::json result = datasets.remove(name);
  if (workerStatus.is_object() && workerStatus.contains("dataset") && workerStatus["dataset"] == name) {
    workerStatus["dataset"] = nullptr;
  }
  return result;
}

}  // namespace orvex_web::web
