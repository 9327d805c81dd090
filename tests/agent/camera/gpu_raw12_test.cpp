// The GPU RAW12 encoder on a real OpenCL runtime: the simulated board's
// libMaliOpenCL.so.1 runs the kernel on pocl's CPU device. The payload must
// equal the reference encoder's byte for byte and decode back to the frame;
// every failure disables the encoder for good with its log line.
#include "camera/gpu_raw12.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camera/ovg1_item.h"
#include "camera/profile_thumbnail.h"
#include "camera/raw12_pack.h"
#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "orvex/common/raw12_rice.hpp"

#include "support/pocl_device.hpp"

namespace {

namespace rice = orvex::rice;
using testing::HasSubstr;
using testing::Not;

const std::string kLibrary = ORVEX_BUILD_DIR "/sim/opencl/libMaliOpenCL.so.1";

using orvex::test::pocl_unusable;

// This is a macro because ASSERT_NE and GTEST_SKIP return from the function they stand in, which
// must therefore return void. A missing loader is a failure of the test setup, while any other
// non-empty reason only skips the test.
#define REQUIRE_POCL()                                                                  \
  do {                                                                                  \
    const std::string why = pocl_unusable();                                            \
    ASSERT_NE(why, "no-loader") << "libOpenCL.so.1 missing: run scripts/install-deps";  \
    if (!why.empty()) GTEST_SKIP() << "pocl unusable, GPU encoder not tested: " << why; \
  } while (0)

// Sets an environment variable for one scope. The destructor also runs when an ASSERT leaves the
// test early, so a simulated failure does not leak into later tests. The variable ends up unset,
// whatever it held before. Only the name's pointer is kept, so the name must outlive the object;
// the callers pass literals.
class Knob {
 public:
  Knob(const char *name, const char *value) : name_(name) { setenv(name, value, 1); }
  ~Knob() { unsetenv(name_); }

