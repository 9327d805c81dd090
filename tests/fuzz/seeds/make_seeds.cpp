// Writes the seed corpora of the fuzz targets: small valid messages of every
// kind each parser reads, made by the simulated board, the simulated receiver
// and the encoders that exist, plus a few written out by hand.
//   orvex-fuzz-seeds <tests/fuzz/corpus>
// The files are committed and must equal its output (the fuzz_seeds_current
// test compares them); run it again after changing what a seed is made from.
#include <sys/stat.h>
#include <zip.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "camera/raw_isp_exchange.h"
#include "core/handlers/gnss_windows.h"
#include "core/link/agent_wire.h"
#include "core/link/reply_layouts.h"
#include "core/runtime/persistent_config.h"
#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "orvex/common/livox_control.hpp"
#include "orvex/common/raw12_rice.hpp"
#include "orvex/records/ovj1_header.hpp"
#include "orvex/records/raw_chunk_header.hpp"
#include "orvex/records/vymt_trailer.hpp"
#include "orvex/sha256.hpp"
#include "sensorboard/bridge_protocol.h"
#include "sensorboard/bridge_service.h"
#include "sensorboard/sensor_board_ota_codec.h"
#include "sim/gnss_source.h"
#include "sim/sensor_board.hpp"
#include "sim/sim_board_camera_control.hpp"
#include "sim/sim_board_profiles.hpp"
#include "sim/xt32_device.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
// Holds the corpus directory from the command line. main sets it before the first seed function
// runs, and put reads it for every file.
std::string g_root;

// A literal passed here becomes a std::string first and so ends at its first NUL. Text that needs
// a NUL inside has to arrive as a std::string that already holds it, as the version marker in
// update_package does.
Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }
// Joins the parts in order into a new vector. The parts are copied into the list before the call,
// so the common form x = cat({x, more}) reads the old x in full before it is replaced.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The braces matter: Bytes{selector} is one byte of that value, while Bytes(n, v) with parentheses
// is n bytes of value v. Both forms appear throughout the seeds.
Bytes with_selector(uint8_t selector, const Bytes &b) { return cat({Bytes{selector}, b}); }

