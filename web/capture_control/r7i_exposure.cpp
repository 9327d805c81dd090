/*
 * Forwards the capture loop's exposure calls to one of two drivers, chosen for the whole run by
 * the flag given at construction. Attaching opens the matching mailbox and builds its driver on
 * the run's client; until then frames pass through unconsumed and ticks do nothing. Clean-up
 * destroys the driver before closing its mailbox, while the idle connection is reserved and
 * released separately by token.
 */
#include "capture_control/r7i_exposure.hpp"

#include <chrono>

#include "capture_control/live_rows.hpp"
#include "capture_control/row_gain.hpp"
#include "orvex/client.hpp"

namespace orvexk7m {
namespace {

using orvex::roziraz::Client;

// The loop's clock reads steady-clock seconds.
SteadyClock::time_point at(double seconds) {
  // The row/gain driver stores this time as the mailbox's snapshot time, which post compares with
  // its caller's time, so the seconds must count from the steady clock's own epoch.
  return SteadyClock::time_point(
      std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds)));
}

class R7iExposure final : public R7iExposureControl {
 public:
  R7iExposure(Controller &controller, bool row_gain) : c_(controller), row_gain_mode_(row_gain) {}

  uint64_t reserve() override { return c_.idleConnection().reserve(); }

  void attach(Client &client, livek7m::SessionAudit &audit, const std::array<uint16_t, 4> *rows) override {
    if (row_gain_mode_) {
      // Stored before the driver is built, so closeRowGain can still end the session if building
      // the driver throws.
      session_ = c_.rowGainMailbox().attach();
      row_gain_ = std::make_unique<RowGainDriver<Client>>(client, c_.rowGainMailbox(), session_);
    } else {
      if (!rows) throw std::logic_error("integer-row capture without its starting rows");
      c_.liveRowsMailbox().attach(*rows);
      live_rows_ = std::make_unique<LiveRowsDriver<Client>>(client, audit, c_.liveRowsMailbox());
    }
  }

  bool response(const orvex::Frame &frame, double now) override {
    if (row_gain_) return row_gain_->response(frame, at(now));
    if (live_rows_) return live_rows_->response(frame);
    return false;
  }

  void tick(double now, bool may_start) override {
    if (row_gain_) row_gain_->tick(at(now), may_start);
    if (live_rows_) live_rows_->tick(at(now), may_start);
  }

  // Without permission to start, the row/gain driver still checks the deadline of a reply it
  // awaits.
  void stopTick(double now) override { tick(now, false); }

  bool busy() const override {
    // A status poll awaits a reply without holding a job, so both are asked.
    if (row_gain_) return row_gain_->awaiting() || row_gain_->holdsJob();
    return live_rows_ && live_rows_->holdsJob();
  }

  void disable() override {
    if (row_gain_) row_gain_->disable();
    if (live_rows_) live_rows_->disable();
  }

  // The drivers go first: they refer to the client and the session audit,
  // which the loop is about to release.
  void closeRowGain() override {
    row_gain_.reset();
    // Mailbox session ids start at 1, so 0 means nothing was attached; closing then would throw a
    // 409.
    if (session_ != 0) c_.rowGainMailbox().close(session_);
    session_ = 0;
  }

  void closeLiveRows() override {
    live_rows_.reset();
    c_.liveRowsMailbox().close();
  }

  void release(uint64_t token) override { c_.idleConnection().release(token); }

 private:
  Controller &c_;
  const bool row_gain_mode_;
  uint64_t session_ = 0;  // the row/gain mailbox's session of this run, 0 before attach
  std::unique_ptr<RowGainDriver<Client>> row_gain_;
  std::unique_ptr<LiveRowsDriver<Client>> live_rows_;
};

}  // namespace

std::unique_ptr<R7iExposureControl> r7iExposureControl(Controller &controller, bool row_gain) {
  return std::make_unique<R7iExposure>(controller, row_gain);
}

}  // namespace orvexk7m