 private:
  const char *name_;
};

// Gradients, a few counts of noise, clipped and dark patches. A cheap hash
// instead of a generator keeps the sanitizer builds quick.
std::vector<uint16_t> textured_frame(unsigned seed) {
  std::vector<uint16_t> f(rice::kFrameSamples);
  for (size_t i = 0; i < f.size(); ++i) {
    const size_t y = i / 5120, x = i % 5120;
    // Unsigned arithmetic wraps by definition, so the hash gives the same frame for the same seed
    // in every build.
    uint32_t h = static_cast<uint32_t>(i) * 2654435761u + seed * 40503u;
    h ^= h >> 15;
    // The gradient covers 0 to 3499 and the noise -6 to 6, so a value near the gradient's start
    // can go negative and is clamped before the cast.
    int v = static_cast<int>((x / 2 + y + seed) % 3500) + static_cast<int>(h % 13) - 6;
    // Patches are 640 x 384 samples, eight across and eight down, so the two indices add up to 0
    // to 14. A sum of 9 gives a clipped patch and 11 a dark one. The sum 0 meets both conditions,
    // and the later line makes it dark.
    if ((x / 640 + y / 384) % 9 == 0) v = 4095;
    if ((x / 640 + y / 384) % 11 == 0) v = 64;
    f[i] = static_cast<uint16_t>(v < 0 ? 0 : v > 4095 ? 4095 : v);
  }
  return f;
}

std::vector<uint8_t> packed_of(const std::vector<uint16_t> &f) {
  std::vector<uint8_t> p(ORVEX_RAW12_PACKED_FRAME_BYTES);
  // The size is passed in bytes, hence the factor 2. EXPECT is used because ASSERT cannot stand in
  // a function that returns a value.
  EXPECT_EQ(orvex_raw12_pack(f.data(), f.size() * 2, p.data(), p.size()), 0);
  return p;
}

// Each test gets a new encoder, since one that has failed refuses all further frames. The tests
// share out_ as the output buffer.
class GpuRaw12 : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_POCL();
    encoder_ = orvex_gpu_raw12_create_from(kLibrary.c_str());
    ASSERT_NE(encoder_, nullptr) << "the GPU encoder did not start on pocl";
    out_.assign(rice::kMaxFramePayloadBytes, 0);
  }
  // gtest runs TearDown even when SetUp skipped or failed. encoder_ is then still null, so destroy
  // has to accept null.
  void TearDown() override { orvex_gpu_raw12_destroy(encoder_); }

  // Encodes on the GPU (16-bit input, then the packed form of the same
  // frame) and checks both against the reference and the decoded frame.
  void expect_like_reference(const std::vector<uint16_t> &frame, size_t expect_bytes = 0) {
    std::vector<uint8_t> ref(rice::kMaxFramePayloadBytes);
    size_t ref_len = 0;
    // The reference length is checked first, so a wrong expected size is reported against the
    // reference encoder and not the GPU. An ASSERT in this helper ends only the helper, and the
    // calling test goes on.
    ASSERT_EQ(rice::encode_u16(frame.data(), frame.size(), ref.data(), ref.size(), &ref_len), 0);
    if (expect_bytes != 0) {
      ASSERT_EQ(ref_len, expect_bytes);
    }
    size_t len = 0;
    ASSERT_EQ(orvex_gpu_raw12_encode(encoder_, frame.data(), frame.size() * 2, out_.data(),
                                     out_.size(), &len),
              0);
    ASSERT_EQ(len, ref_len);
    EXPECT_EQ(std::memcmp(out_.data(), ref.data(), len), 0);
    std::vector<uint16_t> back(frame.size());
    ASSERT_EQ(rice::decode(out_.data(), len, back.data(), back.size()), 0);
    EXPECT_TRUE(back == frame);

    const auto packed = packed_of(frame);
    // Both forms must give the same bytes, so the buffer and length are cleared. Otherwise the
    // result of the first call could make the second one pass.
    std::fill(out_.begin(), out_.end(), 0);
    len = 0;
    ASSERT_EQ(orvex_gpu_raw12_encode_packed(encoder_, packed.data(), packed.size(), out_.data(),
                                            out_.size(), &len),
              0);
    ASSERT_EQ(len, ref_len);
    EXPECT_EQ(std::memcmp(out_.data(), ref.data(), len), 0);
    // Set only after both forms have matched in length, so it stays 0 if an ASSERT ended the
    // helper early.
    last_length_ = len;
  }

  orvex_gpu_raw12 *encoder_ = nullptr;
  std::vector<uint8_t> out_;
  size_t last_length_ = 0;
};

TEST_F(GpuRaw12, ConstantFrameIsFiveByteBlocks) {
  // The frame's 15728640 samples make 61440 blocks of 256. At five bytes each, the payload is
  // 307200 bytes.
  expect_like_reference(std::vector<uint16_t>(rice::kFrameSamples, 0x5A5), 61440u * 5);
}

TEST_F(GpuRaw12, NoiseFrameIsPlainBlocks) {
  std::vector<uint16_t> f(rice::kFrameSamples);
  // The start value must not be 0, because xorshift would then produce only zeros.
  uint32_t x = 3;
  for (auto &s : f) {  // xorshift: full-scale noise
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s = static_cast<uint16_t>(x & 4095);
  }
  // 256 samples of 12 bits take 384 bytes, and each block has one more. The payload of 23654400
  // bytes is thus 61440 bytes longer than the packed frame, so an output buffer of packed size
  // would be too small.
  expect_like_reference(f, 61440u * 385);
}

TEST_F(GpuRaw12, TexturedFrameMatchesReferenceAndCompresses) {
  expect_like_reference(textured_frame(5));
  // The lower bound is the size of a constant frame. Together with the upper one it shows that the
  // texture falls between the two extremes tested above.
  EXPECT_GT(last_length_, 61440u * 5);
  EXPECT_LT(last_length_, ORVEX_RAW12_PACKED_FRAME_BYTES * 3 / 4);
}

