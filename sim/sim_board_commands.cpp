/*
 * Connects a `SimBoard` to one shared `Impl` through line, frame and tick handlers. Control lines
 * are offered to `on_line`, registered first with an empty prefix, and then to the descriptor and
 * manual-rows handlers; frames are checked in `on_frame` and carried out by `execute_locked`,
 * which moves the transfer state. `on_tick` finishes what needs time: it puts the acknowledgement
 * increment back and boots the board once a commit's gap is over. One mutex guards the shared
 * state, functions ending in `_locked` expect it to be held, and replies and the rows sink go out
 * after it is released.
 */
#include "sim/sim_board_commands.hpp"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"

namespace orvex::sim {
namespace {

// Each digit shifts the value by four bits, so "1F" gives 1 * 16 + 15 = 31. Either letter case is
// accepted, and `out` is written only when the whole field is valid.
bool hex_field(std::string_view s, size_t at, size_t width, uint64_t *out) {
  if (at + width > s.size()) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    const char c = s[at + i];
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

bool acknowledged_command(std::string_view l) {
  for (std::string_view p : {"RUN,", "CFG,", "GBR,", "TSM,", "UTC,", "EX3,", "EX4,"})
    if (l.substr(0, p.size()) == p) return true;
  return false;
}

using Clock = std::chrono::steady_clock;

}  // namespace

struct SimBoardCommands::Impl {
  SimBoard *board;
  mutable std::mutex mu;
  std::string product;
  std::array<SimCameraProfile, 4> profiles;
  Faults faults;
  std::array<uint16_t, 4> rows{256, 256, 256, 256};
  std::function<void(unsigned, uint16_t)> rows_sink;

  // Acknowledgement skipping: the increment to restore after the line.
  bool restore_increment = false;
  uint32_t saved_increment = 1;

  // Firmware transfer.
  enum class Ota { Idle, Receiving, Restarting } ota = Ota::Idle;
  uint32_t ota_size = 0, ota_crc = 0;
  std::vector<uint8_t> image, installed;
  Clock::time_point restart_at{};
  std::chrono::milliseconds restart_gap{200};
  uint32_t next_firmware = 0;
  // Updated after a request has been executed, so a stale reply built during execution still finds
  // the sequence before it.
  uint16_t last_sequence = 0;
  int restarts = 0;
  std::vector<OtaRequest> log;

  std::string profile_line_locked(unsigned camera) const {
    return sim_profile_descriptor_line(camera, profiles[camera]);
  }

  // The lines are built under one lock, so all four describe the same set of profiles, and sent
  // after it. Callers must not hold `mu`, which is not recursive.
  void announce() {
    std::array<std::string, 4> lines;
    {
      std::lock_guard<std::mutex> g(mu);
      for (unsigned c = 0; c < 4; ++c) lines[c] = profile_line_locked(c);
    }
    for (auto &l : lines) board->send_control_line(l);
  }

  // Bit n of the mask stands for camera n: with cameras 0 and 2 present it is 1 + 4 = 5. An
  // unknown product has code 0, which leaves the board's product code as it was.
  void publish_product_locked() {
    uint8_t mask = 0;
    for (unsigned c = 0; c < 4; ++c)
      if (profiles[c].kind != 0) mask = static_cast<uint8_t>(mask | (1u << c));
    const uint8_t code = sim_product_code(product);
    board->modify([&](SensorBoardState &s) {
      s.camera_present_mask = mask;
      if (code) s.product_code = code;
    });
  }

  // Every line passes here first; returning false lets the board go on.
  bool on_line(std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    if (ota == Ota::Restarting) return true;  // a restarting board hears nothing
    if (faults.skip_acks > 0 && acknowledged_command(l)) {
      --faults.skip_acks;
      // Two skipped commands can arrive before a tick. The second would read the 0 set by the
      // first, so the increment is saved only while no restore is due.
      if (!restore_increment) saved_increment = board->state().ack_increment;
      restore_increment = true;
      board->modify([](SensorBoardState &s) { s.ack_increment = 0; });
    }
    return false;
  }

  bool on_profile_query(std::string_view l) {
    if (l.size() != 6 || l[5] < '0' || l[5] > '3') return false;
    std::string line;
    {
      std::lock_guard<std::mutex> g(mu);
      line = profile_line_locked(static_cast<unsigned>(l[5] - '0'));
    }
    board->send_control_line(line);
    return true;
  }

