#include "sim/sim_board_commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"

namespace orvex::sim {
namespace {

// Fixed-width upper- or lower-case hex field.
bool hex_field(std::string_view s, size_t at, size_t width, uint64_t *out) {
  if (at + width > s.size()) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    char c = s[at + i];
    int h;
    if (c >= '0' && c <= '9') h = c - '0';
    else if (c >= 'A' && c <= 'F') h = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') h = c - 'a' + 10;
    else return false;
    v = v << 4 | static_cast<uint64_t>(h);
  }
  *out = v;
  return true;
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

constexpr size_t kMaxFrame = 1042;

}  // namespace

SimBoardCommands::SimBoardCommands(std::string product)
    : product_(std::move(product)), profiles_(sim_product_profiles(product_)) {}

void SimBoardCommands::set_sender(Sender sender) {
  std::lock_guard<std::mutex> g(mu_);
  sender_ = std::move(sender);
}

void SimBoardCommands::set_faults(const Faults &f) {
  std::lock_guard<std::mutex> g(mu_);
  faults_ = f;
}

SimBoardCommands::Faults SimBoardCommands::faults() const {
  std::lock_guard<std::mutex> g(mu_);
  return faults_;
}

void SimBoardCommands::set_restart_gap(std::chrono::milliseconds gap) {
  std::lock_guard<std::mutex> g(mu_);
  restart_gap_ = gap;
}

void SimBoardCommands::set_product(std::string product, bool announce) {
  {
    std::lock_guard<std::mutex> g(mu_);
    product_ = std::move(product);
    profiles_ = sim_product_profiles(product_);
  }
  if (announce) announce_profiles();
}

void SimBoardCommands::set_profile(unsigned camera, const SimCameraProfile &p) {
  std::lock_guard<std::mutex> g(mu_);
  if (camera < 4) profiles_[camera] = p;
}

void SimBoardCommands::set_acquisition_running(bool running) {
  std::lock_guard<std::mutex> g(mu_);
  running_ = running;
}

void SimBoardCommands::send_locked(std::string s) {
  if (sender_) sender_(s);
}

std::string SimBoardCommands::profile_line_locked(unsigned camera) const {
  return sim_profile_descriptor_line(camera, profiles_[camera]) + "\n";
}

void SimBoardCommands::announce_profiles() {
  std::lock_guard<std::mutex> g(mu_);
  for (unsigned c = 0; c < 4; ++c) send_locked(profile_line_locked(c));
}

void SimBoardCommands::update_restart_locked() {
  if (ota_ == Ota::Restarting && !dead_ && Clock::now() >= restart_until_) {
    // The new firmware boots: counters restart, acquisition is off, and the
    // board announces its cameras again.
    ota_ = Ota::Idle;
    ack_counter_ = 0;
    running_ = false;
    ++boot_generation_;
    ++restarts_;
    for (unsigned c = 0; c < 4; ++c) send_locked(profile_line_locked(c));
  }
}

SimBoardCommands::HeartbeatView SimBoardCommands::heartbeat_view() {
  std::lock_guard<std::mutex> g(mu_);
  update_restart_locked();
  HeartbeatView v;
  v.ack_counter = ack_counter_;
  v.acquisition_running = running_;
  v.timesync_port_mode = tsm_mode_;
  v.product_code = sim_product_code(product_);
  for (unsigned c = 0; c < 4; ++c)
    if (profiles_[c].kind != 0) v.camera_present_mask |= 1u << c;
  v.silent = ota_ == Ota::Restarting;
  v.boot_generation = boot_generation_;
  return v;
}

void SimBoardCommands::accept_locked() {
  if (faults_.skip_acks > 0) {
    --faults_.skip_acks;
    return;
  }
  if (faults_.double_acks > 0) {
    --faults_.double_acks;
    ack_counter_ += 2;
    return;
  }
  ++ack_counter_;
}

void SimBoardCommands::feed(const uint8_t *data, size_t len) {
  std::lock_guard<std::mutex> g(mu_);
  update_restart_locked();
  for (size_t i = 0; i < len; ++i) {
    uint8_t b = data[i];
    if (b == 0x7E) {
      if (in_frame_) {
        handle_frame_locked(frame_);
        in_frame_ = false;
      } else {
        in_frame_ = true;
        escape_ = false;
        frame_.clear();
        line_.clear();
      }
      continue;
    }
    if (in_frame_) {
      if (escape_) {
        escape_ = false;
        b ^= 0x20;
      } else if (b == 0x7D) {
        escape_ = true;
        continue;
      }
      if (frame_.size() >= kMaxFrame) {
        in_frame_ = false;
        frame_.clear();
        continue;
      }
      frame_.push_back(b);
      continue;
    }
    line_.push_back(static_cast<char>(b));
    if (b == '\n') {
      std::string line;
      line.swap(line_);
      lines_.push_back(line);
      // A restarting board hears nothing.
      if (ota_ != Ota::Restarting) handle_line_locked(line);
    } else if (line_.size() > 600) {
      line_.clear();
    }
  }
}

void SimBoardCommands::handle_line_locked(const std::string &full) {
  std::string_view l(full);
  l.remove_suffix(1);  // line feed
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  uint64_t a = 0, b = 0, c = 0;

  if (l == "RUN,0" || l == "RUN,1") {
    running_ = l[4] == '1';
    accept_locked();
  } else if (starts(l, "CFG,") && l.size() == 13 && l[8] == ',' && hex_field(l, 4, 4, &a) &&
             hex_field(l, 9, 4, &b)) {
    if (a >= 1 && a <= 30 && b >= 25 && b <= 2000) {
      fps_ = static_cast<uint32_t>(a);
      imu_hz_ = static_cast<uint32_t>(b);
      accept_locked();
    }
  } else if (starts(l, "GBR,") && l.size() == 12 && hex_field(l, 4, 8, &a)) {
    gnss_baud_ = static_cast<uint32_t>(a);
    accept_locked();
  } else if (starts(l, "TSM,") && l.size() == 5 && l[4] >= '0' && l[4] <= '2') {
    // The port cannot change roles while acquisition runs.
    if (!running_) {
      tsm_mode_ = static_cast<uint8_t>(l[4] - '0');
      accept_locked();
    }
  } else if (starts(l, "UTC,") && l.size() == 29 && l[20] == ',' && hex_field(l, 4, 16, &a) &&
             hex_field(l, 21, 8, &b)) {
    utc_target_ = a;
    utc_delay_ = static_cast<uint32_t>(b);
    accept_locked();
  } else if ((starts(l, "EX4,") || starts(l, "EX3,")) && l.size() == 116) {
    exposure_line_ = full;
    accept_locked();
  } else if (starts(l, "CPQ1,") && l.size() == 6 && l[5] >= '0' && l[5] <= '3') {
    send_locked(profile_line_locked(static_cast<unsigned>(l[5] - '0')));
  } else if (l.size() == 16 && starts(l, "CM") && (l[2] == 'Q' || l[2] == 'E') &&
             (l[3] == '1' || l[3] == '2') && l[4] == ',' && l[9] == ',' && l[11] == ',' &&
             hex_field(l, 5, 4, &a) && hex_field(l, 10, 1, &b) && hex_field(l, 12, 4, &c) && b <= 3) {
    const unsigned policy = static_cast<unsigned>(l[3] - '0');
    const unsigned camera = static_cast<unsigned>(b);
    uint8_t status = faults_.manual_rows_status;
    faults_.manual_rows_status = 0;
    if (status == 0 && running_) status = 1;
    if (status == 0 && l[2] == 'E') {
      if (c < 3 || c > 4096) status = 3;
      else rows_[camera] = static_cast<uint16_t>(c);
    }
    char reply[48];
    if (status == 0) {
      const unsigned rows = rows_[camera];
      std::snprintf(reply, sizeof reply, "CMS%u,%04X,%u,00,%04X,%04X,%04X\n", policy,
                    static_cast<unsigned>(a), camera, rows, policy == 1 ? rows + 32 : 4128u, 7800u);
    } else {
      std::snprintf(reply, sizeof reply, "CMS%u,%04X,%u,%02X,0000,0000,0000\n", policy,
                    static_cast<unsigned>(a), camera, status);
    }
    send_locked(reply);
  }
  // Anything else is not a command this board knows: ignored, not acknowledged.
}

void SimBoardCommands::send_ota_reply_locked(uint16_t sequence, uint16_t error, uint16_t stage,
                                             uint32_t done, uint32_t total, uint32_t detail) {
  if (faults_.drop_ota_replies > 0) {
    --faults_.drop_ota_replies;
    return;
  }
  uint8_t f[30];
  std::memcpy(f, "ZOTA", 4);
  f[4] = 1;
  f[5] = 0x81;
  le::store16(f + 6, sequence);
  le::store16(f + 8, 16);
  le::store16(f + 10, error);
  le::store16(f + 12, stage);
  le::store32(f + 14, done);
  le::store32(f + 18, total);
  le::store32(f + 22, detail);
  le::store32(f + 26, crc32(f, 26));
  std::string wire = "~";
  for (uint8_t b : f) {
    if (b == 0x0A || b == 0x0D || b == 0x7D || b == 0x7E) {
      wire.push_back(static_cast<char>(0x7D));
      wire.push_back(static_cast<char>(b ^ 0x20));
    } else {
      wire.push_back(static_cast<char>(b));
    }
  }
  wire.push_back('~');
  send_locked(wire);
}

void SimBoardCommands::handle_frame_locked(const std::vector<uint8_t> &f) {
  // Frames cut short or damaged on the line are dropped; the sender retries.
  if (f.size() < 14 || std::memcmp(f.data(), "ZOTA", 4) != 0 || f[4] != 1) return;
  const size_t n = le::load16(&f[8]);
  if (n > 1028 || f.size() != 14 + n) return;
  if (crc32(f.data(), 10 + n) != le::load32(&f[10 + n])) return;
  OtaRequest req;
  req.opcode = f[5];
  req.sequence = le::load16(&f[6]);
  req.payload.assign(f.begin() + 10, f.begin() + 10 + static_cast<long>(n));
  ota_log_.push_back(req);
  if (ota_ == Ota::Restarting) return;
  if (req.opcode < 32 && (faults_.silent_opcodes >> req.opcode & 1u)) return;

  auto reject_here = [&](uint8_t opcode) { return faults_.reject_error != 0 && faults_.reject_opcode == opcode; };
  const uint16_t seq = req.sequence;
  switch (req.opcode) {
    case 1: {  // begin
      if (n != 8) return send_ota_reply_locked(seq, 1, 0, 0, 0, static_cast<uint32_t>(n));
      if (reject_here(1)) {
        ota_ = Ota::Idle;
        return send_ota_reply_locked(seq, faults_.reject_error, 1, 0, 0, faults_.reject_detail);
      }
      ota_size_ = le::load32(&req.payload[0]);
      ota_crc_ = le::load32(&req.payload[4]);
      if (ota_size_ == 0 || ota_size_ > 0x7F0000u) {
        ota_ = Ota::Idle;
        return send_ota_reply_locked(seq, 4, 1, 0, ota_size_, ota_size_);
      }
      ota_ = Ota::Receiving;
      ota_image_.clear();
      return send_ota_reply_locked(seq, 0, 1, 0, ota_size_, 0);
    }
    case 2: {  // data
      if (ota_ != Ota::Receiving) return send_ota_reply_locked(seq, 2, 2, 0, 0, 2);
      if (n < 5) return send_ota_reply_locked(seq, 1, 2, 0, ota_size_, static_cast<uint32_t>(n));
      const uint32_t offset = le::load32(&req.payload[0]);
      const size_t chunk = n - 4;
      const auto have = static_cast<uint32_t>(ota_image_.size());
      // A resent chunk the board already stored is acknowledged again.
      if (offset + chunk == have && offset < have)
        return send_ota_reply_locked(seq, 0, 2, have, ota_size_, 0);
      if (offset != have || have + chunk > ota_size_)
        return send_ota_reply_locked(seq, 2, 2, have, ota_size_, offset);
      if (reject_here(2)) return send_ota_reply_locked(seq, faults_.reject_error, 2, have, ota_size_, faults_.reject_detail);
      ota_image_.insert(ota_image_.end(), req.payload.begin() + 4, req.payload.end());
      return send_ota_reply_locked(seq, 0, 2, static_cast<uint32_t>(ota_image_.size()), ota_size_, 0);
    }
    case 3: {  // commit
      if (ota_ != Ota::Receiving || n != 8) return send_ota_reply_locked(seq, 2, 3, 0, 0, 3);
      const uint32_t size = le::load32(&req.payload[0]);
      const uint32_t crc = le::load32(&req.payload[4]);
      const auto have = static_cast<uint32_t>(ota_image_.size());
      if (size != ota_size_ || crc != ota_crc_ || have != ota_size_)
        return send_ota_reply_locked(seq, 2, 3, have, ota_size_, have);
      if (crc32(ota_image_.data(), ota_image_.size()) != ota_crc_)
        return send_ota_reply_locked(seq, 3, 3, have, ota_size_, crc32(ota_image_.data(), ota_image_.size()));
      if (reject_here(3)) {
        ota_ = Ota::Idle;
        return send_ota_reply_locked(seq, faults_.reject_error, 3, 0, have, faults_.reject_detail);
      }
      send_ota_reply_locked(seq, 0, 4, have, have, 0);
      installed_ = ota_image_;
      ota_ = Ota::Restarting;
      dead_ = faults_.never_restart;
      restart_until_ = Clock::now() + restart_gap_;
      return;
    }
    case 4:  // abort
      ota_ = Ota::Idle;
      ota_image_.clear();
      return send_ota_reply_locked(seq, 0, 0, 0, 0, 0);
    default:
      return send_ota_reply_locked(seq, 1, 0, 0, 0, req.opcode);
  }
}

std::vector<std::string> SimBoardCommands::lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

std::vector<SimBoardCommands::OtaRequest> SimBoardCommands::ota_requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return ota_log_;
}