TEST_F(GpuRaw12, SampleAboveRangeDisablesForGood) {
  auto f = textured_frame(8);
  // Row 1000, column 77, one above the largest 12-bit value.
  f[5120 * 1000 + 77] = 4096;
  // A start value other than 0 shows that the failing call itself clears the length.
  size_t len = 99;
  testing::internal::CaptureStderr();
  EXPECT_EQ(
      orvex_gpu_raw12_encode(encoder_, f.data(), f.size() * 2, out_.data(), out_.size(), &len), -1);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(len, 0u);
  EXPECT_THAT(log, HasSubstr("profile GPU disabled after error: invalid RAW12 GPU block\n"));
  EXPECT_TRUE(orvex_gpu_raw12_disabled(encoder_));
  // A good frame afterwards is refused too, silently.
  const auto good = textured_frame(9);
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvex_gpu_raw12_encode(encoder_, good.data(), good.size() * 2, out_.data(), out_.size(),
                                   &len),
            -1);
  const auto packed = packed_of(good);
  // The failure came from the 16-bit form, so this shows that both forms share the disabled state.
  EXPECT_EQ(orvex_gpu_raw12_encode_packed(encoder_, packed.data(), packed.size(), out_.data(),
                                          out_.size(), &len),
            -1);
  log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, Not(HasSubstr("profile")));
}

// Unlike a failure during encoding, a wrong argument gives -1 without a log line and leaves the
// encoder usable, as the last call proves.
TEST_F(GpuRaw12, WrongArgumentsAreRefusedWithoutTouchingTheGpu) {
  const auto f = textured_frame(10);
  const auto packed = packed_of(f);
  size_t len = 5;
  testing::internal::CaptureStderr();
  // A packed frame given to the 16-bit form, and the other way round.
  EXPECT_EQ(orvex_gpu_raw12_encode(encoder_, packed.data(), packed.size(), out_.data(), out_.size(),
                                   &len),
            -1);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(orvex_gpu_raw12_encode_packed(encoder_, f.data(), f.size() * 2, out_.data(),
                                          out_.size(), &len),
            -1);
  EXPECT_EQ(orvex_gpu_raw12_encode(encoder_, nullptr, f.size() * 2, out_.data(), out_.size(), &len),
            -1);
  EXPECT_EQ(
      orvex_gpu_raw12_encode(encoder_, f.data(), f.size() * 2, out_.data(), out_.size(), nullptr),
      -1);
  EXPECT_EQ(orvex_gpu_raw12_encode(nullptr, f.data(), f.size() * 2, out_.data(), out_.size(), &len),
            -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("profile")));
  EXPECT_FALSE(orvex_gpu_raw12_disabled(encoder_));
  ASSERT_EQ(orvex_gpu_raw12_encode_packed(encoder_, packed.data(), packed.size(), out_.data(),
                                          out_.size(), &len),
            0);
}

TEST_F(GpuRaw12, OutputLargerThanTheCallersRoomDisables) {
  const auto f = textured_frame(12);
  size_t len = 0;
  testing::internal::CaptureStderr();
  // Even a constant frame needs 307200 bytes, so 100000 is too little for this one. The lack of
  // room is treated as a GPU failure and not as a wrong argument, so it disables the encoder.
  EXPECT_EQ(orvex_gpu_raw12_encode(encoder_, f.data(), f.size() * 2, out_.data(), 100000, &len),
            -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("profile GPU disabled after error: GPU output exceeds bound\n"));
  EXPECT_TRUE(orvex_gpu_raw12_disabled(encoder_));
}