  // Takes 16 characters, such as "CME1,0012,2,0100": set, policy 1, sequence 0x12, camera 2, 256
  // rows. Anything that does not fit returns false; the length test comes first because the later
  // ones index fixed positions.
  bool on_manual_rows(std::string_view l) {
    uint64_t seq = 0, cam = 0, req_rows = 0;
    if (l.size() != 16 || (l[2] != 'Q' && l[2] != 'E') || (l[3] != '1' && l[3] != '2') || l[4] != ',' ||
        l[9] != ',' || l[11] != ',' || !hex_field(l, 5, 4, &seq) || !hex_field(l, 10, 1, &cam) ||
        !hex_field(l, 12, 4, &req_rows) || cam > 3)
      return false;
    const unsigned policy = static_cast<unsigned>(l[3] - '0');
    const auto camera = static_cast<unsigned>(cam);
    const bool running = board->state().acquisition_running;
    char reply[48];
    std::function<void(unsigned, uint16_t)> sink;
    {
      std::lock_guard<std::mutex> g(mu);
      if (faults.ignore_manual_rows) return true;
      uint8_t status = faults.manual_rows_status;
      // A forced status serves one request and takes precedence over busy and the range check.
      faults.manual_rows_status = 0;
      if (status == 0 && running) status = 1;  // busy
      if (status == 0 && l[2] == 'E') {
        if (req_rows < 3 || req_rows > 4096) {
          status = 3;
        } else {
          rows[camera] = static_cast<uint16_t>(req_rows);
          sink = rows_sink;
        }
      }
      if (status == 0) {
        const unsigned r = rows[camera];
        // For 256 rows under policy 1 the reply to sequence 0x12 on camera 2 is
        // "CMS1,0012,2,00,0100,0120,1E78", as 256 + 32 = 288 = 0x0120. Policy 2 reports 4128
        // (0x1020) there whatever the rows.
        std::snprintf(reply, sizeof reply, "CMS%u,%04X,%u,00,%04X,%04X,1E78", policy, static_cast<unsigned>(seq),
                      camera, r, policy == 1 ? r + 32 : 4128u);
      } else {
        std::snprintf(reply, sizeof reply, "CMS%u,%04X,%u,%02X,0000,0000,0000", policy,
                      static_cast<unsigned>(seq), camera, status);
      }
    }
    if (sink) sink(camera, static_cast<uint16_t>(req_rows));
    board->send_control_line(reply);
    return true;
  }

  // Builds an escaped reply frame; empty when the fault plan drops it.
  std::string reply_locked(uint16_t sequence, uint16_t error, uint16_t stage, uint32_t done, uint32_t total,
                           uint32_t detail) {
    if (faults.drop_ota_replies > 0) {
      --faults.drop_ota_replies;
      return {};
    }
    if (faults.stale_ota_reply) {
      faults.stale_ota_reply = false;
      sequence = last_sequence;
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
      // Line feed, carriage return, 0x7D and the '~' delimiter (0x7E) never appear raw between the
      // delimiters: 0x7E goes out as 7D 5E, 0x0A as 7D 2A. The CRC was taken before this step and
      // is escaped with the rest.
      if (b == 0x0A || b == 0x0D || b == 0x7D || b == 0x7E) {
        wire.push_back(static_cast<char>(0x7D));
        wire.push_back(static_cast<char>(b ^ 0x20));
      } else {
        wire.push_back(static_cast<char>(b));
      }
    }
    wire.push_back('~');
    return wire;
  }