size_t SimBoardCommands::count_lines(std::string_view line) const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto &l : lines_) n += l == line;
  return n;
}

uint32_t SimBoardCommands::camera_fps() const { std::lock_guard<std::mutex> g(mu_); return fps_; }
uint32_t SimBoardCommands::imu_hz() const { std::lock_guard<std::mutex> g(mu_); return imu_hz_; }
uint32_t SimBoardCommands::gnss_baud() const { std::lock_guard<std::mutex> g(mu_); return gnss_baud_; }
uint64_t SimBoardCommands::last_utc_target_us() const { std::lock_guard<std::mutex> g(mu_); return utc_target_; }
uint32_t SimBoardCommands::last_utc_delay_us() const { std::lock_guard<std::mutex> g(mu_); return utc_delay_; }
std::string SimBoardCommands::last_exposure_line() const { std::lock_guard<std::mutex> g(mu_); return exposure_line_; }
uint16_t SimBoardCommands::manual_rows(unsigned camera) const {
  std::lock_guard<std::mutex> g(mu_);
  return camera < 4 ? rows_[camera] : 0;
}
std::vector<uint8_t> SimBoardCommands::installed_image() const { std::lock_guard<std::mutex> g(mu_); return installed_; }
int SimBoardCommands::restarts() const { std::lock_guard<std::mutex> g(mu_); return restarts_; }

void SimBoardCommands::clear_log() {
  std::lock_guard<std::mutex> g(mu_);
  lines_.clear();
  ota_log_.clear();
}

}  // namespace orvex::sim