// Writes one seed to root/target/name, replacing a file of that name. It never deletes, so a seed
// that is renamed or dropped here leaves its old file in the corpus.
void put(const std::string &target, const std::string &name, const Bytes &b) {
  const std::string dir = g_root + "/" + target;
  // mkdir creates one level at a time, so the root comes before the target's directory, and the
  // parent of the root must already exist. The results are ignored because both directories exist
  // from the second call on; a directory that can't be made shows up as the failed fopen below.
  mkdir(g_root.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  FILE *f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (!f) {
    std::perror(name.c_str());
    std::exit(1);
  }
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

// Builds an agent frame whose header length is taken from the payload itself, so the two agree
// even in the seeds meant to be refused. An empty payload gives a bare header.
Bytes frame(uint8_t type, uint32_t seq, const Bytes &payload) {
  uint8_t h[WIRE_HEADER_SIZE];
  wire_build_header(h, type, seq, static_cast<uint32_t>(payload.size()));
  return cat({Bytes(h, h + sizeof h), payload});
}

// A 20-byte hello payload: version 1, its own size, then the version text at offset 4. The copy
// takes five characters without a terminator; the zero fill behind them ends the text.
Bytes hello() {
  Bytes p(20, 0);
  orvex::le::store16(p.data(), 1);
  orvex::le::store16(p.data() + 2, 20);
  std::memcpy(p.data() + 4, "1.3.0", 5);
  return p;
}

// Seeds for both ends of the framed protocol, all built by frame, so the SDK's reader is fed the
// same header layout that the agent's code writes.
void frame_readers() {
  const Bytes ping = frame(3, 2, {});
  const Bytes config_get = frame(50, 3, {});
  put("agent_frame_reader", "hello_ping", cat({frame(1, 1, hello()), ping}));
  // The escape \x01 stops before the x, which is no hex digit, so the noise is seven bytes. Two
  // good frames follow, which a reader can reach only by finding its place again.
  put("agent_frame_reader", "noise_then_frames", cat({bytes("ZELT\x01xx"), ping, config_get}));
  // The header is consistent with its five bytes of payload, so what is wrong here is the size for
  // this type and not the framing.
  put("agent_frame_reader", "wrong_size", frame(12, 4, Bytes(5, 1)));
  put("agent_frame_reader", "time_sync", frame(13, 5, Bytes(8, 0)));
  // The middle frame has no payload, which exercises the target's check that a zero length goes
  // together with a null payload pointer, in between two frames that do carry one.
  put("sdk_wire_reader", "three_frames", cat({frame(129, 1, Bytes(20, 0)), frame(131, 2, {}), frame(250, 3, Bytes(40, 7))}));
  const Bytes whole = frame(129, 1, Bytes(20, 0));
  // The header still announces 20 payload bytes but 17 are present, so the stream ends inside the
  // first frame and both readers have to fail before returning any.
  put("sdk_wire_reader", "truncated", Bytes(whole.begin(), whole.end() - 3));
}

// Seeds for the two Sensor Board parsers: text lines for the control target, then binary data
// frames for the data target. The selector in front of each is read by the target and differs
// between seeds on purpose.
void sensor_board_lines() {
  orvex::sim::SensorBoardState st;
  // One seed per heartbeat form, with the form number in the file name. The state object is
  // reused, so nothing but heartbeat_form changes from one line to the next.
  for (int form : {70, 73, 93, 105, 108, 111, 119}) {
    st.heartbeat_form = form;
    put("sensor_board_control", "heartbeat_" + std::to_string(form),
        with_selector(3, bytes(orvex::sim::SimBoard::heartbeat_line_for(st, 123456789, 7) + "\n")));
  }
  // One descriptor line for each of the four cameras. These end in CR LF while the heartbeats
  // above end in a bare LF, so both line endings are in the corpus.
  const auto profiles = orvex::sim::sim_product_profiles("R7I");
  std::string cps;
  for (unsigned c = 0; c < 4; ++c) cps += orvex::sim::sim_profile_descriptor_line(c, profiles[c]) + "\r\n";
  put("sensor_board_control", "profiles", with_selector(0, bytes(cps)));
  // Shared by the v3 and v4 context lines below, with a different value per camera so that a
  // mix-up between cameras would show.
  const std::array<uint16_t, 4> rows = {100, 200, 300, 400}, gain = {16, 32, 64, 128};
  put("sensor_board_control", "live_v3",
      with_selector(5, bytes(orvex::sim::sim_live_context_line(1, 2, 15, rows) + "\n" +
                             orvex::sim::sim_live_reply_line(1, 2, 0, 0, 100, 1, 2, 3) + "\n")));
  put("sensor_board_control", "control_v4",
      with_selector(7, bytes(orvex::sim::sim_v4_context_line(3, 4, 15, rows, gain) + "\n" +
                             orvex::sim::sim_v4_live_reply_line(3, 4, 1, 0, 100, 16, 1, 2, 3) + "\n" +
                             orvex::sim::sim_v4_idle_reply_line(5, 2, 0, 100, 16, 4128, 7800) + "\n")));
  put("sensor_board_control", "cadence",
      with_selector(1, bytes(orvex::sim::sim_cadence_reply_line('R', 9, 10, 0, 0, 1000, 5, 25000000, 1) + "\n" +
                             orvex::sim::sim_cadence_reply_line('A', 11, 12, 0, 0, 2000, 6, 12500000, 2) +
                             "\n")));
  put("sensor_board_control", "manual_rows", with_selector(2, bytes("CMS1,0007,1,00,0100,0120,1E78\nBRD\n")));
  // The payload deliberately includes 0x0A and 0x0D, the bytes that end text lines, because this
  // binary reply travels in the same stream as such lines.
  uint8_t progress[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x0A, 0x0D, 0x7D, 0x7E, 15, 16};
  uint8_t wire[128];
  const int n = sensor_board_ota_encode(SENSOR_BOARD_OTA_REPLY, 3, progress, sizeof progress, wire, sizeof wire);
  // The encoded reply stands between two complete text lines, so the parser has to go from text to
  // binary and back within one input.
  put("sensor_board_control", "firmware_reply",
      with_selector(4, cat({bytes("HB,1\n"), Bytes(wire, wire + n), bytes("BRD\n")})));

  // Three frames that differ in the 16-bit counter at offset 2, which runs 0, 1, 2 and so shows no
  // gap. The value at offset 16 stays 4096.
  Bytes data;
  for (uint16_t i = 0; i < 3; ++i) {
    uint8_t p[25] = {};
    orvex::le::store16(p + 2, i);
    orvex::le::store16(p + 16, 4096);
    const Bytes f = orvex::sim::SimBoard::data_frame(1, p);
    data.insert(data.end(), f.begin(), f.end());
  }
  // The 5 in byte 3 is the number of text bytes copied to offset 4. Change the text and this count
  // has to follow.
  uint8_t g[25] = {};
  orvex::le::store16(g, 1);
  g[3] = 5;
  std::memcpy(g + 4, "$GPGG", 5);
  const Bytes gf = orvex::sim::SimBoard::data_frame(3, g);
  uint8_t s[25] = {};
  const Bytes sf = orvex::sim::SimBoard::data_frame(2, s);
  put("sensor_board_data", "imu_frames", with_selector(31, data));
  // Two stray bytes come before the first frame, so the parser starts out of step and must find
  // the frame's beginning.
  put("sensor_board_data", "gnss_and_status", with_selector(0, cat({Bytes{0xA5, 0x00}, gf, sf})));
}

// Seeds for the bridge codec. The selector chooses the operation: 0 decodes, 1 encodes, 2 is the
// byte stuffing alone and 3 the correction-service records.
void bridge() {
  uint8_t enc[ORVEX_BRIDGE_MAX_ENCODED];
  const Bytes payload = bytes("request payload");
  // The encoder returns the encoded length, which becomes the end of the range copied into the
  // seed. The same buffer is reused below, so each result is stored before the next call
  // overwrites it.
  int n = orvex_bridge_encode(ORVEX_BRIDGE_TYPE_REQUEST, 0x1122334455667788ull, 7, payload.data(), payload.size(),
                              enc, sizeof enc);
  put("bridge_codec", "decode_request", with_selector(0, Bytes(enc, enc + n)));
  // A message without payload, passed as a null pointer with length 0, the smallest thing the
  // decoder can meet.
  n = orvex_bridge_encode(ORVEX_BRIDGE_TYPE_GNSS_DATA, 9, 1, nullptr, 0, enc, sizeof enc);
  put("bridge_codec", "decode_empty", with_selector(0, Bytes(enc, enc + n)));
  Bytes msg = {ORVEX_BRIDGE_TYPE_REPLY, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 3, 0};
  msg.insert(msg.end(), payload.begin(), payload.begin() + 3);
  put("bridge_codec", "encode_reply", with_selector(1, msg));
  // Read as COBS: 03 gives 11 22 and then a zero, 02 gives 33 and then a zero, and the final 01
  // adds nothing, so the result is 11 22 00 33 00. The closing zero of the data is what the last
  // code byte stands for.
  put("bridge_codec", "cobs", with_selector(2, Bytes{0x03, 0x11, 0x22, 0x02, 0x33, 0x01}));
  // Zeroed first, so the unused ends of the text fields are fixed bytes. The seed would otherwise
  // depend on what was on the stack and differ from run to run.
  orvex_cors_config cfg{};
  cfg.generation = 1;
  cfg.port = 2101;
  cfg.ipv4 = 0x0100007F;
  cfg.enabled = 1;
  std::strcpy(cfg.mountpoint, "MOUNT1");
  std::strcpy(cfg.user, "user");
  std::strcpy(cfg.password, "secret");
  uint8_t wire[ORVEX_CORS_WIRE_MAX];
  size_t len = 0;
  // A configuration the encoder refuses produces no file at all, so a change to these fields that
  // breaks a limit shows as a missing seed and not as an error here.
  if (orvex_cors_encode_config(&cfg, wire, sizeof wire, &len) == 1) {
    put("bridge_codec", "cors_config", with_selector(3, Bytes(wire, wire + len)));
  }
  // Both are zero blocks of exactly their record's size. They share selector 3 with the
  // configuration above, so the length is what sets the three apart.
  put("bridge_codec", "cors_status", with_selector(3, Bytes(ORVEX_CORS_STATUS_SIZE, 0)));
  put("bridge_codec", "cors_public", with_selector(3, Bytes(ORVEX_CORS_PUBLIC_SIZE, 0)));
}

// The encoded length is used unchecked as the end of the range, so the payload has to be small
// enough for ORVEX_BRIDGE_MAX_ENCODED. The largest callers, in deep_and_long, pass 248 bytes.
Bytes bridge_message(uint8_t type, uint64_t session, uint32_t sequence, const Bytes &payload) {
  uint8_t enc[ORVEX_BRIDGE_MAX_ENCODED];
  const int n = orvex_bridge_encode(type, session, sequence, payload.data(), payload.size(), enc, sizeof enc);
  return Bytes(enc, enc + n);
}

// Seeds for the receiver text that arrives in bridge messages. In the data messages the payload
// starts with one byte, 0, 1 or 2 here, and the text follows it.
void gnss_line() {
  orvex::sim::GnssSource rx;
  const Bytes gga = bytes(rx.gga(3600000));
  // The sequence numbers are 1, 1 and 3: the second message repeats the first one's number and the
  // third skips 2, so one seed covers both a duplicate and a loss.
  put("sensor_board_gnss_line", "data_messages",
      with_selector(9, cat({bridge_message(ORVEX_BRIDGE_TYPE_GNSS_DATA, 1, 1, cat({Bytes{0}, gga})),
                            bridge_message(ORVEX_BRIDGE_TYPE_GNSS_DATA, 1, 1, Bytes{0, 'x'}),
                            bridge_message(ORVEX_BRIDGE_TYPE_GNSS_DATA, 1, 3, Bytes{1, '$', 'G'})})));
  // Three stray bytes ending in a zero come first. A reply then takes sequence 4 in the same
  // session before the data message with 5, so the reader has to tell the types apart.
  put("sensor_board_gnss_line", "noise_and_reply",
      with_selector(40, cat({Bytes{0x11, 0x22, 0},
                             bridge_message(ORVEX_BRIDGE_TYPE_REPLY, 1, 4, Bytes(12, 5)),
                             bridge_message(ORVEX_BRIDGE_TYPE_GNSS_DATA, 1, 5, Bytes{2, 'a', 'b'})})));
}

// Seeds for the raw receiver stream: plain sentences, and sentences with binary frames among them.
// The selector varies from seed to seed.
void gnss() {
  orvex::sim::GnssSource rx;
  put("gnss_raw_server", "gga_gsa", with_selector(20, bytes(rx.gga(3600000) + rx.gsa())));
  put("gnss_raw_server", "rmc_gsv", with_selector(7, bytes(rx.rmc(3600000, 17, 12, 26) + rx.gsv())));
  put("gnss_raw_server", "adrnav", with_selector(13, bytes(rx.adrnav(3600000))));
  Bytes rtcm = orvex::sim::GnssSource::rtcm3(Bytes{0x3E, 0xD0, 0x00, 0x03, 0x04});
  // The binary frame stands directly between two sentences with no separator, so its end has to be
  // found from its own length for the second sentence to be read.
  put("gnss_raw_server", "rtcm3_between_sentences",
      with_selector(0, cat({bytes(rx.gga(3601000)), rtcm, bytes(rx.gsa())})));
  // Forty binary bytes precede the sentence, so the parser must get past them and still recognise
  // the text that follows.
  put("gnss_raw_server", "binary_frame",
      with_selector(3, cat({Bytes{0xAA, 0x44, 0xB5, 0, 0, 0, 4, 0}, Bytes(32, 0x11), bytes(rx.gga(1000))})));
}

// Sentence model records: an observation is [flags, length lo, length hi,
// text, time byte]; a window close is [odd flags, revision, end-time step].
void gnss_plot() {
  // The receiver simulator supplies most sentences here. Those that need exact fields are written
  // out and passed through its nmea and unicore helpers.
  orvex::sim::GnssSource rx;
  // Builds one observation record. Its flags have to be even, since an odd first byte marks a
  // window close in this format; the calls below use 0, 4 and 8.
  auto observation = [](uint8_t flags, std::string text, uint8_t back) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The length is split into low and high byte after the line end has been stripped, so it
    // counts the text alone. A text of 300 bytes would give 44, 1.
    return cat({Bytes{flags, static_cast<uint8_t>(text.size()), static_cast<uint8_t>(text.size() >> 8)}, bytes(text),
                Bytes{back}});
  };
  // An odd first byte, so a window close: revision 0 and an end-time step of 10.
  const Bytes close = {1, 0, 10};
  // The part after the semicolon has 15 fields, numbered 0 to 14. The loop below adds fields 15 to
  // 28, which makes 29, and their content is mere filler.
  std::string log = "ADRNAVA,COM1,GPS,FINE,2300,345600000,0,0,0,1;SOL_COMPUTED,NARROW_INT,52.5,13.25,35.0,40.0,WGS84,"
                    "0.01,0.02,0.03,a,b,c,d,12";
  for (int i = 15; i < 29; ++i) log += ",x";
  put("gnss_plot", "epoch",
      cat({observation(0, rx.gga(3600000), 20), observation(4, rx.gsa(), 20), observation(0, rx.gsv(), 20),
           observation(4, orvex::sim::GnssSource::unicore(log), 20), close}));
  // The first two sentences report the same satellite, 04, with different strengths, 38 and 44,
  // and different signal numbers, 1 and 8. The third comes from another constellation and has no
  // signal number. The last close carries revision 1 where the first had 0, which is the restart.
  put("gnss_plot", "two_cycles_and_restart",
      cat({observation(4, orvex::sim::GnssSource::nmea("GPGSV,1,1,01,04,45,120,38,1"), 30),
           observation(4, orvex::sim::GnssSource::nmea("GPGSV,1,1,01,04,45,120,44,8"), 30),
           observation(0, orvex::sim::GnssSource::nmea("GLGSV,1,1,01,70,20,100,30"), 30), close,
           observation(8, rx.gga(3601000), 10), Bytes{3, 1, 120}}));
}

// Seeds for the configuration file and for the product setting, which go to the same target.
void device_configs() {
  device_config cfg{};
  persistent_config_defaults(&cfg, 20, 200, 80);
  // Set after the defaults are filled in, since that call prepares the whole structure first.
  cfg.generation = 3;
  char buf[1024];
  const int n = persistent_config_format(&cfg, buf, sizeof buf);
  put("device_config", "version8", Bytes(buf, buf + n));
  // Has just two of the settings, so the reader must cope with all the others being absent.
  put("device_config", "partial", bytes("version=8\ncamera_fps=10\n"));
  put("device_config", "product_auto", bytes("auto\n"));
  // Ends without a line feed, unlike the seed above, so both ways of ending the product text are
  // covered.
  put("device_config", "product_r7i", bytes("R7I"));
}

// Builds a window of two sentences with the agent's own builder, so the seed follows the layout
// the agent really sends. Both sdk and sdk_control_replies use it.
Bytes obs_window() {
  struct Entry {
    uint64_t monotonic_ms;
    uint16_t length;
    // The lengths are counted by hand and must match the texts: "$GPGGA,1*00" has 11 characters
    // and "#ADRNAVA,2*00000000" has 19.
    char text[64];
  } e[2] = {{100, 11, "$GPGGA,1*00"}, {101, 19, "#ADRNAVA,2*00000000"}};
  Bytes body(GNSS_WINDOW_MAX);
  // The body starts at the largest size so the builder has room. Its return value, worked out
  // before resize runs, then cuts the vector to the bytes used.
  body.resize(gnss_build_observation_window(e, 2, 7, 0, 0, 1000, body.data()));
  return body;
}

// The first byte is an index into the target's table of decoders, so inserting an entry there
// shifts what these seeds reach and means changing the numbers here.
void sdk() {
  // Selector order of the target's table.
  put("sdk_decoders", "gnss_observations", cat({Bytes{2, 187}, obs_window()}));
  Bytes raw(48, 0);
  orvex::le::store16(raw.data(), 1);
  orvex::le::store16(raw.data() + 2, 48);
  put("sdk_decoders", "gnss_raw", cat({Bytes{3, 187}, raw}));
  put("sdk_decoders", "heartbeat", cat({Bytes{5, 130}, Bytes(8, 1)}));
  // A 16-bit version 1 and 134 zeros make a record of 136 bytes. The rover record below is built
  // the same way and comes to 24.
  put("sdk_decoders", "lidar_status", cat({Bytes{16, 0}, Bytes{1, 0}, Bytes(134, 0)}));
  put("sdk_decoders", "rover_status", cat({Bytes{18, 0}, Bytes{1, 0}, Bytes(22, 0)}));
  put("sdk_decoders", "upgrade_status", cat({Bytes{19, 0}, Bytes(76, 0)}));
  // The version 2 answer has a manual_rows field that the version 1 answer below lacks, so both
  // forms of the line are read.
  put("sdk_decoders", "caps_v2", cat({Bytes{22, 0}, bytes("OK version=2 profile002_mask=15 ready=1 shared=0 manual_rows=1\n")}));
  put("sdk_decoders", "caps_v1", cat({Bytes{22, 0}, bytes("OK version=1 profile002_mask=0 ready=0 shared=0\n")}));
}

// Records of the event-intake target: kind, 16-bit length, payload.
Bytes event(uint8_t kind, const Bytes &payload) {
  // The length field has 16 bits, so a payload has to stay below 65536 bytes for the record to
  // describe itself correctly.
  Bytes r = {kind, static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
  return cat({r, payload});
}

// Builds a camera chunk event: a 36-byte head with camera, frame number, total size, offset and
// length, then the data. The length comes from the data, while total and offset are the caller's,
// which lets a seed describe a frame with holes.
Bytes chunk(uint8_t camera, uint32_t frame_id, uint32_t total, uint32_t offset, const Bytes &data) {
  Bytes p(36, 0);
  p[0] = camera;
  p[1] = 1;
  orvex::le::store32(p.data() + 4, 2);
  orvex::le::store32(p.data() + 8, 2);
  orvex::le::store32(p.data() + 12, frame_id);
  orvex::le::store32(p.data() + 16, total);
  orvex::le::store32(p.data() + 20, offset);
  orvex::le::store32(p.data() + 24, static_cast<uint32_t>(data.size()));
  orvex::le::store64(p.data() + 28, 1000);
  return event(0, cat({p, data}));
}

// Seeds for putting camera frames together from chunks: one complete set of four cameras, and one
// frame that never gets complete.
void frame_assembler() {
  Bytes meta(84, 0);
  meta[0] = 1;
  meta[1] = 4;
  // The same number as the frame id of the chunks below. The two have to agree for the metadata to
  // belong to the images.
  orvex::le::store32(meta.data() + 4, 5);
  orvex::le::store64(meta.data() + 24, 123456789);
  Bytes set;
  // Each camera sends a six-byte frame as two chunks, at offsets 0 and 3. The metadata event is
  // added after the loop, so it arrives when all four images are there.
  for (uint8_t cam = 0; cam < 4; ++cam) {
    set = cat({set, chunk(cam, 5, 6, 0, Bytes{1, 2, 3}), chunk(cam, 5, 6, 3, Bytes{4, 5, 6})});
  }
  set = cat({set, event(1, meta)});
  put("sdk_frame_assembler", "whole_set", set);
  // The frame is four bytes long, with bytes 0 and 1 in the first chunk and byte 3 in the last.
  // Byte 2 never comes, and an empty event of kind 3 stands where it is lost.
  put("sdk_frame_assembler", "imu_and_gap",
      cat({event(2, Bytes(44, 3)), chunk(1, 9, 4, 0, Bytes{1, 2}), event(3, {}), chunk(1, 9, 4, 3, Bytes{9})}));
}

// The raw counterpart of obs_window. Its first entry has a flag set and no bytes, and its second
// has four bytes from another source, so an empty entry is part of the window.
Bytes raw_window() {
  struct Entry {
    uint64_t monotonic_ms, context;
    uint32_t flags;
    uint8_t source;
    uint16_t length;
    uint8_t bytes[8];
  } e[2] = {{100, 0, 1, 0, 0, {}}, {101, 0, 0, 2, 4, {'$', 'G', 'P', 'G'}}};
  Bytes body(GNSS_WINDOW_MAX);
  body.resize(gnss_build_raw_window(e, 2, 7, 0, 0, 1000, body.data()));
  return body;
}

// Puts a 12-byte head in front of the body. The magic has to be eight characters, because the
// body's length is written over bytes 8 to 11 after resize has padded the text with zeros.
Bytes window_reply(const char *magic, const Bytes &body) {
  Bytes head = bytes(magic);
  head.resize(12);
  orvex::le::store32(head.data() + 8, static_cast<uint32_t>(body.size()));
  return cat({head, body});
}

// Selectors 0 and 1 are window replies with a head, 2 is a text line and 3 a fixed block of 160
// bytes.
void sdk_control_replies() {
  put("sdk_control_replies", "observations", with_selector(0, window_reply("GNSSOBS1", obs_window())));
  put("sdk_control_replies", "raw", with_selector(1, window_reply("GNSSRAW1", raw_window())));
  put("sdk_control_replies", "caps", with_selector(2, bytes("OK version=1 profile002_mask=15 ready=1 shared=1\n")));
  put("sdk_control_replies", "maintenance", with_selector(3, Bytes(160, 0)));
}

// These write the selector as the first element of the bytes and don't use with_selector: 0 for
// exposure, 1 for limits and 2 for the rover.
void reply_round_trip() {
  Bytes exp = {0, 15, 35, 0};
  // Four 32-bit values of 200, then in the next loop four of 1024, since 0, 4, 0, 0 is 1024 with
  // the low byte first. With the four leading bytes that is 36 in all.
  for (int i = 0; i < 4; ++i) exp = cat({exp, Bytes{200, 0, 0, 0}});
  for (int i = 0; i < 4; ++i) exp = cat({exp, Bytes{0, 4, 0, 0}});
  put("reply_round_trip", "exposure", exp);
  // After the selector come five 32-bit values, low byte first: 188, 995032, 995032, 1024 and
  // 57600.
  put("reply_round_trip", "limits", Bytes{1, 188, 0, 0, 0, 0xD8, 0x2E, 0x0F, 0, 0xD8, 0x2E, 0x0F, 0, 0, 4, 0, 0, 0, 0xE1, 0, 0});
  put("reply_round_trip", "rover", Bytes{2, 1, 0, 1, 0, 0, 8, 5, 0, 0, 0, 0, 0, 0, 0});
}

// A reply of the client-replies script: type, 16-bit length, payload.
Bytes scripted(uint8_t type, const uint8_t *p, size_t n) {
  // The same shape as an event record, but it takes the fixed arrays that the reply layout
  // functions fill.
  return cat({Bytes{type, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)}, Bytes(p, p + n)});
}

// Lays out each reply with the agent's own functions, then joins them into the list that the
// client under test receives as its answers.
void sdk_client_replies() {
  // Value-initialised, so the fields not set below are zero and the seed comes out the same on
  // every run.
  reply_hello_fields hf{};
  hf.pid = 42;
  hf.agent_start_us = 1000;
  hf.firmware_known = true;
  hf.firmware_version = 0x05020000;
  uint8_t hello[HELLO_RESPONSE_SIZE];
  reply_layout_hello(hello, hf);
  // Filled by position, so adding or moving a member of this structure changes the meaning of
  // these numbers without a compile error as long as the types still fit.
  reply_config_fields cf{20, 200, 3, 1, 80, 115200};
  uint8_t config[REPLY_CONFIG_SIZE];
  reply_layout_device_config(config, cf);
  uint8_t time[TIME_RESPONSE_SIZE];
  reply_layout_time(time, 1700000000000ull);
  uint8_t pong[PONG_SIZE];
  reply_layout_pong(pong, 1, 1700000000000ull);
  uint8_t limits[EXPOSURE_LIMITS_RESPONSE_SIZE];
  const uint32_t l[5] = {188, 995000, 95000, 1024, 57600};
  reply_layout_camera_exposure_limits(limits, l);
  uint8_t imu[IMU_STATUS_SIZE];
  reply_layout_imu_status(imu, 1, 1, 800);
  uint8_t error[REPLY_ERROR_SIZE];
  reply_layout_error(error, 19, "refused");
  const Bytes open_only = scripted(129, hello, sizeof hello);
  put("sdk_client_replies", "hello_only", open_only);
  // The order is part of the seed, since the replies are handed out one after another: a hello
  // opens the connection, then come configuration, a second hello, time and pong, four errors in a
  // row, the limits and two IMU states. Moving one changes which request it answers.
  put("sdk_client_replies", "commands",
      cat({open_only, scripted(178, config, sizeof config), scripted(129, hello, sizeof hello),
           scripted(130, time, sizeof time), scripted(131, pong, sizeof pong), scripted(255, error, sizeof error),
           scripted(255, error, sizeof error), scripted(255, error, sizeof error),
           scripted(255, error, sizeof error), scripted(180, limits, sizeof limits), scripted(138, imu, sizeof imu),
           scripted(138, imu, sizeof imu)}));
}

// A record of `size` bytes that starts with version 1 and its own size.
Bytes versioned_record(size_t size) {
  // The size is stored in 16 bits and the first four bytes are always written, so it has to lie
  // between 4 and 65535. The rest is zero, which also ends any text copied in later.
  Bytes b(size, 0);
  orvex::le::store16(b.data(), 1);
  orvex::le::store16(b.data() + 2, static_cast<uint16_t>(size));
  return b;
}

// The worker programs' reply records, written out by hand: selector, then the
// payload (or, for selector 5, a correction-service request as JSON text).
void timesync_replies() {
  // Bytes 32 to 47 stay zero.
  Bytes reception = versioned_record(56);
  orvex::le::store32(reception.data() + 4, 0x3F);             // flags
  orvex::le::store32(reception.data() + 8, 150);              // raw age (ms)
  orvex::le::store32(reception.data() + 12, 900);             // NMEA age (ms)
  orvex::le::store64(reception.data() + 16, 1000);            // last raw (ms)
  orvex::le::store64(reception.data() + 24, 2000);            // last NMEA (ms)
  orvex::le::store64(reception.data() + 48, 7);
  put("timesync_replies", "reception", with_selector(0, reception));

  // Saved, applied and control configuration generation are all 4, so the record describes
  // settings that are fully in effect. The control generation, 9, counts separately.
  Bytes rtk = versioned_record(100);
  orvex::le::store32(rtk.data() + 4, 0x1F);                   // module flags
  orvex::le::store32(rtk.data() + 20, 4);                     // saved generation
  orvex::le::store32(rtk.data() + 24, 4);                     // applied generation
  orvex::le::store32(rtk.data() + 28, 9);                     // control generation
  rtk[32] = 2;                                                // control state
  orvex::le::store32(rtk.data() + 72, 4);                     // control config generation
  put("timesync_replies", "rtk_status", with_selector(1, rtk));

  // The texts are copied without a terminator. The mount point at 24 has 64 bytes before the user
  // name at 88, which has 64 more up to the end at 152, and the zero fill ends both.
  Bytes cors = versioned_record(152);
  orvex::le::store32(cors.data() + 4, 0x1F);                  // module flags
  orvex::le::store32(cors.data() + 8, 4);                     // saved generation
  orvex::le::store32(cors.data() + 12, 4);                    // applied generation
  orvex::le::store16(cors.data() + 16, 2101);                 // port
  cors[18] = 1;                                               // enabled
  cors[19] = 1;                                               // credentials present
  const uint8_t ip[4] = {192, 168, 0, 7};
  std::memcpy(cors.data() + 20, ip, sizeof ip);
  std::memcpy(cors.data() + 24, "MOUNT_1", 7);
  std::memcpy(cors.data() + 88, "rover", 5);
  put("timesync_replies", "cors_status", with_selector(2, cors));

  // Each version takes three 16-bit numbers. For the bootloader just the first is written, at 20,
  // and the zeros at 22 and 24 complete it.
  Bytes versions = versioned_record(28);
  orvex::le::store32(versions.data() + 4, 7);                 // flags
  orvex::le::store32(versions.data() + 8, 10);                // age (ms)
  orvex::le::store16(versions.data() + 12, 1);                // application 1.2.3
  orvex::le::store16(versions.data() + 14, 2);
  orvex::le::store16(versions.data() + 16, 3);
  orvex::le::store16(versions.data() + 18, 1);                // diagnostic
  orvex::le::store16(versions.data() + 20, 4);                // bootloader 4.0.0
  put("timesync_replies", "versions", with_selector(3, versions));

  Bytes port = versioned_record(20);
  orvex::le::store32(port.data() + 4, 2);                     // mode
  orvex::le::store32(port.data() + 8, 7);                     // flags
  orvex::le::store32(port.data() + 12, 3);                    // generation
  // The conversion keeps the bit pattern, so -11 is stored as F5 FF FF FF and a reader that takes
  // the field as signed gets -11 back.
  orvex::le::store32(port.data() + 16, static_cast<uint32_t>(-11));  // error
  put("timesync_replies", "port_status", with_selector(4, port));

  put("timesync_replies", "cors_save",
      with_selector(5, bytes("{\"action\":\"save\",\"ip\":\"192.168.0.7\",\"port\":2101,\"mountpoint\":\"M\","
                             "\"username\":\"u\",\"password\":\"p\"}")));
  // Names saved generation 4, the same number that the status records above report as saved.
  put("timesync_replies", "cors_start",
      with_selector(5, bytes("{\"action\":\"start\",\"allow_gga\":true,\"saved_generation\":4}")));
}

// Each seed has one extra byte in front of the command text, and the target takes it off before
// the rest is handled.
void control_socket() {
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, the C and A of CAMERA would become part of the escape.
  put("control_socket", "caps", bytes("\x01" "CAMERA EXPOSURE CAPS\n"));
  put("control_socket", "caps_manual", bytes("\x43" "CAMERA EXPOSURE CAPS\n"));
  put("control_socket", "observations", bytes("\x80" "GNSS OBSERVATIONS 1 7\n"));
  put("control_socket", "raw", bytes("\x80" "GNSS RAW 0 0\n"));
  put("control_socket", "gnss_status", bytes("\x80" "GNSS STATUS\n"));
  put("control_socket", "pps", bytes("\x80" "RK PPS STATUS\n"));
  put("control_socket", "navigation", bytes("\x80" "GNSS NAVIGATION STATUS\n"));
  // The 24 in the command announces the size of the binary body after the line feed, so it has to
  // equal the number of zeros added.
  put("control_socket", "maintenance", cat({bytes("\x80" "SENSOR UPDATE 24\n"), Bytes(24, 0)}));
}

// libzip keeps a pointer to the data and doesn't copy it, and the 0 says that it must not free it
// either. The caller's vector therefore has to live unchanged until zip_close has written the
// archive.
void zip_add(zip_t *z, const char *name, const Bytes &b) {
  zip_source_t *src = zip_source_buffer(z, b.data(), b.size(), 0);
  const zip_int64_t i = zip_file_add(z, name, src, ZIP_FL_OVERWRITE);
  // Stored without compression, so the archive's bytes don't depend on which compression library,
  // or which release of it, is installed.
  zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  // 2026-01-01 12:00:00 as DOS time and date, set as such: a time_t would go
  // through the local time zone and the bytes would follow the machine's.
  zip_file_set_dostime(z, static_cast<zip_uint64_t>(i), 12u << 11, ((2026u - 1980u) << 9) | (1u << 5) | 1u, 0);
}

// Builds a small but consistent update archive. The two files come first, because the manifest
// contains their hashes and would no longer match if they changed afterwards.
void update_package() {
  Bytes agent = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
  // The NUL is appended to a std::string, which keeps it, so the marker inside the binary has a
  // proper end.
  const Bytes marker = bytes(std::string("ORVEX_AGENT_VERSION=1.3.0") + '\0');
  agent.insert(agent.end(), marker.begin(), marker.end());
  Bytes boot(256);
  // A repeating pattern cut to one byte: index 19 gives 247, and index 20 gives 260, which becomes
  // 4.
  for (size_t i = 0; i < boot.size(); ++i) boot[i] = static_cast<uint8_t>(i * 13);
  const std::string manifest = "# Orvex system update\nformat=orvex-system-update\nformat_version=1\n"
                               "package_version=2026.12.1\nagent_file=orvex-agent\nagent_version=1.3.0\n"
                               "agent_sha256=" + orvex::detail::sha256Hex(agent) +
                               "\nsensor_board_file=BOOT.BIN\nsensor_board_version=1.4.2\nsensor_board_sha256=" +
                               orvex::detail::sha256Hex(boot) + "\n";
  // Kept in a variable of its own because the archive refers to these bytes until it is closed; a
  // temporary would be gone by then.
  const Bytes manifest_bytes = bytes(manifest);
  const std::string path = "/tmp/orvex-fuzz-seed-package.zip";
  std::remove(path.c_str());
  int err = 0;
  zip_t *z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  zip_add(z, "manifest.ini", manifest_bytes);
  zip_add(z, "orvex-agent", agent);
  zip_add(z, "BOOT.BIN", boot);
  // libzip writes the file at this point, so it can't be read back any earlier.
  zip_close(z);
  FILE *f = std::fopen(path.c_str(), "rb");
  Bytes pkg;
  // c is an int so that the end of the file can be told from a byte of value 0xFF.
  for (int c; (c = std::fgetc(f)) != EOF;) pkg.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  std::remove(path.c_str());
  // The same archive goes in twice, under selectors 0 and 1, and the manifest text alone under 2,
  // so the text parser can be reached without a valid archive around it.
  put("update_package", "format1", with_selector(0, pkg));
  put("update_package", "archive", with_selector(1, pkg));
  put("update_package", "manifest", with_selector(2, manifest_bytes));
}

// Seeds for what the two makes of lidar send back: calibration tables, HTTP replies, point packets
// and control frames.
void lidar_peers() {
  const std::string csv = orvex::sim::xt32_default_calibration();
  put("xt32_calibration", "laser_id", bytes(csv));
  // The split keeps the C of Channel out of the hex escape before it. The rows have CR LF endings,
  // and the first has spaces around a number.
  put("xt32_calibration", "bom_crlf", bytes("\xEF\xBB\xBF" "Channel,Elevation,Azimuth\r\n1, 15.0 ,-0.375\r\n2,14,0.5\r\n"));
  const std::string body = R"({"Head":{"ErrorCode":"0","Message":"Success"},"Body":{"LaserNum":32,"ProdName":"PandarXT"}})";
  put("xt32_http_reply", "device_info",
      bytes("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body));
  // No Content-Length, so the body runs to the end of the input. The error code is a number here,
  // while the seed above has it as text.
  put("xt32_http_reply", "no_length", bytes("HTTP/1.1 200 OK\r\n\r\n{\"Head\":{\"ErrorCode\":0},\"Body\":{\"ClockSource\":1}}"));
  orvex::sim::Xt32PacketSpec spec;
  spec.sequence = 7;
  // A whole number of seconds plus 123456 microseconds, in nanoseconds. The fraction is not zero,
  // so a decoder that drops it gives a different time.
  spec.time_ns = 1797507045ull * 1'000'000'000ull + 123456000ull;
  put("xt32_packet", "single_sequence", orvex::sim::xt32_packet(spec));
  // The same specification with three fields changed, so sequence number and time stay as set and
  // the two packets differ in their form.
  spec.with_sequence = false;
  spec.return_mode = 0x3B;
  spec.date_form = false;
  put("xt32_packet", "dual_seconds", orvex::sim::xt32_packet(spec));
  orvex::livox_control::Frame f;
  f.sequence = 1;
  f.command = orvex::livox_control::kCommandQuery;
  f.command_type = 1;
  f.sender_type = 1;
  f.data = {0, 1, 0, 0x06, 0x80, 1, 0, 1};
  put("livox_control_frame", "work_state_ack", orvex::livox_control::encode(f));
  // Reuses the frame, so sequence number and the two type fields carry over. Just the command and
  // the data are new.
  f.command = orvex::livox_control::kCommandDiscovery;
  f.data.assign(24, 0);
  f.data[1] = 35;
  put("livox_control_frame", "discovery_ack", orvex::livox_control::encode(f));
}

// Maintenance requests (u16 length, then the request) and result files.
void maintenance_requests() {
  // Every request starts with the same 24 bytes: version 1, operation, total size at 4, task at 8
  // and a value at 16. total is the size of the whole request and has to be at least 24, since the
  // fields are written without a check.
  auto header = [](uint8_t op, uint64_t task, uint32_t value, size_t total) {
    Bytes b(total, 0);
    orvex::le::store16(b.data(), 1);
    b[2] = op;
    orvex::le::store32(b.data() + 4, static_cast<uint32_t>(total));
    orvex::le::store64(b.data() + 8, task);
    orvex::le::store32(b.data() + 16, value);
    return b;
  };
  // Puts the 16-bit length in front that separates the requests in one input.
  auto framed = [](const Bytes &request) {
    Bytes out(2);
    orvex::le::store16(out.data(), static_cast<uint16_t>(request.size()));
    out.insert(out.end(), request.begin(), request.end());
    return out;
  };
  const Bytes image = bytes("BOOT.BIN image bytes for the maintenance fuzz seed");
  // The 88 bytes are the 24 of the header, the 32 of the digest at 24 and 32 for the version text
  // at 56. The value announces the size of the image, 50 bytes, which the next request delivers.
  Bytes begin = header(1, 77, static_cast<uint32_t>(image.size()), 88);
  const auto digest = orvex::detail::sha256(image);
  std::memcpy(begin.data() + 24, digest.data(), 32);
  std::memcpy(begin.data() + 56, "1.2.4", 5);
  // Carries the whole image in one piece, so the request is 24 plus 50, or 74 bytes. The digest
  // above was taken over these same bytes.
  Bytes chunk = header(2, 77, 0, 24 + image.size());
  std::memcpy(chunk.data() + 24, image.data(), image.size());
  put("maintenance_requests", "status", framed(header(0, 0, 0, 24)));
  // A complete run for task 77: begin, data, operation 3, then a status query. The order matters,
  // since the later steps refer to the task that the first one opens.
  put("maintenance_requests", "task",
      cat({framed(begin), framed(chunk), framed(header(3, 77, 0, 24)), framed(header(0, 77, 0, 24))}));
  put("maintenance_requests", "cancel", cat({framed(begin), framed(header(4, 77, 0, 24))}));
  put("maintenance_requests", "result_env", bytes("STATUS=success\nVERSION=2.1.0\n"));
  // Sixty-four letters a, the length of a SHA-256 digest in hex, all of them valid hex digits.
  put("maintenance_requests", "full_result_env",
      bytes("STATE=2\nSHA256=" + std::string(64, 'a') + "\n"));
}

// IQ documents: an automatic and a manual black-level table, and one refused.
void iq_black_level() {
  // Thirteen sensitivities. The automatic table needs one entry for each, which is why the loop
  // below runs 13 times.
  const std::string iso = "[50,100,200,400,800,1600,3200,6400,12800,25600,51200,102400,204800]";
  const std::string dyn =
      "{\"obcPreTnr\":{\"hw_blcC_obR_val\":208,\"hw_blcC_obGr_val\":200,"
      "\"hw_blcC_obGb_val\":204,\"hw_blcC_obB_val\":212}}";
  std::string dyns = "[";
  // The comma goes in front of every entry but the first, so the list has none at its end.
  for (int i = 0; i < 13; ++i) dyns += (i ? "," : "") + dyn;
  dyns += "]";
  // Wraps a black-level object in the surrounding document, so the three seeds differ in that
  // object alone.
  auto doc = [&](const std::string &blc) {
    std::string t = "{\"sensor_calib\":{\"iso_list\":" + iso +
                    "},\"main_scene\":[{\"name\":\"normal\",\"sub_scene\":[{\"name\":"
                    "\"day\",\"scene_isp39\":{\"blc\":" +
                    blc + "}}]}]}";
    return Bytes(t.begin(), t.end());
  };
  // Writes its switches as true and false, where the manual seed has 1 and 0, so both spellings
  // are read.
  put("iq_black_level", "auto",
      doc("{\"en\":true,\"bypass\":false,\"opMode\":\"RK_AIQ_OP_MODE_AUTO\",\"stAuto\":"
          "{\"dyn\":" + dyns + "}}"));
  put("iq_black_level", "manual",
      doc("{\"en\":1,\"bypass\":0,\"opMode\":\"RK_AIQ_OP_MODE_MANUAL\",\"stMan\":{\"dyn\":" +
          dyn + "}}"));
  put("iq_black_level", "bad-mode",
      doc("{\"en\":1,\"bypass\":0,\"opMode\":\"RK_AIQ_OP_MODE_X\"}"));
}

// OVG1 blocks of each coding, as the reference encoder writes them.
void raw12_rice() {
  namespace rice = orvex::rice;
  // Fills one block from a function of the index and encodes it. The output starts at the full
  // slot size and is then cut to what the encoder returned, so the seeds have different lengths.
  auto block = [](auto sample) {
    uint16_t s[rice::kBlockSamples];
    for (uint32_t i = 0; i < rice::kBlockSamples; ++i) s[i] = static_cast<uint16_t>(sample(i));
    Bytes out(rice::kSlotBytes);
    out.resize(rice::encode_block(s, out.data()));
    return out;
  };
  const Bytes constant = block([](uint32_t) { return 0x123; });
  // Even positions climb slowly while odd ones stay at 200: 100, 200, 101, 200, 102 and so on.
  const Bytes fixed = block([](uint32_t i) { return i % 2 ? 200 : 100 + i / 2; });
  // Zero everywhere except for 1000 at position 10, a single large step in an otherwise flat
  // block.
  const Bytes spike = block([](uint32_t i) { return i == 10 ? 1000 : 0; });
  // The product wraps at 32 bits, which is defined for unsigned numbers, and 12 bits are kept: the
  // first samples are 0, 1775 and 3004. It looks random but is the same on every machine.
  const Bytes noise = block([](uint32_t i) { return (i * i * 2654435761u >> 11) & 4095; });
  put("raw12_rice", "constant", constant);
  put("raw12_rice", "fixed", fixed);
  put("raw12_rice", "rice", spike);
  put("raw12_rice", "plain", noise);
  // The four blocks follow each other without separators or padding, so the decoder has to find
  // each start from the length of the block before.
  put("raw12_rice", "payload", cat({constant, fixed, spike, noise}));
}


// host_requests: a type byte, then the payload as a host writes it.
void host_requests() {
  // Both write at an offset without a check, so each record below has to be created at its full
  // size first.
  auto le16 = [](Bytes &b, size_t at, uint16_t v) { orvex::le::store16(b.data() + at, v); };
  auto le32 = [](Bytes &b, size_t at, uint32_t v) { orvex::le::store32(b.data() + at, v); };
  // Version 3 and size 44. The four values from offset 12 and the four from offset 28 are 4 bytes
  // each, and the last ends exactly at 44.
  Bytes exposure(44, 0);
  le16(exposure, 0, 3);
  le16(exposure, 2, 44);
  le32(exposure, 4, 0x23);
  exposure[9] = 40;
  le16(exposure, 10, 1);
  for (size_t i = 0; i < 4; i++) le32(exposure, 12 + 4 * i, 1000), le32(exposure, 28 + 4 * i, 2048);
  put("host_requests", "exposure_v3", with_selector(53, exposure));
  Bytes limits(28, 0);
  le16(limits, 0, 2);
  le16(limits, 2, 28);
  le32(limits, 4, 15);
  le32(limits, 8, 100);
  le32(limits, 12, 30000);
  le32(limits, 20, 1024);
  le32(limits, 24, 4096);
  put("host_requests", "limits", with_selector(55, limits));
  Bytes port(20, 0);
  le16(port, 0, 1);
  le16(port, 2, 20);
  le32(port, 4, 2);
  put("host_requests", "timesync_port", with_selector(57, port));
  Bytes start(12, 0);
  le16(start, 0, 1);
  le16(start, 2, 12);
  start[4] = 3;
  le32(start, 8, 3);
  put("host_requests", "lidar_start", with_selector(17, start));
  // Copied from the start request, so version and size stay right and only the command fields
  // change.
  Bytes power = start;
  power[4] = 1;
  power[5] = 1;
  le32(power, 8, 1000);
  put("host_requests", "lidar_power", with_selector(74, power));
  // Three text fields of 16 bytes at 8, 24 and 40 fill the record to its end at 56. The longest
  // text has 13 characters, so a zero remains behind each.
  Bytes network(56, 0);
  le16(network, 0, 1);
  le16(network, 2, 56);
  le32(network, 4, 1);
  std::memcpy(network.data() + 8, "192.168.1.5", 11);
  std::memcpy(network.data() + 24, "255.255.255.0", 13);
  std::memcpy(network.data() + 40, "192.168.1.3", 11);
  put("host_requests", "lidar_network", with_selector(21, network));
  // A 16-byte head and three text fields of 64 bytes at 16, 80 and 144 come to 208.
  Bytes cors(208, 0);
  le16(cors, 0, 1);
  le16(cors, 2, 208);
  le16(cors, 8, 2101);
  cors[10] = 1;
  // Stored low byte first, so the record holds 0A 01 02 03 in that order.
  le32(cors, 12, 0x0302010A);
  std::memcpy(cors.data() + 16, "MOUNT", 5);
  std::memcpy(cors.data() + 80, "user", 4);
  std::memcpy(cors.data() + 144, "pass", 4);
  put("host_requests", "cors_set", with_selector(66, cors));
  Bytes rtk(16, 0);
  le16(rtk, 0, 1);
  le16(rtk, 2, 16);
  rtk[4] = 1;
  rtk[5] = 1;
  le32(rtk, 8, 3);
  put("host_requests", "rtk_set", with_selector(67, rtk));
  // Unlike the records above, this payload has no version or size in front; it is just a run of
  // bytes to pass on.
  put("host_requests", "rtk_correction", with_selector(24, Bytes(40, 0xD3)));
}

// The ISP children's exchange: a request header, and the two replies of one
// frame set (the first byte splits the input between child 0 and child 1).
void raw_isp_exchange() {
  // Cameras 2 and 3 are the pair that the reply function below gives to child 1. The image size is
  // stride times height, 1310720 bytes.
  raw_isp_request req{};
  req.version = 1;
  req.frame_id = 0x2A;
  req.width = 1280;
  req.height = 1024;
  req.stride = 1280;
  req.camera_count = 2;
  req.image_bytes = 1280u * 1024u;
  req.camera[0] = 2;
  req.camera[1] = 3;
  Bytes request(RAW_ISP_REQUEST_BYTES);
  raw_isp_request_encode(req, request.data());
  put("raw_isp_exchange", "request", request);
  // Builds one child's reply: a header naming its two cameras, 0 and 1 or 2 and 3, and two images
  // of 10 bytes. The sizes in the header have to match the bytes added at the end.
  auto reply = [](uint32_t child, uint32_t status) {
    raw_isp_reply r{status, 0x2A, 2, {2 * child, 2 * child + 1}, {10, 10}, {1000, 2000}};
    Bytes h(RAW_ISP_REPLY_BYTES);
    raw_isp_reply_encode(r, h.data());
    return cat({h, Bytes(10, 0xD8), Bytes(10, 0xD9)});
  };
  // Two replies of 68 bytes each: 128 * 136 / 255 = 68 puts the split between them.
  put("raw_isp_exchange", "replies", cat({Bytes{128}, reply(0, 0), reply(1, 0)}));
  // Child 1 reports a failure but still sends its images, so the length is unchanged and the split
  // byte of 128 remains right.
  put("raw_isp_exchange", "failed", cat({Bytes{128}, reply(0, 0), reply(1, 1)}));
}


// Camera 0 of a native dataset: flags, its index text, NUL, its stream.
void web_verify() {
  // The zero byte ends the index text, so the text itself must not contain one; everything after
  // it is taken as the stream.
  const auto input = [](uint8_t flags, const std::string &index, const Bytes &stream) {
    Bytes b{flags};
    b.insert(b.end(), index.begin(), index.end());
    b.push_back(0);
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
  };
  Bytes item(64, 0);
  std::memcpy(item.data(), "OVG1", 4);
  put("web_dataset_verify", "raw_header",
      input(4, "{\"bytes\":64,\"dropped_before\":0,\"encoded_crc32\":0,\"frame_id\":1,\"offset\":0,"
               "\"raw_crc32\":0,\"timestamp_us\":0,\"timing_mode\":0}\n",
            item));
  // The index line has no frame number or checksums. It states that one frame was dropped before
  // this item and why.
  put("web_dataset_verify", "gap",
      input(0, "{\"bytes\":64,\"dropped_before\":1,\"drop_reason\":\"disk_queue_full\",\"offset\":0}\n", item));
  // The lines claim bytes 0 to 62 and 64 to 127 of a 200-byte stream, so byte 63 and the tail
  // belong to no item. There is also an empty line between them and no line feed at the end.
  put("web_dataset_verify", "jpeg_lines",
      input(3, "{\"bytes\":63,\"offset\":0}\n\n{\"bytes\":64,\"offset\":64}", Bytes(200, 0xFF)));
}

// Dataset manifests of both kinds, and Range headers after the 8-byte
// little-endian file size (also read as a request head).
void web_datasets() {
  // Mixes forms a reader may meet: a count with leading zeros, empty values, one CR LF ending and
  // a line that starts with a hash sign.
  put("web_dataset_manifest", "native",
      bytes("format=orvex-raw12-dataset-v1\ncomplete=1\nframes_complete=1\ncamera0_images=007\n"
            "camera1_images=3\ncamera2_images=3\ncamera3_images=3\nerror=\nwarning=\ntiming=x\r\n#c=1\n"));
  // The doubled backslash puts a backslash and an n into the file, not a line feed, so the message
  // remains on one line. The rate is written with an exponent.
  put("web_dataset_manifest", "web",
      bytes("format=orvex-dataset-v6\nweb.format=orvex-web-dataset-v1\nweb.complete=1\nweb.message=a\\nb\n"
            "web.frames=12\nweb.rate=2.5e1\nweb.gnss.fix=4\nweb.gnss_raw.bytes=10\n"));
  // A key far longer than any line a recorder writes.
  put("web_dataset_manifest", "long_key",
      bytes("web.format=orvex-web-dataset-v1\nweb." + std::string(30000, 'k') + "=1\n"));
  // Camera settings of a native device: a live and an idle row/gain change,
  // integer rows, and refusals (a rounded number, 3.0, a wrong order).
  {
    // Four camera objects that differ in id and in manual rows, 100 to 103. The three row and gain
    // seeds below share this list.
    std::string cameras = "[";
    for (int i = 0; i < 4; ++i) {
      // Piece by piece: an optimised build mistakes `"," + string` for an
      // overlapping copy (-Wrestrict).
      if (i) cameras += ",";
      cameras.append("{\"id\":").append(std::to_string(i));
      cameras.append(",\"min_rows\":3,\"max_rows\":4096,\"manual_rows\":").append(std::to_string(100 + i));
      cameras.append(",\"min_gain_sixteenths\":16,\"max_gain_sixteenths\":900,\"manual_gain_sixteenths\":32,"
                     "\"target_raw12\":1433,\"deadband_raw12\":100,\"automatic_exposure\":false,"
                     "\"automatic_gain\":true}");
    }
    cameras += "]";
    // The epoch is 2^64 - 1, the largest 64-bit value, sent as text because a JSON number read as
    // a double can't hold it.
    put("web_exposure_request", "row_gain",
        bytes("{\"action\":\"row_gain\",\"op\":\"row_gain\",\"capture_epoch\":\"18446744073709551615\","
              "\"config_revision\":\"3\",\"cameras\":" + cameras + "}"));
    put("web_exposure_request", "row_gain_idle",
        bytes("{\"action\":\"row_gain_idle\",\"op\":\"row_gain_idle\",\"connection\":\"" +
              std::string(32, 'a') + "\",\"idle_epoch\":\"9\",\"staged_revision\":\"1\",\"cameras\":" +
              cameras + "}"));
    // The same epoch without quotes. As a double it becomes 2^64, one too many, so the request has
    // to be refused rather than applied to another epoch.
    put("web_exposure_request", "rounded",
        bytes("{\"action\":\"row_gain\",\"op\":\"row_gain\",\"capture_epoch\":18446744073709551615,"
              "\"config_revision\":\"3\",\"cameras\":" + cameras + "}"));
    put("web_exposure_request", "rows", bytes("{\"action\":\"rows\",\"index\":2,\"rows\":300}"));
    put("web_exposure_request", "whole_float", bytes("{\"action\":\"rows\",\"index\":2,\"rows\":3.0}"));
  }
  // The file size of 10 in eight bytes, low byte first. It is the same for all four seeds below.
  const Bytes ten = {10, 0, 0, 0, 0, 0, 0, 0};
  put("web_range_header", "open_end", cat({ten, bytes("bytes=0-")}));
  // Starts inside the ten bytes and ends beyond them. HTTP lets such a range end at the last byte,
  // which makes it 3 to 9.
  put("web_range_header", "past_end", cat({ten, bytes("bytes=3-100")}));
  // Holds two Range headers, one in lower case and with its end before its start. The third Range
  // line stands after the empty line and so belongs to the body.
  put("web_range_header", "head",
      cat({ten, bytes("GET /api/datasets/capture-1/files/imu0.tum HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "range: bytes=5-3\r\nRange: bytes=0-\r\n\r\nRange: body")}));
  // The line before Range ends in a bare LF, so whether Range counts as a header of its own
  // depends on how strictly lines are split.
  put("web_range_header", "bare_lf",
      cat({ten, bytes("GET /i18n.js HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: b\nRange: bytes=0-0,0-0\r\n\r\n")}));

  // Whole requests to the server ("@HOST@" and "@SESSION@" are filled in
  // by the target).
  put("web_server_answer", "asset_ranges",
      bytes("GET /i18n.js HTTP/1.1\r\nHost: @HOST@\r\nX-A: b\nRange: bytes=0-0,1-1,2-2\r\n\r\n"));
  // Has no session cookie, so it asks for a range of an answer that is a refusal.
  put("web_server_answer", "refusal_range",
      bytes("GET /api/status HTTP/1.1\r\nHost: @HOST@\r\nX-A: b\nRange: bytes=0-1\r\n\r\n"));
  put("web_server_answer", "status", bytes("GET /api/status HTTP/1.1\r\nHost: @HOST@\r\nCookie: @SESSION@\r\n\r\n"));
  put("web_server_answer", "file_range",
      bytes("GET /api/datasets/capture-f/files/imu0.tum HTTP/1.1\r\nHost: @HOST@\r\nCookie: @SESSION@\r\n"
            "Range: bytes=10-20\r\n\r\n"));
  put("web_server_answer", "files", bytes("GET /api/datasets/capture-f/files HTTP/1.1\r\nHost: @HOST@\r\n"
                                          "Cookie: @SESSION@\r\n\r\n"));
  put("web_server_answer", "list", bytes("GET /api/datasets HTTP/1.1\r\nHost: @HOST@\r\nCookie: @SESSION@\r\n\r\n"));
  // The line feed is percent-encoded, so it can appear in the path only after decoding, when the
  // request line has already been split.
  put("web_server_answer", "encoded_lf", bytes("GET /api%0Astatus HTTP/1.1\r\nHost: @HOST@\r\nCookie: @SESSION@\r\n\r\n"));
  put("web_server_answer", "long_path",
      bytes("GET /api/datasets/" + std::string(8000, 'a') + "/files HTTP/1.1\r\nHost: @HOST@\r\nCookie: @SESSION@\r\n\r\n"));
  // The body has exactly 35 bytes; a change to it needs a new Content-Length.
  put("web_server_answer", "login",
      bytes("POST /api/login HTTP/1.1\r\nHost: @HOST@\r\nX-Orvex-Control: 1\r\nContent-Type: application/json\r\n"
            "Content-Length: 35\r\n\r\n{\"username\":\"admin\",\"password\":\"x\"}"));
  // Asks for an interim answer before the body, although the two bytes of body are already there.
  put("web_server_answer", "continue",
      bytes("POST /api/logout HTTP/1.1\r\nHost: @HOST@\r\nX-Orvex-Control: 1\r\nContent-Type: application/json\r\n"
            "Cookie: @SESSION@\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}"));
}

// web_camera_items: a profile JPEG item (selector 0) and the chunks of two
// items (selector 1), one of them cut short by a new first chunk.
void web_camera_items() {
  // The picture as it was before the extra header segment is inserted. Checksum and size below are
  // taken over these bytes and not over the stored form.
  const Bytes plain = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 8,    0x04, 0x00, 0x05, 0x00,
                       0x01, 0x01, 0x11, 0x00, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9};
  orvex::records::Ovj1Header h;
  h.source = 12;
  h.camera = 3;
  h.trigger_value = 1000;
  h.jpeg_crc = orvex::crc32(plain.data(), plain.size());
  h.jpeg_bytes = static_cast<uint32_t>(plain.size());
  Bytes header(orvex::records::Ovj1Header::kSize);
  orvex::records::encode(h, header.data());
  // After the selector come the first two bytes of the picture, then the inserted segment, then
  // the rest. The segment length 0x42 is 66 and in JPEG counts its own two bytes, which leaves 64
  // for the header.
  put("web_camera_items", "profile_jpeg",
      cat({Bytes{0, 0xFF, 0xD8, 0xFF, 0xEF, 0x00, 0x42}, header, Bytes(plain.begin() + 2, plain.end())}));
  // The length is the last argument but the fourth byte of the record. The 12-byte head is
  // followed by that many bytes, whose pattern starts at the camera number, so data from two
  // cameras differs.
  auto chunk = [](uint8_t camera, uint8_t kind, uint8_t flags, uint32_t offset, uint32_t total, uint8_t length) {
    Bytes c = {camera, kind, flags, length, 0, 0, 0, 0, 0, 0, 0, 0};
    orvex::le::store32(c.data() + 4, offset);
    orvex::le::store32(c.data() + 8, total);
    for (uint8_t i = 0; i < length; ++i) c.push_back(static_cast<uint8_t>(i * 3 + camera));
    return c;
  };
  // Camera 1 sends 300 bytes as 200 and 100. Camera 0 then starts a 50-byte item twice, so the
  // second start has to discard the 20 bytes already collected. First chunks carry flags 5, last
  // ones 6 and the one in between 4.
  put("web_camera_items", "chunks",
      cat({Bytes{1}, chunk(1, 4, 5, 0, 300, 200), chunk(1, 4, 6, 200, 300, 100), chunk(0, 2, 5, 0, 50, 20),
           chunk(0, 2, 5, 0, 50, 20), chunk(0, 2, 4, 20, 50, 30), chunk(0, 2, 6, 40, 50, 10)}));
}

}  // namespace

// camera_control_requests: a selector byte (type 79 + low two bits, bit 2
// the control descriptor matched, bits 3..7 the gates and the runtime's
// state), then the payload as a host writes it.
void camera_control_requests() {
  const Bytes read{1, 0, 8, 0, 0, 0, 0, 0};
  // A 24-byte head and four cameras of 20 bytes each make 104.
  Bytes set(104, 0);
  orvex::le::store16(set.data(), 1);
  orvex::le::store16(set.data() + 2, 104);
  orvex::le::store64(set.data() + 8, 3);
  orvex::le::store64(set.data() + 16, 7);
  for (unsigned c = 0; c < 4; ++c) {
    // Ten 16-bit values for one camera. The third rises with the camera, 80, 100, 120 and 140, and
    // the ninth is 2 for the last camera and 0 for the others.
    const uint16_t f[10] = {3, 4096, static_cast<uint16_t>(80 + 20 * c), 16, 900, 16, 1433, 100,
                            static_cast<uint16_t>(c == 3 ? 2 : 0), 0};
    // The last value written, for camera 3 at index 9, goes to 24 + 60 + 18 = 102 and so ends
    // exactly at 104.
    for (unsigned i = 0; i < 10; ++i) orvex::le::store16(set.data() + 24 + 20 * c + 2 * i, f[i]);
  }
  // The terms of the selector are its bit fields: the low two bits are added to 79 for the type
  // and the 4 says that the descriptor matched. 3 | 4 is thus type 82 with a match.
  put("camera_control_requests", "get", with_selector(0 | 4, read));
  put("camera_control_requests", "set", with_selector(1 | 4, set));
  put("camera_control_requests", "idle_get", with_selector(2, read));
  put("camera_control_requests", "idle_stage", with_selector(3 | 4, set));
  put("camera_control_requests", "stage_during_update", with_selector(3 | 4 | 8, set));
  // The current idle epoch (the host's session, the first after generation
  // 100) and the control session's first revision: reads and stages reach
  // the session itself.
  Bytes current = set;
  orvex::le::store64(current.data() + 8, 101);
  orvex::le::store64(current.data() + 16, 1);
  put("camera_control_requests", "idle_get_matched", with_selector(2 | 4, read));
  put("camera_control_requests", "idle_stage_current", with_selector(3 | 4, current));
  put("camera_control_requests", "idle_stage_while_video", with_selector(3 | 4 | 64, current));
}

// Inputs as large as the targets take, for the parsers that could recurse or
// meet long lines: nesting as deep as the bytes allow, one line as long as
// they allow.
void deep_and_long() {
  const std::string brackets(65536, '[');
  // The loop below adds five bytes at a time while they fit: 13107 levels, or 65535 bytes. Nothing
  // is ever closed, so a parser goes to full depth before it can notice.
  std::string objects;
  while (objects.size() + 5 <= 65536) objects += "{\"a\":";
  put("iq_black_level", "deep_arrays", bytes(brackets));
  put("iq_black_level", "deep_objects", bytes(objects));
  // Unlike the two seeds above, this nesting is closed properly, so depth alone is the reason to
  // refuse it.
  const std::string body = std::string(16000, '[') + std::string(16000, ']');
  put("xt32_http_reply", "deep_body",
      bytes("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  put("timesync_replies", "cors_deep", with_selector(5, bytes(std::string(34000, '[') + std::string(34000, ']'))));
  put("device_config", "long_line", bytes("version=8\ncamera_fps=" + std::string(4000, '1') + "\n"));
  put("xt32_calibration", "long_line", bytes("Channel,Elevation,Azimuth\n1," + std::string(69000, '5') + ",0\n"));
  // The split literal follows the other control seeds: one byte for the target, then the command.
  put("control_socket", "long_line", bytes("\x80" "GNSS OBSERVATIONS " + std::string(69000, '7') + "\n"));
  put("sensor_board_control", "long_line", with_selector(3, bytes("$HB," + std::string(8180, '9') + "\n")));
  // One sentence without an end across the bridge's largest messages.
  Bytes pieces;
  // Every part is 247 characters, the first because its seven-character start is followed by 240
  // digits. The sequence numbers run on without a gap, so the pieces join into one sentence that
  // never ends.
  for (uint32_t i = 0; pieces.size() + 300 < 16000; ++i) {
    const std::string part = i == 0 ? "$GPGGA," + std::string(240, '1') : std::string(247, '1');
    pieces = cat({pieces, bridge_message(ORVEX_BRIDGE_TYPE_GNSS_DATA, 1, 1 + i, cat({Bytes{0}, bytes(part)}))});
  }
  put("sensor_board_gnss_line", "long_sentence", with_selector(9, pieces));
  // The text has 60007 bytes, still within the 16-bit length, which is written as 67 EA. The four
  // bytes after it are the time byte 20 and a window close.
  const std::string text = "$GPGGA," + std::string(60000, '1');
  put("gnss_plot", "long_sentence",
      cat({Bytes{0, static_cast<uint8_t>(text.size()), static_cast<uint8_t>(text.size() >> 8)}, bytes(text),
           Bytes{20, 1, 0, 10}}));
}

// carrier_chunks records: [flags, camera, kind, source bits, stored bits,
// bayer, timing, flags16, source, offset, bytes, trigger value (8), trigger
// tag, exposure, gain, header CRC, chunk CRC]; the CRCs are made right by the
// target unless the flags say otherwise.
struct ChunkSpec {
  // The defaults describe an 8-bit frame from camera 0, so a seed sets just what differs from
  // that.
  uint8_t flags = 0, camera = 0, kind = 1, source_bits = 8, stored_bits = 8, bayer = 1, timing = 1;
  uint16_t chunk_flags = 0;
  uint32_t source = 1, offset = 0, bytes = 0;
  uint64_t trigger = 0;
  uint32_t tag = 0, exposure = 5000, gain = 1024;
};
// Writes seven single bytes and then 42 more. The fields end at offset 34, and the last eight
// bytes are the two checksums, left zero for the target to fill in.
Bytes chunk_record(const ChunkSpec &c) {
  Bytes r{c.flags, c.camera, c.kind, c.source_bits, c.stored_bits, c.bayer, c.timing};
  Bytes w(2 + 4 * 3 + 8 + 4 * 5, 0);
  orvex::le::store16(w.data(), c.chunk_flags);
  orvex::le::store32(w.data() + 2, c.source);
  orvex::le::store32(w.data() + 6, c.offset);
  orvex::le::store32(w.data() + 10, c.bytes);
  orvex::le::store64(w.data() + 14, c.trigger);
  orvex::le::store32(w.data() + 22, c.tag);
  orvex::le::store32(w.data() + 26, c.exposure);
  orvex::le::store32(w.data() + 30, c.gain);
  return cat({r, w});
}

void carrier() {
  // A RAW8 camera frame in one short carrier frame.
  ChunkSpec raw8;
  // One byte per pixel, 1310720 in all, at offset 0, so this one chunk is the whole image.
  raw8.bytes = 1280 * 1024;
  raw8.source = 5;
  put("carrier_chunks", "raw8_one_chunk", chunk_record(raw8));
  // A RAW12 frame (packed 12 bits, OVC4 with a trigger tag) in five full
  // carrier frames.
  Bytes raw12;
  // Packed 12-bit samples take 23592960 bytes. Pieces of 0x500000, or 5242880, make four full
  // chunks and a last one of 2621440.
  const uint32_t total = 5120u * 3072u * 12u / 8u;
  for (uint32_t offset = 0; offset < total; offset += 0x500000) {
    ChunkSpec c;
    c.flags = 1 | 2;
    c.camera = 2;
    c.kind = 2;
    c.source_bits = c.stored_bits = 12;
    c.bayer = 0;
    c.timing = 4;
    c.trigger = 123456789;
    c.tag = 77;
    c.source = 9;
    c.offset = offset;
    c.bytes = total - offset < 0x500000 ? total - offset : 0x500000;
    raw12 = cat({raw12, chunk_record(c)});
  }
  put("carrier_chunks", "raw12_v4_frame", raw12);
  // Two cameras' 8-bit RAW12-geometry frames interleaved, a chunk out of
  // order and a chunk whose CRC is wrong.
  Bytes mixed;
  for (uint32_t offset = 0; offset < 3 * 0x500000u; offset += 0x500000) {
    // The camera loop is the inner one, so the chunks alternate between the two cameras and each
    // has to be collected on its own. Three offsets of 0x500000 cover 15728640 bytes, one per
    // pixel of the 5120 by 3072 image.
    for (uint8_t cam = 0; cam < 2; ++cam) {
      ChunkSpec c;
      c.flags = 1;
      c.camera = cam;
      c.kind = 2;
      c.bayer = 0;
      c.timing = 0;
      c.source = 3 + cam;
      c.offset = offset;
      c.bytes = 0x500000;
      mixed = cat({mixed, chunk_record(c)});
    }
  }
  put("carrier_chunks", "interleaved_cameras", mixed);
  // This chunk begins at 0x500000 although no chunk at offset 0 came before it.
  ChunkSpec late = raw8;
  late.kind = 2;
  late.bayer = 0;
  late.timing = 0;
  late.flags = 1;
  late.offset = 0x500000;
  late.bytes = 0x500000;
  ChunkSpec bad = raw8;
  bad.flags = 8;
  put("carrier_chunks", "out_of_order_and_bad_crc", cat({chunk_record(late), chunk_record(bad)}));

  // VYMT trailers: valid, a bit flipped after the CRC, another geometry.
  orvex::records::VymtTrailer t;
  // Exposures are 5000 to 5300 and analog gains 1024 to 1216, different for each camera so that
  // swapped entries would show. Gains are in units of 1/1024, so 1024 means no gain.
  t.frame_counter = 41;
  t.trigger_time_ns = 987654321000ull;
  for (unsigned c = 0; c < 4; ++c) {
    t.exposure_us[c] = 5000 + 100 * c;
    t.analog_gain_x1024[c] = 1024 + 64 * c;
    t.digital_gain_x1024[c] = 1024;
  }
  Bytes trailer(orvex::records::VymtTrailer::kSize);
  orvex::records::encode(t, trailer.data());
  put("carrier_vymt", "valid", with_selector(0, trailer));
  // A copy, because the valid trailer has to stay as it is. The change comes after encoding, so
  // the checksum no longer fits the content.
  Bytes flipped = trailer;
  flipped[40] ^= 0x10;
  put("carrier_vymt", "bit_flipped", with_selector(0, flipped));
  // Encoded again after the change, so the checksum covers the new width and the trailer differs
  // in geometry without being damaged.
  t.carrier_width_bytes = 3841;
  orvex::records::encode(t, trailer.data());
  put("carrier_vymt", "other_geometry", with_selector(1, trailer));
}

// Fixed eight bytes, low byte first. The next function does the same with four, and the operation
// records below are put together from them.
Bytes u64_bytes(uint64_t v) {
  Bytes b(8);
  orvex::le::store64(b.data(), v);
  return b;
}
Bytes u32_bytes(uint32_t v) {
  Bytes b(4);
  orvex::le::store32(b.data(), v);
  return b;
}

// lidar_time: [resolver and TAI byte], then operations: 0 observation [step,
// how, device time]; 1 resolve [step, how, (bias), raw, (Livox: real-time
// byte and time)]; 2 reset [step]; 3 second mapping reading.
void lidar_time() {
  // Operation 0 with a step, a zero byte and the device time. All three seeds start with it, since
  // the packets after it need something to be measured against.
  const Bytes observe = cat({Bytes{0}, u32_bytes(1000000), Bytes{0}, u64_bytes(1'000'000'000'000ull)});
  // Livox, raw relation: an observation, then nine packets near the
  // prediction; then a reset and packets on.
  Bytes livox = {static_cast<uint8_t>(37 << 1)};
  // The first byte holds the resolver in bit 0 and the TAI offset above it, so 37 becomes 74 here
  // and 75 for the XT32 below.
  livox = cat({livox, observe});
  for (int i = 0; i < 9; ++i) {
    livox = cat({livox, Bytes{1}, u32_bytes(1000000), Bytes{0x40}, u64_bytes(2000u * i), Bytes{0},
                 u64_bytes(1'700'000'000'000'000'000ull)});
  }
  // After the reset one more packet arrives with a small raw time of 5, which has to be judged
  // without anything learned before.
  livox = cat({livox, Bytes{2}, u32_bytes(0), Bytes{1}, u32_bytes(1000), Bytes{0x40}, u64_bytes(5), Bytes{1},
               u64_bytes(0)});
  put("lidar_time", "livox_raw_lock", livox);
  // XT32, raw minus the TAI offset, the mapping started, aligned and locked;
  // then the clock generation changes.
  Bytes xt32 = {static_cast<uint8_t>((37 << 1) | 1)};
  xt32 = cat({xt32, observe});
  for (int i = 0; i < 9; ++i) {
    // These records stop after the raw time. The real-time byte and time exist in the Livox form
    // only, so adding them here would shift every operation that follows.
    xt32 = cat({xt32, Bytes{1}, u32_bytes(1000000), Bytes{0x47}, u64_bytes(2000u * i + 1)});
  }
  // 0xC7 is 0x47 with the top bit set. Everything else keeps the form of the nine packets before,
  // so the new clock generation is what this one tests.
  xt32 = cat({xt32, Bytes{1}, u32_bytes(1000000), Bytes{0xC7}, u64_bytes(3)});
  put("lidar_time", "xt32_tai_lock", xt32);
  // Livox with an absolute time type and a bias, and a second reading of
  // another generation.
  Bytes absolute = {static_cast<uint8_t>(18 << 1)};
  absolute = cat({absolute, observe, Bytes{3}, u32_bytes(0), u64_bytes(1000), Bytes{1}, Bytes{7}});
  for (int i = 0; i < 3; ++i) {
    // The bias of 1000000 comes before the raw time, which moves by 7 per packet. Its presence
    // depends on the how byte, here 0x5F, so the two have to change together.
    absolute = cat({absolute, Bytes{1}, u32_bytes(1000000), Bytes{0x5F}, u64_bytes(1'000'000), u64_bytes(7u * i),
                    Bytes{0}, u64_bytes(1'700'000'000'000'000'000ull)});
  }
  put("lidar_time", "livox_absolute_bias", absolute);
}

// livox_intake: [model], then operations: 0 point packet [how, data type,
// time type, interval, count, timestamp, up to 64 data bytes]; 1 IMU packet
// [how, time type, interval, count, timestamp, data]; 2 read [step]; 3
// observation [device time, source]; 4 another device's packet.
Bytes livox_points(uint8_t how, uint8_t type, uint16_t interval, uint16_t count, uint64_t ts) {
  // Builds operation 0 in 80 bytes: eight of fields, eight of timestamp and 64 of patterned data.
  // Interval and count are stored low byte first, so an interval of 950 becomes B6 03.
  Bytes data(64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  return cat({Bytes{0, how, type, 0, static_cast<uint8_t>(interval), static_cast<uint8_t>(interval >> 8),
                    static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)},
              u64_bytes(ts), data});
}

void livox_intake() {
  const Bytes read = cat({Bytes{2}, u32_bytes(15000000)});
  // Packets that continue each other at 10 µs spacing: merged into one batch.
  Bytes merge = {0};
  // The first packet gives interval, count and timestamp in full. The five after it use how 1 with
  // zeros in those places, because they continue from the one before.
  merge = cat({merge, livox_points(0, 1, 95, 96, 1'000'000'000ull)});
  for (int i = 0; i < 5; ++i) merge = cat({merge, livox_points(1, 1, 0, 0, 0)});
  // The read takes out what has been collected. A second run with data type 2 follows and is read
  // separately, so the two kinds are not mixed in one batch.
  merge = cat({merge, read, livox_points(0, 2, 95, 96, 2'000'000'000ull), livox_points(1, 2, 0, 0, 0), read});
  put("livox_intake", "merged_packets", merge);
  // IMU packets, a short packet, another device, an unknown data type.
  Bytes imu_data(64);
  for (size_t i = 0; i < 64; i += 4) orvex::le::store32(imu_data.data() + i, 0x3F800000u);  // 1.0f
  Bytes mixed = {1};
  // Four samples at interval 10. The 64 data bytes hold sixteen floats of 1.0, so any group of
  // them gives ordinary numbers.
  mixed = cat({mixed, Bytes{1, 0, 0, 10, 0, 4, 0}, u64_bytes(3'000'000'000ull), imu_data});
  mixed = cat({mixed, livox_points(4, 1, 950, 96, 3'000'100'000ull)});
  // Built as a normal point packet, then turned into operation 4 by its first byte, so it differs
  // from an accepted packet just in the device it comes from.
  Bytes other = livox_points(0, 1, 95, 20, 5);
  other[0] = 4;
  mixed = cat({mixed, other, livox_points(0, 3, 95, 8, 7), read});
  put("livox_intake", "imu_short_and_foreign", mixed);
  // A Sensor Board time observation, then packets near it: the relation
  // locks on the eighth.
  Bytes lock = {0};
  lock = cat({lock, Bytes{3}, u64_bytes(4'000'000'000ull), Bytes{1}});
  // Ten packets 50000 apart, beginning at the observed time itself, so they go on for two more
  // after the relation has locked.
  for (int i = 0; i < 10; ++i) lock = cat({lock, livox_points(0, 1, 95, 96, 4'000'000'000ull + 50000ull * i)});
  lock = cat({lock, read});
  put("livox_intake", "time_lock", lock);
}

// Writes the whole corpus on each run. The seed functions share nothing but g_root and put, so
// their order has no effect on the files; a new one has to be added to this list to run.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  // Has to come before the first seed function, since put builds its paths from it.
  g_root = argv[1];
  frame_readers();
  sensor_board_lines();
  bridge();
  gnss();
  gnss_line();
  device_configs();
  gnss_plot();
  web_datasets();
  web_verify();
  sdk();
  control_socket();
  frame_assembler();
  sdk_client_replies();
  timesync_replies();
  reply_round_trip();
  sdk_control_replies();
  update_package();
  lidar_peers();
  maintenance_requests();
  iq_black_level();
  raw12_rice();
  host_requests();
  raw_isp_exchange();
  camera_control_requests();
  web_camera_items();
  deep_and_long();
  carrier();
  lidar_time();
  livox_intake();
  return 0;
}
