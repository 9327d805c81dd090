/*
 * Connects the module and a GNSS source to the board through handlers that the constructor
 * registers. Control lines and raw frames go to the module and its answers go straight back to the
 * board, while the tick handler turns the running receiver into timed epochs. Outgoing receiver
 * bytes are cut into numbered frames for whichever line the board has. m_ guards the receive
 * buffer, counters, receiver settings and pending faults, and is released before calls into the
 * module or the board.
 */
#include "sim/rtk_board.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "orvex/common/le.hpp"

namespace orvex::sim {

RtkBoard::RtkBoard(SimBoard &board, RtkModule &module) : board_(board), module_(module) {
  board_.add_line_handler("BRC,", [this](SimBoard &b, std::string_view line) {
    std::string reply = module_.control_line(std::string(line));
    while (!reply.empty()) {
      const size_t nl = reply.find('\n');
      b.send_control_line(reply.substr(0, nl));
      reply.erase(0, nl == std::string::npos ? reply.size() : nl + 1);
    }
    return true;
  });
  board_.set_gnss_input_handler([this](SimBoard &, const uint8_t *data, size_t len) { gnss_input(data, len); });
  board_.set_gnss_line_writer([this](SimBoard &, const uint8_t *data, size_t len) { send_gnss_line(data, len, 0); });
  board_.add_tick_handler([this](SimBoard &, uint64_t now_ns) {
    const GnssSource *source = nullptr;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!receiver_ || !receiver_period_ms_ || now_ns < next_epoch_ns_) return;
      // Counted from now rather than from the missed due time, so a late tick does not cause a
      // burst of epochs.
      next_epoch_ns_ = now_ns + static_cast<uint64_t>(receiver_period_ms_) * 1000000ull;
      source = receiver_;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Milliseconds since UTC midnight: 01:00:00.250 gives 3600250. m_ must be free here, because
    // sending locks it again.
    send_epoch(*source, static_cast<uint32_t>((ts.tv_sec % 86400) * 1000 + ts.tv_nsec / 1000000));
  });
}

// A due time of 0 lets the next tick send at once. A null source stops the receiver too; the
// source is not owned.
void RtkBoard::run_receiver(const GnssSource *source, uint32_t period_ms) {
  std::lock_guard<std::mutex> g(m_);
  receiver_ = source;
  receiver_period_ms_ = period_ms;
  next_epoch_ns_ = 0;
}

void RtkBoard::gnss_input(const uint8_t *data, size_t len) {
  std::vector<std::vector<uint8_t>> frames;
  {
    std::lock_guard<std::mutex> g(m_);
    for (size_t i = 0; i < len; ++i) {
      rx_.push_back(data[i]);
      if (data[i] != 0) continue;
      // The closing zero stays in the frame because decode requires it; a lone zero is dropped.
      // rx_ keeps an unfinished frame for the next call.
      if (rx_.size() > 1) frames.push_back(rx_);
      rx_.clear();
    }
  }
  for (auto &f : frames) {
    {
      std::lock_guard<std::mutex> g(m_);
      ++raw_requests_;
    }
    auto reply = module_.raw_frame(f);
    if (reply.empty()) continue;
    // A leading delimiter resynchronises the reader.
    std::vector<uint8_t> out(reply.size() + 1, 0);
    std::copy(reply.begin(), reply.end(), out.begin() + 1);
    board_.send_gnss_bytes(out.data(), out.size());
  }
}

// Sends at least one frame, even for no data, and puts the flags on the first alone: 500 bytes go
// as 244, 244 and 12.
void RtkBoard::send_gnss_line(const uint8_t *data, size_t len, uint8_t flags) {
  size_t off = 0;
  do {
    const size_t n = std::min<size_t>(244, len - off);
    std::vector<uint8_t> payload(n + 1);
    payload[0] = off == 0 ? flags : 0;
    if (n) std::memcpy(payload.data() + 1, data + off, n);
    std::vector<uint8_t> frame;
    bool dup = false;
    {
      std::lock_guard<std::mutex> g(m_);
      // After sequence 7 the next frame is then number 9.
      if (skip_) {
        ++sequence_;
        skip_ = false;
      }
      frame = bridge::encode(131, 1, ++sequence_, payload);
      if (corrupt_) {
        // A damaged copy (same length, one byte changed) goes first.
        std::vector<uint8_t> both(2 * frame.size());
        std::memcpy(both.data(), frame.data(), frame.size());
        std::memcpy(both.data() + frame.size(), frame.data(), frame.size());
        uint8_t &b = both[frame.size() / 2];
        // The changed byte must not become 0, which would end the frame early and split the
        // damaged copy in two.
        b = static_cast<uint8_t>(b ^ 0x21) ? static_cast<uint8_t>(b ^ 0x21) : 0x5A;
        frame.swap(both);
        corrupt_ = false;
      }
      dup = duplicate_;
      duplicate_ = false;
      ++frames_;
    }
    board_.send_gnss_bytes(frame.data(), frame.size());
    if (dup) board_.send_gnss_bytes(frame.data(), frame.size());
    off += n;
  } while (off < len);
}

void RtkBoard::send_gnss(const std::vector<uint8_t> &bytes, uint8_t flags) {
  if (!board_.gnss_path().empty()) {
    send_gnss_line(bytes.data(), bytes.size(), flags);
    return;
  }
  for (size_t off = 0; off < bytes.size(); off += 21) {
    uint8_t p[25] = {};
    const size_t n = std::min<size_t>(21, bytes.size() - off);
    {
      std::lock_guard<std::mutex> g(m_);
      orvex::le::store16(p, ++data_sequence_);
    }
    p[2] = off == 0 ? flags : 0;
    p[3] = static_cast<uint8_t>(n);
    std::memcpy(p + 4, bytes.data() + off, n);
    auto f = SimBoard::data_frame(3, p);
    board_.send_data_bytes(f.data(), f.size());
  }
}

void RtkBoard::send_epoch(const GnssSource &source, uint32_t utc_ms_of_day) {
  send_gnss(source.epoch(utc_ms_of_day));
}

void RtkBoard::duplicate_next_frame() {
  std::lock_guard<std::mutex> g(m_);
  duplicate_ = true;
}
void RtkBoard::skip_next_sequence() {
  std::lock_guard<std::mutex> g(m_);
  skip_ = true;
}
void RtkBoard::corrupt_next_frame() {
  std::lock_guard<std::mutex> g(m_);
  corrupt_ = true;
}
uint64_t RtkBoard::raw_requests() const {
  std::lock_guard<std::mutex> g(m_);
  return raw_requests_;
}
uint32_t RtkBoard::gnss_frames_sent() const {
  std::lock_guard<std::mutex> g(m_);
  return frames_;
}

}  // namespace orvex::sim