TEST_F(GpuRaw12, FailingGpuCallsDisableWithTheirStep) {
  const auto f = textured_frame(13);
  const auto packed = packed_of(f);
  size_t len = 0;
  {
    // The number after the colon is how many calls pass before one fails. The inner block removes
    // the knob before the last packed call, so the -1 there can only come from the disabled state.
    Knob fail("ORVEX_SIM_OPENCL_FAIL", "clEnqueueNDRangeKernel:1");
    ASSERT_EQ(orvex_gpu_raw12_encode_packed(encoder_, packed.data(), packed.size(), out_.data(),
                                            out_.size(), &len),
              0);  // the first call passes
    testing::internal::CaptureStderr();
    EXPECT_EQ(orvex_gpu_raw12_encode_packed(encoder_, packed.data(), packed.size(), out_.data(),
                                            out_.size(), &len),
              -1);
    // The log line names the form that failed: "packed GPU" here, plain "GPU" for the 16-bit calls
    // below.
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("profile packed GPU disabled after error: execute: -5\n"));
  }
  // Disabled even though the GPU would work again.
  EXPECT_EQ(orvex_gpu_raw12_encode_packed(encoder_, packed.data(), packed.size(), out_.data(),
                                          out_.size(), &len),
            -1);

  struct Case {
    const char *knob;
    const char *line;
  };
  // The same function is called for both buffers, input first. Without a number the knob hits the
  // input step, with ":1" the output step.
  const Case cases[] = {
      {"clEnqueueMapBuffer", "profile GPU disabled after error: map input: -5\n"},
      {"clEnqueueMapBuffer:1", "profile GPU disabled after error: map output: -5\n"},
      {"clEnqueueUnmapMemObject", "profile GPU disabled after error: unmap input: -5\n"},
      {"clEnqueueUnmapMemObject:1", "profile GPU disabled after error: unmap output: -5\n"},
      {"clFinish", "profile GPU disabled after error: finish: -5\n"},
  };
  for (const auto &c : cases) {
    // Every case needs its own encoder, because the first failure disables it for good.
    orvex_gpu_raw12 *g = orvex_gpu_raw12_create_from(kLibrary.c_str());
    ASSERT_NE(g, nullptr);
    {
      // Set only after creation, so the failure lands in the encode call.
      Knob fail("ORVEX_SIM_OPENCL_FAIL", c.knob);
      testing::internal::CaptureStderr();
      EXPECT_EQ(orvex_gpu_raw12_encode(g, f.data(), f.size() * 2, out_.data(), out_.size(), &len),
                -1)
          << c.knob;
      EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.line)) << c.knob;
      EXPECT_TRUE(orvex_gpu_raw12_disabled(g));
    }
    // Destroyed once the driver works again: what is still mapped is
    // unmapped then and every buffer is freed (the sanitizer build checks).
    orvex_gpu_raw12_destroy(g);
  }
}

