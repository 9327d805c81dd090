// The GPU RAW12 Rice encoder: codes one 5120x3072 RAW12 frame losslessly on
// the board's GPU through OpenCL, one work item per block of 256 samples,
// and compacts the blocks into an OVG1 payload (block format in
// orvex/common/raw12_rice.hpp; the caller writes the OVG1 header).
//
// The OpenCL driver (libMaliOpenCL.so.1) is opened at run time; there is no
// CPU fallback. An encoder whose GPU work failed once stays disabled. Each
// encoder belongs to one thread (a lane's encoder thread) and has no lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct orvex_gpu_raw12;

constexpr uint32_t ORVEX_GPU_RAW12_BLOCKS = 61440;
constexpr size_t ORVEX_GPU_RAW12_SLOT_BYTES = 392;
constexpr size_t ORVEX_GPU_RAW12_OUTPUT_BYTES = ORVEX_GPU_RAW12_BLOCKS * ORVEX_GPU_RAW12_SLOT_BYTES;

// Opens libMaliOpenCL.so.1 and sets the encoder up; on any failure logs
// "profile GPU unavailable: <reason>; no CPU fallback" and returns none.
orvex_gpu_raw12 *orvex_gpu_raw12_create();
// The same with the driver library named by `library` (a file name searched
// on the library path, or a path).
orvex_gpu_raw12 *orvex_gpu_raw12_create_from(const char *library);

// Codes 0x1E00000 bytes of 16-bit little-endian samples (or 0x1680000 bytes
// of packed12) into `output`: only the payload. 0 with `*out_length` set, or
// -1. A missing argument, a wrong input length or a disabled encoder gives -1
// without a log line; a GPU failure disables the encoder for good and logs
// "profile [packed ]GPU disabled after error: <reason>". `*out_length` is
// cleared first.
int orvex_gpu_raw12_encode(orvex_gpu_raw12 *encoder, const void *samples, size_t input_bytes,
                           void *output, size_t capacity, size_t *out_length);
int orvex_gpu_raw12_encode_packed(orvex_gpu_raw12 *encoder, const void *packed, size_t input_bytes,
                                  void *output, size_t capacity, size_t *out_length);

bool orvex_gpu_raw12_disabled(const orvex_gpu_raw12 *encoder);

// Unmaps, finishes the queue, releases every OpenCL object, closes the
// library and frees the encoder. Safe with none.
void orvex_gpu_raw12_destroy(orvex_gpu_raw12 *encoder);

// The kernel source (kernels predict_pack, predict_pack12 and pack12).
extern const char orvex_gpu_raw12_kernel_source[];
extern const size_t orvex_gpu_raw12_kernel_source_bytes;