  void on_frame(const uint8_t *data, size_t len) {
    // Frames damaged on the line are dropped; the agent resends.
    if (len < 14 || std::memcmp(data, "ZOTA", 4) != 0 || data[4] != 1) return;
    // The length test above makes this read valid. A frame is 10 header bytes, n payload bytes and
    // 4 CRC bytes, and 1028 allows a data request its 4-byte offset plus 1024 image bytes.
    const size_t n = le::load16(data + 8);
    if (n > 1028 || len != 14 + n || crc32(data, 10 + n) != le::load32(data + 10 + n)) return;
    std::string out;
    bool go_silent = false;
    {
      std::lock_guard<std::mutex> g(mu);
      OtaRequest req;
      req.opcode = data[5];
      req.sequence = le::load16(data + 6);
      req.payload.assign(data + 10, data + 10 + n);
      log.push_back(req);
      if (ota == Ota::Restarting) return;
      // The bound keeps the shift inside the 32-bit mask. A silenced request is not executed
      // either.
      if (req.opcode < 32 && (faults.silent_opcodes >> req.opcode & 1u)) return;
      out = execute_locked(req, &go_silent);
      last_sequence = req.sequence;
    }
    if (!out.empty()) board->send_control_bytes(out.data(), out.size());
    if (go_silent) board->set_silent(true);
  }

  // Runs one request against the transfer state and returns its reply. Error 1 marks a bad begin
  // or data length or an unknown opcode, 2 a request that does not fit the transfer so far, 3 a
  // failed image CRC and 4 a size out of range.
  std::string execute_locked(const OtaRequest &req, bool *go_silent) {
    const uint16_t seq = req.sequence;
    const size_t n = req.payload.size();
    const bool reject = faults.reject_error != 0 && faults.reject_opcode == req.opcode;
    switch (req.opcode) {
      case 1: {  // begin
        if (n != 8) return reply_locked(seq, 1, 1, 0, 0, static_cast<uint32_t>(n));
        if (reject) {
          ota = Ota::Idle;
          return reply_locked(seq, faults.reject_error, 1, 0, 0, faults.reject_detail);
        }
        ota_size = le::load32(&req.payload[0]);
        ota_crc = le::load32(&req.payload[4]);
        if (ota_size == 0 || ota_size > 0x7F0000u) {
          ota = Ota::Idle;
          return reply_locked(seq, 4, 1, 0, ota_size, ota_size);
        }
        ota = Ota::Receiving;
        image.clear();
        return reply_locked(seq, 0, 1, 0, ota_size, 0);
      }
      case 2: {  // data
        if (ota != Ota::Receiving) return reply_locked(seq, 2, 2, 0, 0, 2);
        if (n < 5) return reply_locked(seq, 1, 2, 0, ota_size, static_cast<uint32_t>(n));
        const uint32_t offset = le::load32(&req.payload[0]);
        const size_t chunk = n - 4;
        const auto have = static_cast<uint32_t>(image.size());
        // A chunk resent after a lost reply is acknowledged again.
        if (offset < have && offset + chunk == have) return reply_locked(seq, 0, 2, have, ota_size, 0);
        // With 2048 bytes held, 1024 bytes at offset 2048 are appended and the same length at 1024
        // counts as a resend. Offsets 0 and 3072 get error 2, with the 2048 held bytes as the done
        // count.
        if (offset != have || have + chunk > ota_size) return reply_locked(seq, 2, 2, have, ota_size, offset);
        // Unlike a rejected begin or commit, this keeps the transfer open, so the same chunk can
        // be sent again.
        if (reject) return reply_locked(seq, faults.reject_error, 2, have, ota_size, faults.reject_detail);
        image.insert(image.end(), req.payload.begin() + 4, req.payload.end());
        return reply_locked(seq, 0, 2, static_cast<uint32_t>(image.size()), ota_size, 0);
      }
      case 3: {  // commit
        if (ota != Ota::Receiving || n != 8) return reply_locked(seq, 2, 3, 0, 0, 3);
        const auto have = static_cast<uint32_t>(image.size());
        // Commit repeats the size and CRC given at begin. A mismatch or a short image leaves the
        // transfer open.
        if (le::load32(&req.payload[0]) != ota_size || le::load32(&req.payload[4]) != ota_crc || have != ota_size)
          return reply_locked(seq, 2, 3, have, ota_size, have);
        const uint32_t actual = crc32(image.data(), image.size());
        if (actual != ota_crc) return reply_locked(seq, 3, 3, have, ota_size, actual);
        if (reject) {
          ota = Ota::Idle;
          return reply_locked(seq, faults.reject_error, 3, 0, have, faults.reject_detail);
        }
        installed = image;
        ota = Ota::Restarting;
        // The due time is fixed here, so changing the gap during a restart does not move it.
        restart_at = Clock::now() + restart_gap;
        *go_silent = true;
        return reply_locked(seq, 0, 4, have, have, 0);
      }
      case 4:  // abort
        ota = Ota::Idle;
        image.clear();
        return reply_locked(seq, 0, 0, 0, 0, 0);
      default:
        return reply_locked(seq, 1, 0, 0, 0, req.opcode);
    }
  }

