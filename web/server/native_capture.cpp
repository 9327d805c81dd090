// The facade's native capture of R7I and T3X9 boards is the native capture
// controller. A product whose capture loop this build does not carry still
// gets its controller (status, previews, stop and busy answer truthfully);
// its start is refused with the controller's own error.
#include "server/native_capture.hpp"

#include "capture_control/native_controller.hpp"

namespace orvex_web::web {
namespace {

class ControllerCapture final : public NativeCapture {
 public:
  ControllerCapture(const std::string &socket, const std::filesystem::path &root, uint64_t reserve,
                    uint64_t sizeLimit, int kind, PreviewStore &previews, bool strict)
      : controller_(socket, root, reserve, sizeLimit, kind, &previews, strict) {}
  void start(uint32_t periodMs, uint32_t lidar) override { controller_.start(periodMs, lidar); }
  void stop() override { controller_.stop(); }
  bool busy() const override { return controller_.busy(); }
  nlohmann::json status() const override { return controller_.status(); }
  void record(bool start, bool simple) override { controller_.record(start, simple); }
  std::vector<uint8_t> preview(unsigned camera, const std::string &version) const override {
    return controller_.preview(camera, version);
  }
  nlohmann::json exposureCommand(const nlohmann::json *request) override {
    return controller_.exposureCommand(request);
  }
  void agentReplaced() override { controller_.agentReplaced(); }

 private:
  orvexk7m::Controller controller_;
};

}  // namespace

std::unique_ptr<NativeCapture> createNativeCapture(const std::string &socket, const std::filesystem::path &root,
                                                   uint64_t reserve, uint64_t sizeLimit, int kind,
                                                   PreviewStore &previews, bool strict) {
  return std::make_unique<ControllerCapture>(socket, root, reserve, sizeLimit, kind, previews, strict);
}

}  // namespace orvex_web::web
