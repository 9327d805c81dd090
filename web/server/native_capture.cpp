// This build carries no native capture for R7I and T3X9 boards: confirming
// such a product is an error the operator sees, never a silent no-op.
#include "server/native_capture.hpp"

#include <stdexcept>

namespace orvex_web::web {

std::unique_ptr<NativeCapture> createNativeCapture(const std::string &, const std::filesystem::path &,
                                                   uint64_t, uint64_t, int kind, PreviewStore &,
                                                   bool) {
  throw std::runtime_error(std::string("Native capture for ") + (kind == 3 ? "T3X9" : "R7I") +
                           " is not available in this build");
}

}  // namespace orvex_web::web