TEST_F(GpuRaw12, ItemHeadersAroundThePayloadTravelInAThumbnail) {
  const auto frame = textured_frame(21);
  const auto packed = packed_of(frame);
  orvex_raw_chunk d{};
  d.source = 4242;
  d.bytes = d.total = ORVEX_RAW12_PACKED_FRAME_BYTES;
  d.width = 5120;
  d.height = 3072;
  d.camera = 3;
  d.kind = 2;
  d.source_bits = d.stored_bits = 12;
  d.timing = 4;
  d.trigger_value = 0x1122334455667788ull;
  d.exposure_us = 1000;
  d.analog_gain_x1024 = 2048;
  // Two checksums are in play: this one covers the packed bytes as they arrived, while raw_crc
  // below covers the same samples as 16-bit values.
  d.chunk_crc = orvex::crc32(packed.data(), packed.size());
  d.trigger_tag = 0xA1B2C3D4;
  d.header_version = 4;
  uint32_t raw_crc = 0;
  // Computes the checksum of the 16-bit form straight from the packed bytes. The next line
  // compares it with the checksum of the real 16-bit frame.
  ASSERT_EQ(orvex_raw12_u16_crc32(packed.data(), packed.size(), &raw_crc), 0);
  EXPECT_EQ(raw_crc, orvex::crc32(frame.data(), frame.size() * 2));

  for (unsigned version : {1u, 2u}) {
    // Version 2 adds 16 bytes to the header: the trigger tag, two zero words and a checksum of the
    // header itself.
    const size_t head = version == 2 ? 80 : 64;
    // The 0xEE fill makes sure that the header fields expected to be 0 were really written.
    std::vector<uint8_t> item(head + rice::kMaxFramePayloadBytes, 0xEE);
    size_t len = 0;
    // The payload is encoded in place behind the space kept for the header. It has to come first,
    // because the header carries the payload's length and checksum.
    ASSERT_EQ(orvex_gpu_raw12_encode_packed(encoder_, packed.data(), packed.size(),
                                            item.data() + head, item.size() - head, &len),
              0);
    ASSERT_EQ(orvex_ovg1_write_header(&d, version, raw_crc, item.data(), len), 0);
    // The item was allocated for the largest payload. It is cut to its real length because the
    // thumbnail builder below is given item.size().
    item.resize(head + len);
    // The header by its table.
    const uint8_t *h = item.data();
    using orvex::le::load32;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h), 4), "OVG1");
    EXPECT_EQ(h[4], version);
    EXPECT_EQ(h[5], head);
    EXPECT_EQ(h[6], 12);
    EXPECT_EQ(h[7], 0);
    EXPECT_EQ(load32(h + 8), 5120u);
    EXPECT_EQ(load32(h + 12), 3072u);
    // The size of the packed frame, 5120 * 3072 * 12 / 8 = 23592960, not that of the compressed
    // payload.
    EXPECT_EQ(load32(h + 16), 0x1680000u);
    EXPECT_EQ(load32(h + 20), raw_crc);
    EXPECT_EQ(load32(h + 24), 4242u);
    EXPECT_EQ(load32(h + 28), 1000u);
    EXPECT_EQ(load32(h + 32), 2048u);
    EXPECT_EQ(h[36], 2);
    EXPECT_EQ(h[37], 3);
    EXPECT_EQ(h[38], 4);
    EXPECT_EQ(h[39], 0);
    // The 64-bit trigger value is stored as two words, the low half first.
    EXPECT_EQ(load32(h + 40), 0x55667788u);
    EXPECT_EQ(load32(h + 44), 0x11223344u);
    EXPECT_EQ(load32(h + 48), orvex::crc32(h + head, len));
    EXPECT_EQ(load32(h + 52), 256u);
    EXPECT_EQ(load32(h + 56), len);
    EXPECT_EQ(load32(h + 60), 0u);
    if (version == 2) {
      EXPECT_EQ(load32(h + 64), 0xA1B2C3D4u);
      EXPECT_EQ(load32(h + 68), 0u);
      EXPECT_EQ(load32(h + 72), 0u);
      // The header checksum covers the 76 bytes before it and is therefore the last field.
      EXPECT_EQ(load32(h + 76), orvex::crc32(h, 76));
    }
    // Decodes back to the frame whose 16-bit CRC the header carries.
    std::vector<uint16_t> back(frame.size());
    ASSERT_EQ(rice::decode(h + head, len, back.data(), back.size()), 0);
    EXPECT_EQ(orvex::crc32(back.data(), back.size() * 2), raw_crc);
    // The thumbnail item accepts it as the frame's original RAW.
    std::vector<uint8_t> thumb(ORVEX_THUMBNAIL_ITEM_BYTES + item.size());
    size_t thumb_len = 0;
    ASSERT_EQ(orvex_profile_thumbnail_build(&d, packed.data(), packed.size(), item.data(),
                                            item.size(), thumb.data(), thumb.size(), &thumb_len),
              0)
        << version;
    EXPECT_EQ(orvex_profile_thumbnail_validate(thumb.data(), thumb_len), 0) << version;
  }
  // An unknown version, an empty payload and a missing description are each refused.
  EXPECT_EQ(orvex_ovg1_write_header(&d, 3, raw_crc, out_.data(), 100), -EINVAL);
  EXPECT_EQ(orvex_ovg1_write_header(&d, 1, raw_crc, out_.data(), 0), -EINVAL);
  EXPECT_EQ(orvex_ovg1_write_header(nullptr, 1, raw_crc, out_.data(), 100), -EINVAL);
}

