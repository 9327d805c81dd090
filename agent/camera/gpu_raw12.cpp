// The GPU RAW12 Rice encoder; see gpu_raw12.h.
#include "camera/gpu_raw12.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "base/agent_log.h"
#include "camera/opencl_api.h"
#include "camera/raw12_pack.h"
#include "orvex/common/raw12_rice.hpp"

using namespace orvex_cl;

// One encoder owns the loaded library, its OpenCL objects and a single input and output buffer
// used by both kernels. No lock is taken here, so calls on the same encoder must not overlap.
struct orvex_gpu_raw12 : Api {
  cl_context context;
  cl_command_queue queue;
  cl_program program;
  cl_kernel kernel;         // predict_pack: 16-bit input
  cl_kernel packed_kernel;  // predict_pack12: packed12 input
  cl_mem input;
  cl_mem output;
  // Non-null while a mapping is outstanding; unmap_all uses these two pointers to find what is
  // left to undo after a failure.
  void *mapped_input;
  void *mapped_output;
  // Set by the first failed run and never cleared, so the encoder stays unusable until it is
  // destroyed.
  bool disabled;
};

namespace {

constexpr char kLibrary[] = "libMaliOpenCL.so.1";
constexpr size_t kBuildLogBytes = 4096;
constexpr size_t kWorkGroup = 64;
// Each work item codes this many consecutive blocks: the per-item set-up is
// paid once for them, and a CPU device runs longer loops without switching.
constexpr size_t kBlocksPerItem = 4;
// The dispatch uses one work item per four blocks, and the number of items must be a multiple of
// the work-group size.
static_assert(ORVEX_GPU_RAW12_BLOCKS % (kBlocksPerItem * kWorkGroup) == 0);

// The run step reads the kernel's output with the Rice helpers, so both sides must agree on block
// count and slot size. A mismatch stops the build instead of misplacing slots.
static_assert(ORVEX_GPU_RAW12_BLOCKS == orvex::rice::kFrameBlocks);
static_assert(ORVEX_GPU_RAW12_SLOT_BYTES == orvex::rice::kSlotBytes);
static_assert(ORVEX_GPU_RAW12_OUTPUT_BYTES == 24084480);

// The reason of a failure, as "<step>: <OpenCL code>" or a plain text.
struct Why {
  char text[160] = {};
  // Returns false so that a failing step can record its reason and leave in one return statement.
  // Text longer than the array is cut and still terminated.
  bool set(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return false;
  }
  bool step(const char *name, cl_int code) { return set("%s: %d", name, code); }
};

// Loads the library and fills the function table. On failure the handle stays in the encoder, and
// destroy closes it.
bool resolve(orvex_gpu_raw12 *g, const char *library, Why *why) {
  g->library = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (g->library == nullptr) return why->set("OpenCL runtime unavailable");
// The macro contains a return: the first missing symbol ends resolve with that symbol's name as
// the reason.
#define ORVEX_RESOLVE(name)                                                \
  g->name = reinterpret_cast<decltype(g->name)>(dlsym(g->library, #name)); \
  if (g->name == nullptr) return why->set("%s", #name);
  // clReleaseContext must stay last in this list: destroy takes a non-null pointer there as proof
  // that every other entry was resolved too.
  ORVEX_RESOLVE(clGetPlatformIDs)
  ORVEX_RESOLVE(clGetDeviceIDs)
  ORVEX_RESOLVE(clCreateContext)
  ORVEX_RESOLVE(clCreateCommandQueue)
  ORVEX_RESOLVE(clCreateProgramWithSource)
  ORVEX_RESOLVE(clBuildProgram)
  ORVEX_RESOLVE(clGetProgramBuildInfo)
  ORVEX_RESOLVE(clCreateKernel)
  ORVEX_RESOLVE(clCreateBuffer)
  ORVEX_RESOLVE(clSetKernelArg)
  ORVEX_RESOLVE(clEnqueueMapBuffer)
  ORVEX_RESOLVE(clEnqueueUnmapMemObject)
  ORVEX_RESOLVE(clEnqueueNDRangeKernel)
  ORVEX_RESOLVE(clFinish)
  ORVEX_RESOLVE(clReleaseMemObject)
  ORVEX_RESOLVE(clReleaseKernel)
  ORVEX_RESOLVE(clReleaseProgram)
  ORVEX_RESOLVE(clReleaseCommandQueue)
  ORVEX_RESOLVE(clReleaseContext)
#undef ORVEX_RESOLVE
  return true;
}

// Asks for the log's size first, then for its text. The extra zero byte keeps the text terminated,
// and a long log is cut to 4096 characters before it is printed.
void log_build(orvex_gpu_raw12 *g, cl_device_id device) {
  size_t size = 0;
  if (g->clGetProgramBuildInfo(g->program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) !=
          CL_SUCCESS ||
      size == 0)
    return;
  std::vector<char> text(size + 1, '\0');
  if (g->clGetProgramBuildInfo(g->program, device, CL_PROGRAM_BUILD_LOG, size, text.data(),
                               nullptr) != CL_SUCCESS)
    return;
  if (size > kBuildLogBytes) text[kBuildLogBytes] = '\0';
  agent_log("profile GPU compile: %s\n", text.data());
}

// Maps `buffer` for writing, zeroes its `bytes` and unmaps it.
bool prefault(orvex_gpu_raw12 *g, cl_mem buffer, size_t bytes, const char *step, Why *why) {
  cl_int err = CL_SUCCESS;
  void *p = g->clEnqueueMapBuffer(g->queue, buffer, CL_TRUE, CL_MAP_WRITE, 0, bytes, 0, nullptr,
                                  nullptr, &err);
  if (p == nullptr || err != CL_SUCCESS) return why->step(step, err);
  std::memset(p, 0, bytes);
  err = g->clEnqueueUnmapMemObject(g->queue, buffer, p, 0, nullptr, nullptr);
  if (err != CL_SUCCESS) {
    // Left mapped: destroy unmaps it before it frees the buffer.
    if (buffer == g->input) g->mapped_input = p;
    if (buffer == g->output) g->mapped_output = p;
    return why->step(step, err);
  }
  return true;
}

// Builds everything an encode needs, storing each object in the encoder as soon as it is created.
// A false return leaves the earlier objects in place for destroy to release.
bool init(orvex_gpu_raw12 *g, const char *library, Why *why) {
  if (!resolve(g, library, why)) return false;
  cl_uint count = 0;
  cl_int err = g->clGetPlatformIDs(0, nullptr, &count);
  if (err != CL_SUCCESS) return why->step("platform count", err);
  // The upper bound is the size of the array below.
  if (count < 1 || count > 32) return why->set("invalid platform count");
  cl_platform_id platforms[32];
  err = g->clGetPlatformIDs(count, platforms, nullptr);
  if (err != CL_SUCCESS) return why->step("platforms", err);
  cl_device_id device = nullptr;
  // Takes the first GPU found in platform order. A platform whose query fails, for example because
  // it has no GPU, is passed over rather than ending the search.
  for (cl_uint i = 0; i < count && device == nullptr; ++i) {
    cl_uint found = 0;
    cl_device_id d = nullptr;
    if (g->clGetDeviceIDs(platforms[i], CL_DEVICE_TYPE_GPU, 1, &d, &found) == CL_SUCCESS &&
        found >= 1 && d != nullptr)
      device = d;
  }
  if (device == nullptr) return why->set("GPU unavailable");

  g->context = g->clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
  if (g->context == nullptr || err != CL_SUCCESS) return why->step("context", err);
  // Properties of 0 give an in-order queue. The run step depends on that: its input unmap, kernel
  // and output map carry no events and are ordered by the queue alone.
  g->queue = g->clCreateCommandQueue(g->context, device, 0, &err);
  if (g->queue == nullptr || err != CL_SUCCESS) return why->step("queue", err);
  const char *source = orvex_gpu_raw12_kernel_source;
  const size_t source_bytes = orvex_gpu_raw12_kernel_source_bytes;
  g->program = g->clCreateProgramWithSource(g->context, 1, &source, &source_bytes, &err);
  if (g->program == nullptr || err != CL_SUCCESS) return why->step("program", err);
  // The options are plain text and do not follow the constants: BLOCKS_PER_ITEM must be changed
  // together with kBlocksPerItem, or the dispatch size would no longer match the blocks each item
  // codes.
  err = g->clBuildProgram(g->program, 1, &device, "-DBLOCK=256 -DBLOCKS_PER_ITEM=4", nullptr, nullptr);
  if (err != CL_SUCCESS) {
    log_build(g, device);
    return why->step("build", err);
  }
  g->kernel = g->clCreateKernel(g->program, "predict_pack", &err);
  if (g->kernel == nullptr || err != CL_SUCCESS) return why->step("kernel", err);
  g->packed_kernel = g->clCreateKernel(g->program, "predict_pack12", &err);
  if (g->packed_kernel == nullptr || err != CL_SUCCESS) return why->step("packed kernel", err);
  // Sized for 16-bit samples, the larger of the two layouts, so a packed frame fits as well. The
  // read-only flag limits the kernels, not the host, which fills the buffer through a mapping.
  g->input = g->clCreateBuffer(g->context, CL_MEM_READ_ONLY | CL_MEM_ALLOC_HOST_PTR,
                               ORVEX_RAW12_U16_FRAME_BYTES, nullptr, &err);
  if (g->input == nullptr || err != CL_SUCCESS) return why->step("input", err);
  g->output = g->clCreateBuffer(g->context, CL_MEM_WRITE_ONLY | CL_MEM_ALLOC_HOST_PTR,
                                ORVEX_GPU_RAW12_OUTPUT_BYTES, nullptr, &err);
  if (g->output == nullptr || err != CL_SUCCESS) return why->step("output", err);
  // Both buffers are written once now, so that the driver has their pages
  // before the first frame: faulting in tens of megabytes on the first
  // encode would hold the lane up while the carrier is already sending.
  if (!prefault(g, g->input, ORVEX_RAW12_U16_FRAME_BYTES, "prefault input", why)) return false;
  if (!prefault(g, g->output, ORVEX_GPU_RAW12_OUTPUT_BYTES, "prefault output", why)) return false;
  // The unmaps above are only queued; waiting here completes them before the encoder is handed
  // out.
  if ((err = g->clFinish(g->queue)) != CL_SUCCESS) return why->step("prefault finish", err);
  const cl_uint blocks = ORVEX_GPU_RAW12_BLOCKS;
  struct {
    cl_kernel kernel;
    const char *names[3];
  } const kernels[] = {{g->kernel, {"arg0", "arg1", "arg2"}},
                       {g->packed_kernel, {"packed arg0", "packed arg1", "packed arg2"}}};
  // Kernel arguments persist between dispatches, so they are set once and the run step only has to
  // choose a kernel. Each memory argument is passed as the address of its handle.
  for (const auto &k : kernels) {
    if ((err = g->clSetKernelArg(k.kernel, 0, sizeof(cl_mem), &g->input)) != CL_SUCCESS)
      return why->step(k.names[0], err);
    if ((err = g->clSetKernelArg(k.kernel, 1, sizeof(cl_mem), &g->output)) != CL_SUCCESS)
      return why->step(k.names[1], err);
    if ((err = g->clSetKernelArg(k.kernel, 2, sizeof blocks, &blocks)) != CL_SUCCESS)
      return why->step(k.names[2], err);
  }
  return true;
}

// Unmaps what is still mapped. A mapping whose unmap failed is kept so that
// destroy tries again: the driver frees no buffer that is still mapped.
void unmap_all(orvex_gpu_raw12 *g) {
  // Mapping needs a queue, so without one nothing can be mapped. This lets destroy call here after
  // an early init failure.
  if (g->queue == nullptr) return;
  if (g->mapped_input != nullptr && g->clEnqueueUnmapMemObject(g->queue, g->input, g->mapped_input,
                                                               0, nullptr, nullptr) == CL_SUCCESS)
    g->mapped_input = nullptr;
  if (g->mapped_output != nullptr &&
      g->clEnqueueUnmapMemObject(g->queue, g->output, g->mapped_output, 0, nullptr, nullptr) ==
          CL_SUCCESS)
    g->mapped_output = nullptr;
}

// Copies the frame in, runs the chosen kernel and packs the variable-length blocks together in the
// caller's buffer. A false return can leave a mapping open and the output partly written; encode
// deals with the mapping and reports a length of 0.
bool run(orvex_gpu_raw12 *g, bool packed, const void *data, size_t input_bytes, uint8_t *output,
         size_t capacity, size_t *length, Why *why) {
  cl_int err = CL_SUCCESS;
  void *in = g->clEnqueueMapBuffer(g->queue, g->input, CL_TRUE, CL_MAP_WRITE, 0, input_bytes, 0,
                                   nullptr, nullptr, &err);
  if (in == nullptr || err != CL_SUCCESS) return why->step("map input", err);
  // Recorded before anything else can fail and cleared only after a successful unmap, so unmap_all
  // sees the true state.
  g->mapped_input = in;
  std::memcpy(in, data, input_bytes);
  // The kernel may not use the buffer while it is mapped for writing, so the unmap has to be
  // queued before the dispatch.
  err = g->clEnqueueUnmapMemObject(g->queue, g->input, in, 0, nullptr, nullptr);
  if (err != CL_SUCCESS) return why->step("unmap input", err);
  g->mapped_input = nullptr;

  const size_t global = ORVEX_GPU_RAW12_BLOCKS / kBlocksPerItem, local = kWorkGroup;
  err = g->clEnqueueNDRangeKernel(g->queue, packed ? g->packed_kernel : g->kernel, 1, nullptr,
                                  &global, &local, 0, nullptr, nullptr);
  if (err != CL_SUCCESS) return why->step("execute", err);

  // A blocking map on the in-order queue returns only after the kernel has finished, so the slots
  // are complete without a separate wait.
  void *out = g->clEnqueueMapBuffer(g->queue, g->output, CL_TRUE, CL_MAP_READ, 0,
                                    ORVEX_GPU_RAW12_OUTPUT_BYTES, 0, nullptr, nullptr, &err);
  if (out == nullptr || err != CL_SUCCESS) return why->step("map output", err);
  g->mapped_output = out;

  const auto *slots = static_cast<const uint8_t *>(out);
  size_t used = 0;
  // Slots lie at a fixed stride, but each block uses only part of its slot. Blocks of 100 and 250
  // bytes would go to offsets 0 and 100 and leave used at 350.
  for (uint32_t b = 0; b < ORVEX_GPU_RAW12_BLOCKS; ++b) {
    const uint8_t *slot = slots + size_t{b} * ORVEX_GPU_RAW12_SLOT_BYTES;
    const long n = orvex::rice::block_length(slot);
    if (n < 0) return why->set("invalid RAW12 GPU block");
    // The length comes from device output, so it is checked before the copy. Since used never
    // passes capacity, the subtraction cannot wrap.
    if (static_cast<size_t>(n) > orvex::rice::kPlainBytes ||
        static_cast<size_t>(n) > capacity - used)
      return why->set("GPU output exceeds bound");
    std::memcpy(output + used, slot, static_cast<size_t>(n));
    used += static_cast<size_t>(n);
  }

  err = g->clEnqueueUnmapMemObject(g->queue, g->output, out, 0, nullptr, nullptr);
  if (err != CL_SUCCESS) return why->step("unmap output", err);
  g->mapped_output = nullptr;
  // The length is handed over only after the queue has drained, so a late failure yields no
  // result.
  if ((err = g->clFinish(g->queue)) != CL_SUCCESS) return why->step("finish", err);
  *length = used;
  return true;
}

// Shared by both public entry points. A wrong argument or size returns -1 and leaves the encoder
// usable, whereas any failure inside the run step disables it, including an output capacity that
// is too small.
int encode(orvex_gpu_raw12 *g, bool packed, const void *data, size_t input_bytes, void *output,
           size_t capacity, size_t *out_length) {
  // Cleared first so that every failure path reports a length of 0.
  if (out_length != nullptr) *out_length = 0;
  if (g == nullptr || data == nullptr || output == nullptr || out_length == nullptr) return -1;
  if (input_bytes != (packed ? ORVEX_RAW12_PACKED_FRAME_BYTES : ORVEX_RAW12_U16_FRAME_BYTES))
    return -1;
  if (g->disabled) return -1;
  Why why;
  size_t length = 0;
  if (!run(g, packed, data, input_bytes, static_cast<uint8_t *>(output), capacity, &length, &why)) {
    // Releases mappings now, while the queue still exists; one that fails again is retried by
    // destroy. The message appears once, because later calls return at the disabled check.
    unmap_all(g);
    g->disabled = true;
    agent_log(packed ? "profile packed GPU disabled after error: %s\n"
                     : "profile GPU disabled after error: %s\n",
              why.text);
    return -1;
  }
  *out_length = length;
  return 0;
}

}  // namespace

orvex_gpu_raw12 *orvex_gpu_raw12_create_from(const char *library) {
  // The empty braces null every handle and pointer, which destroy relies on to tell what was
  // created.
  auto *g = new (std::nothrow) orvex_gpu_raw12{};
  if (g == nullptr) {
    agent_log("profile GPU unavailable: %s; no CPU fallback\n", "out of memory");
    return nullptr;
  }
  Why why;
  if (library == nullptr || !init(g, library, &why)) {
    agent_log("profile GPU unavailable: %s; no CPU fallback\n",
              library == nullptr ? "OpenCL runtime unavailable" : why.text);
    // Also cleans up a half-built encoder, whichever init step failed.
    orvex_gpu_raw12_destroy(g);
    return nullptr;
  }
  return g;
}

orvex_gpu_raw12 *orvex_gpu_raw12_create() { return orvex_gpu_raw12_create_from(kLibrary); }

int orvex_gpu_raw12_encode(orvex_gpu_raw12 *encoder, const void *samples, size_t input_bytes,
                           void *output, size_t capacity, size_t *out_length) {
  return encode(encoder, false, samples, input_bytes, output, capacity, out_length);
}

int orvex_gpu_raw12_encode_packed(orvex_gpu_raw12 *encoder, const void *packed, size_t input_bytes,
                                  void *output, size_t capacity, size_t *out_length) {
  return encode(encoder, true, packed, input_bytes, output, capacity, out_length);
}

bool orvex_gpu_raw12_disabled(const orvex_gpu_raw12 *encoder) {
  // A missing encoder counts as disabled, so callers can test the result of a failed creation
  // directly.
  return encoder == nullptr || encoder->disabled;
}

// Releases in dependency order: mappings, pending work, buffers, kernels, program, queue and
// context. Null handles are skipped, so any stage of init can be undone.
void orvex_gpu_raw12_destroy(orvex_gpu_raw12 *g) {
  if (g == nullptr) return;
  // With an incomplete function table no OpenCL object was created, and only the library has to be
  // closed.
  if (g->library != nullptr && g->clReleaseContext != nullptr) {
    unmap_all(g);
    if (g->queue != nullptr) g->clFinish(g->queue);
    if (g->input != nullptr) g->clReleaseMemObject(g->input);
    if (g->output != nullptr) g->clReleaseMemObject(g->output);
    if (g->kernel != nullptr) g->clReleaseKernel(g->kernel);
    if (g->packed_kernel != nullptr) g->clReleaseKernel(g->packed_kernel);
    if (g->program != nullptr) g->clReleaseProgram(g->program);
    if (g->queue != nullptr) g->clReleaseCommandQueue(g->queue);
    if (g->context != nullptr) g->clReleaseContext(g->context);
  }
  // Closed last, because the release functions called above live in this library.
  if (g->library != nullptr) dlclose(g->library);
  delete g;
}