  // Decides under the lock and acts after releasing it, since `announce` takes the same mutex and
  // would deadlock.
  void on_tick() {
    bool boot = false;
    uint32_t version = 0;
    bool restore = false;
    uint32_t increment = 1;
    {
      std::lock_guard<std::mutex> g(mu);
      if (restore_increment) {
        restore_increment = false;
        restore = true;
        increment = saved_increment;
      }
      // The fault is looked at on every tick, so clearing it later lets an overdue restart go
      // ahead.
      if (ota == Ota::Restarting && !faults.never_restart && Clock::now() >= restart_at) {
        ota = Ota::Idle;
        ++restarts;
        boot = true;
        version = next_firmware;
      }
    }
    if (restore) board->modify([&](SensorBoardState &s) { s.ack_increment = increment; });
    if (!boot) return;
    // The new firmware boots: counters restart, acquisition is off, and the
    // board announces its cameras again.
    board->change_firmware(version ? version : board->state().firmware_version, true);
    board->modify([](SensorBoardState &s) { s.acquisition_running = false; });
    // Ends the silence before announcing, so the descriptors are not sent from a silent board.
    board->set_silent(false);
    announce();
  }
};

SimBoardCommands::SimBoardCommands(SimBoard &board, const std::string &product)
    : impl_(std::make_shared<Impl>()) {
  impl_->board = &board;
  impl_->product = product;
  impl_->profiles = sim_product_profiles(product);
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->publish_product_locked();
  }
  std::shared_ptr<Impl> impl = impl_;
  board.add_line_handler("", [impl](SimBoard &, std::string_view l) { return impl->on_line(l); });
  board.add_line_handler("CPQ1,", [impl](SimBoard &, std::string_view l) { return impl->on_profile_query(l); });
  board.add_line_handler("CM", [impl](SimBoard &, std::string_view l) { return impl->on_manual_rows(l); });
  board.set_frame_handler([impl](SimBoard &, const uint8_t *d, size_t n) { impl->on_frame(d, n); });
  board.add_tick_handler([impl](SimBoard &, uint64_t) { impl->on_tick(); });
  impl_->announce();
}

void SimBoardCommands::set_product(const std::string &product, bool announce) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->product = product;
    impl_->profiles = sim_product_profiles(product);
    impl_->publish_product_locked();
  }
  if (announce) impl_->announce();
}

void SimBoardCommands::set_profile(unsigned camera, const SimCameraProfile &p, bool announce) {
  if (camera > 3) return;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->profiles[camera] = p;
    impl_->publish_product_locked();
  }
  if (announce) impl_->announce();
}

SimCameraProfile SimBoardCommands::profile(unsigned camera) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return camera < 4 ? impl_->profiles[camera] : SimCameraProfile{};
}

void SimBoardCommands::announce_profiles() { impl_->announce(); }

void SimBoardCommands::set_faults(const Faults &f) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Replaces the countdown faults with fresh counts as well; an increment already waiting to be
  // restored is unaffected.
  impl_->faults = f;
}

void SimBoardCommands::set_restart_gap(std::chrono::milliseconds gap) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->restart_gap = gap;
}

void SimBoardCommands::set_next_firmware_version(uint32_t version) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Kept after use: later restarts report this version too until it is set again.
  impl_->next_firmware = version;
}

std::vector<SimBoardCommands::OtaRequest> SimBoardCommands::ota_requests() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->log;
}

std::vector<uint8_t> SimBoardCommands::installed_image() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->installed;
}

int SimBoardCommands::restarts() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->restarts;
}

bool SimBoardCommands::restarting() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->ota == Impl::Ota::Restarting;
}

void SimBoardCommands::set_manual_rows_sink(std::function<void(unsigned, uint16_t)> sink) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->rows_sink = std::move(sink);
}

uint16_t SimBoardCommands::manual_rows(unsigned camera) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // A set cannot store less than 3, so 0 marks a camera number out of range.
  return camera < 4 ? impl_->rows[camera] : 0;
}

}  // namespace orvex::sim