TEST(GpuRaw12Setup, UnavailableRuntimeOrGpuGivesNoEncoder) {
  REQUIRE_POCL();
  struct Case {
    const char *knob;  // ORVEX_SIM_OPENCL_FAIL, or NO_PLATFORM
    const char *reason;
  };
  // The numbers select the later calls of the same function: the second kernel is the packed one
  // and the second buffer the output. The 16-bit kernel takes three arguments, so after four
  // passed clSetKernelArg calls the fifth is argument 1 of the packed kernel.
  const Case cases[] = {
      {"NO_PLATFORM", "platform count: -1001"},  {"clGetPlatformIDs:1", "platforms: -5"},
      {"clGetDeviceIDs", "GPU unavailable"},     {"clCreateContext", "context: -5"},
      {"clCreateCommandQueue", "queue: -5"},     {"clCreateProgramWithSource", "program: -5"},
      {"clBuildProgram", "build: -11"},          {"clCreateKernel", "kernel: -5"},
      {"clCreateKernel:1", "packed kernel: -5"}, {"clCreateBuffer", "input: -5"},
      {"clCreateBuffer:1", "output: -5"},        {"clSetKernelArg", "arg0: -5"},
      {"clSetKernelArg:2", "arg2: -5"},          {"clSetKernelArg:4", "packed arg1: -5"},
  };
  for (const auto &c : cases) {
    const bool no_platform = std::strcmp(c.knob, "NO_PLATFORM") == 0;
    // A missing platform has its own variable, while all other cases name the failing call in the
    // common one.
    Knob knob(no_platform ? "ORVEX_SIM_OPENCL_NO_PLATFORM" : "ORVEX_SIM_OPENCL_FAIL",
              no_platform ? "1" : c.knob);
    testing::internal::CaptureStderr();
    EXPECT_EQ(orvex_gpu_raw12_create_from(kLibrary.c_str()), nullptr) << c.knob;
    EXPECT_THAT(
        testing::internal::GetCapturedStderr(),
        HasSubstr(std::string("profile GPU unavailable: ") + c.reason + "; no CPU fallback\n"))
        << c.knob;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvex_gpu_raw12_create_from("/nonexistent/libMaliOpenCL.so.1"), nullptr);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("profile GPU unavailable: OpenCL runtime unavailable; no CPU fallback\n"));
  // With the knobs gone the same library works again.
  orvex_gpu_raw12 *g = orvex_gpu_raw12_create_from(kLibrary.c_str());
  EXPECT_NE(g, nullptr);
  orvex_gpu_raw12_destroy(g);
}

// The agent names the driver only by its file name: a process with the
// driver's folder on its library path gets the encoder, one without does not.
TEST(GpuRaw12Setup, DriverIsFoundOnTheLibraryPath) {
  REQUIRE_POCL();
  const std::string dir = ORVEX_BUILD_DIR "/sim/opencl";
  // This branch runs in the child started below. It tests only that the encoder starts, and
  // returns before it could start another child.
  if (std::getenv("ORVEX_TEST_GPU_CHILD") != nullptr) {
    orvex_gpu_raw12 *g = orvex_gpu_raw12_create();
    ASSERT_NE(g, nullptr);
    orvex_gpu_raw12_destroy(g);
    return;
  }
  const char *path = std::getenv("LD_LIBRARY_PATH");
  // The negative half makes sense only if this process was not itself started with the driver's
  // folder on its path.
  if (path == nullptr || std::string(path).find(dir) == std::string::npos) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(orvex_gpu_raw12_create(), nullptr);
    EXPECT_THAT(
        testing::internal::GetCapturedStderr(),
        HasSubstr("profile GPU unavailable: OpenCL runtime unavailable; no CPU fallback\n"));
  }
  // A new process is needed because the dynamic loader reads LD_LIBRARY_PATH once at program
  // start. Changing it here would not affect later lookups.
  std::vector<std::string> env = {"LD_LIBRARY_PATH=" + dir, "ORVEX_TEST_GPU_CHILD=1"};
  // The inherited library path is left out, so the child sees only the entry set above. 16 is the
  // length of the compared prefix with its equals sign.
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env.emplace_back(*e);
  // These pointers refer to the strings in env, so they are taken only once env is complete;
  // growing it later could move the strings. The list must end with a null pointer.
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  // Must stay equal to this test's name, since gtest by default exits with 0 when a filter matches
  // nothing.
  std::string filter = "--gtest_filter=GpuRaw12Setup.DriverIsFoundOnTheLibraryPath";
  char *argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WIFEXITED comes first because the exit code means nothing if a signal ended the child.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
