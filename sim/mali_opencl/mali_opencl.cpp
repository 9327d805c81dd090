// libMaliOpenCL.so.1 of the simulated board: the entry points the agent's GPU
// RAW12 encoder resolves, forwarded to the OpenCL ICD loader
// (libOpenCL.so.1, opened at first use), with pocl's CPU device standing in
// for the board's GPU. The kernels therefore really run, compiled by pocl.
//
// Knobs (environment, read at every call so a test can change them between
// cases):
//   ORVEX_SIM_OPENCL_NO_PLATFORM=1   no platform at all (the loader's answer
//                                    when no driver is installed: -1001)
//   ORVEX_SIM_OPENCL_FAIL=NAME[:N[:M]]  the entry point NAME fails with
//                                    CL_OUT_OF_RESOURCES after N calls that
//                                    pass (default 0), M times (default: every
//                                    later call; 1 fails one lane's call while
//                                    the other lanes go on); its call count
//                                    starts again whenever the knob's value
//                                    changes
#include <CL/cl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// The KHR name is declared in the extension header CL/cl_ext.h, which is not included here, so the
// value is written out.
constexpr cl_int kPlatformNotFound = -1001;  // CL_PLATFORM_NOT_FOUND_KHR
// What a call failed by inject() reports, with one exception: clBuildProgram reports
// CL_BUILD_PROGRAM_FAILURE instead.
constexpr cl_int kInjected = CL_OUT_OF_RESOURCES;

// The loader entry points the simulated device uses, each given to X.
#define ORVEX_SIM_CL_ENTRY_POINTS(X) \
  X(clGetPlatformIDs) \
  X(clGetDeviceIDs) \
  X(clCreateContext) \
  X(clCreateCommandQueue) \
  X(clCreateProgramWithSource) \
  X(clBuildProgram) \
  X(clGetProgramBuildInfo) \
  X(clCreateKernel) \
  X(clCreateBuffer) \
  X(clSetKernelArg) \
  X(clEnqueueMapBuffer) \
  X(clEnqueueUnmapMemObject) \
  X(clEnqueueNDRangeKernel) \
  X(clFinish) \
  X(clReleaseMemObject) \
  X(clReleaseKernel) \
  X(clReleaseProgram) \
  X(clReleaseCommandQueue) \
  X(clReleaseContext)

// One function pointer per entry point in the list above, under the entry point's own name. An
// entry point added to the list gets its member here and its lookup in loader() without further
// edits, but its exported wrapper below must be written by hand.
struct Loader {
  void *library = nullptr;
// The leading :: makes decltype look at the global declaration in CL/cl.h rather than the member
// being declared, so each pointer has exactly the header's signature.
#define ORVEX_SIM_CL(name) decltype(&::name) name = nullptr;
  ORVEX_SIM_CL_ENTRY_POINTS(ORVEX_SIM_CL)
#undef ORVEX_SIM_CL
};

// The loader's table, or none when libOpenCL.so.1 or one of its entry points
// is missing. Kept for the life of the process.
const Loader *loader() {
  // These are static, so the pointer handed out stays valid, and the lambda can use them without a
  // capture. They are written only inside call_once, which also orders those writes before the
  // read of ok below, so callers on several threads need no lock.
  static Loader table;
  static bool ok = false;
  static std::once_flag once;
  // A failed attempt counts as done too: the lambda returns normally, so the library is not tried
  // again and later calls keep getting null.
  std::call_once(once, [] {
    // RTLD_LOCAL keeps the loader's symbols, which bear the same names as the functions exported
    // here, out of the global scope. The handle is never closed, because the table's pointers lead
    // into that library.
    table.library = dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (table.library == nullptr) return;
    bool all = true;
// The lookup goes through the library's handle, so it finds the loader's function and not the
// wrapper of the same name in this library. One missing symbol leaves all false for good, which
// spares the wrappers a null check on each pointer.
#define ORVEX_SIM_CL(name)                                                          \
  table.name = reinterpret_cast<decltype(table.name)>(dlsym(table.library, #name)); \
  all = all && table.name != nullptr;
    ORVEX_SIM_CL_ENTRY_POINTS(ORVEX_SIM_CL)
#undef ORVEX_SIM_CL
    ok = all;
  });
  return ok ? &table : nullptr;
}

// Unset, empty and exactly "0" mean off. Any other text means on, even "false".
bool knob_on(const char *name) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// True when this call of `entry` is to fail (ORVEX_SIM_OPENCL_FAIL).
bool inject(const char *entry) {
  // A single counter is enough, because only calls of the entry point named by the knob reach the
  // increment. The mutex covers both the counter and the remembered knob value, as lanes may call
  // in parallel.
  static std::mutex mutex;
  static std::string seen;
  static unsigned long calls = 0;
  const char *v = std::getenv("ORVEX_SIM_OPENCL_FAIL");
  const std::string knob = v == nullptr ? std::string() : std::string(v);
  std::lock_guard<std::mutex> lock(mutex);
  // A change is noticed only when some call gets here. Clearing the knob and setting the same
  // value again therefore restarts the count only if an injectable call ran in between.
  if (knob != seen) {
    seen = knob;
    calls = 0;
  }
  if (knob.empty()) return false;
  // Without a colon this is npos, and the comparison takes the whole knob. The name must match in
  // full: "clCreateProgram" does not select clCreateProgramWithSource.
  const size_t colon = knob.find(':');
  if (knob.compare(0, colon, entry) != 0) return false;
  char *end = nullptr;
  // end stays null when there is no colon, and otherwise points just past N, where a second colon
  // introduces M. An N that is not a number reads as 0.
  const unsigned long pass =
      colon == std::string::npos ? 0 : std::strtoul(knob.c_str() + colon + 1, &end, 10);
  // Zero stands for no limit, so leaving M out and writing 0 mean the same.
  const unsigned long fail = end != nullptr && *end == ':' ? std::strtoul(end + 1, nullptr, 10) : 0;
  const unsigned long call = calls++;
  // With "clFinish:2:1", calls 0 and 1 pass, call 2 fails, and call 3 passes again since 3 is not
  // below 2 + 1. With "clFinish:2", every call from number 2 on fails.
  return call >= pass && (fail == 0 || call < pass + fail);
}

// T is the struct behind an OpenCL handle (cl_context is a pointer to _cl_context), or void for a
// mapped address. OpenCL lets the caller pass a null errcode_ret, hence the check.
template <class T>
T *fail_object(cl_int *errcode_ret, cl_int code) {
  if (errcode_ret != nullptr) *errcode_ret = code;
  return nullptr;
}

}  // namespace

extern "C" {

cl_int clGetPlatformIDs(cl_uint num_entries, cl_platform_id *platforms, cl_uint *num_platforms) {
  const Loader *l = loader();
  // A missing loader library looks to the caller just like a machine without a driver. This test
  // comes before inject(), so calls answered here do not use up the N passing calls.
  if (knob_on("ORVEX_SIM_OPENCL_NO_PLATFORM") || l == nullptr) {
    if (num_platforms != nullptr) *num_platforms = 0;
    return kPlatformNotFound;
  }
  if (inject("clGetPlatformIDs")) return kInjected;
  return l->clGetPlatformIDs(num_entries, platforms, num_platforms);
}

// Only a request for exactly CL_DEVICE_TYPE_GPU is rewritten; a combined mask or
// CL_DEVICE_TYPE_ALL goes to the loader as it is.
cl_int clGetDeviceIDs(cl_platform_id platform, cl_device_type type, cl_uint num_entries,
                      cl_device_id *devices, cl_uint *num_devices) {
  const Loader *l = loader();
  if (l == nullptr) return CL_INVALID_PLATFORM;
  if (inject("clGetDeviceIDs")) return kInjected;
  // The board's GPU is pocl's CPU device here.
  if (type == CL_DEVICE_TYPE_GPU) type = CL_DEVICE_TYPE_CPU;
  return l->clGetDeviceIDs(platform, type, num_entries, devices, num_devices);
}

cl_context clCreateContext(const cl_context_properties *properties, cl_uint num_devices,
                           const cl_device_id *devices,
                           void(CL_CALLBACK *notify)(const char *, const void *, size_t, void *),
                           void *user_data, cl_int *errcode_ret) {
  const Loader *l = loader();
  if (l == nullptr) return fail_object<_cl_context>(errcode_ret, CL_INVALID_PLATFORM);
  if (inject("clCreateContext")) return fail_object<_cl_context>(errcode_ret, kInjected);
  return l->clCreateContext(properties, num_devices, devices, notify, user_data, errcode_ret);
}

cl_command_queue clCreateCommandQueue(cl_context context, cl_device_id device,
                                      cl_command_queue_properties properties, cl_int *errcode_ret) {
  const Loader *l = loader();
  if (l == nullptr) return fail_object<_cl_command_queue>(errcode_ret, CL_INVALID_CONTEXT);
  if (inject("clCreateCommandQueue")) return fail_object<_cl_command_queue>(errcode_ret, kInjected);
  return l->clCreateCommandQueue(context, device, properties, errcode_ret);
}

cl_program clCreateProgramWithSource(cl_context context, cl_uint count, const char **strings,
                                     const size_t *lengths, cl_int *errcode_ret) {
  const Loader *l = loader();
  if (l == nullptr) return fail_object<_cl_program>(errcode_ret, CL_INVALID_CONTEXT);
  if (inject("clCreateProgramWithSource")) return fail_object<_cl_program>(errcode_ret, kInjected);
  return l->clCreateProgramWithSource(context, count, strings, lengths, errcode_ret);
}

// An injected failure returns before the loader sees the build: nothing is compiled and notify is
// not called. A clGetProgramBuildInfo that follows is still forwarded, and so describes a program
// for which this build never took place.
cl_int clBuildProgram(cl_program program, cl_uint num_devices, const cl_device_id *devices,
                      const char *options, void(CL_CALLBACK *notify)(cl_program, void *),
                      void *user_data) {
  const Loader *l = loader();
  if (l == nullptr) return CL_INVALID_PROGRAM;
  if (inject("clBuildProgram")) return CL_BUILD_PROGRAM_FAILURE;
  return l->clBuildProgram(program, num_devices, devices, options, notify, user_data);
}

cl_int clGetProgramBuildInfo(cl_program program, cl_device_id device, cl_program_build_info name,
                             size_t size, void *value, size_t *size_ret) {
  const Loader *l = loader();
  if (l == nullptr) return CL_INVALID_PROGRAM;
  if (inject("clGetProgramBuildInfo")) return kInjected;
  return l->clGetProgramBuildInfo(program, device, name, size, value, size_ret);
}

cl_kernel clCreateKernel(cl_program program, const char *name, cl_int *errcode_ret) {
  const Loader *l = loader();
  if (l == nullptr) return fail_object<_cl_kernel>(errcode_ret, CL_INVALID_PROGRAM);
  if (inject("clCreateKernel")) return fail_object<_cl_kernel>(errcode_ret, kInjected);
  return l->clCreateKernel(program, name, errcode_ret);
}

cl_mem clCreateBuffer(cl_context context, cl_mem_flags flags, size_t size, void *host_ptr,
                      cl_int *errcode_ret) {
  const Loader *l = loader();
  if (l == nullptr) return fail_object<_cl_mem>(errcode_ret, CL_INVALID_CONTEXT);
  if (inject("clCreateBuffer")) return fail_object<_cl_mem>(errcode_ret, kInjected);
  return l->clCreateBuffer(context, flags, size, host_ptr, errcode_ret);
}

// Calls are counted across all kernels and argument indexes: "clSetKernelArg:3" lets the first
// three arguments set in the process through, whichever kernel they belong to.
cl_int clSetKernelArg(cl_kernel kernel, cl_uint index, size_t size, const void *value) {
  const Loader *l = loader();
  if (l == nullptr) return CL_INVALID_KERNEL;
  if (inject("clSetKernelArg")) return kInjected;
  return l->clSetKernelArg(kernel, index, size, value);
}

// On an injected failure nothing is mapped and event is left unwritten, so the caller must not
// wait on it.
void *clEnqueueMapBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking,
                         cl_map_flags flags, size_t offset, size_t size, cl_uint num_events,
                         const cl_event *events, cl_event *event, cl_int *errcode_ret) {
  const Loader *l = loader();
  if (l == nullptr) return fail_object<void>(errcode_ret, CL_INVALID_COMMAND_QUEUE);
  if (inject("clEnqueueMapBuffer")) return fail_object<void>(errcode_ret, kInjected);
  return l->clEnqueueMapBuffer(queue, buffer, blocking, flags, offset, size, num_events, events,
                               event, errcode_ret);
}

// An injected failure is not forwarded, so the region remains mapped as far as the real runtime is
// concerned.
cl_int clEnqueueUnmapMemObject(cl_command_queue queue, cl_mem memobj, void *mapped,
                               cl_uint num_events, const cl_event *events, cl_event *event) {
  const Loader *l = loader();
  if (l == nullptr) return CL_INVALID_COMMAND_QUEUE;
  if (inject("clEnqueueUnmapMemObject")) return kInjected;
  return l->clEnqueueUnmapMemObject(queue, memobj, mapped, num_events, events, event);
}

// An injected failure enqueues no work and leaves event unwritten; commands enqueued earlier are
// unaffected.
cl_int clEnqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel, cl_uint dims,
                              const size_t *offset, const size_t *global, const size_t *local,
                              cl_uint num_events, const cl_event *events, cl_event *event) {
  const Loader *l = loader();
  if (l == nullptr) return CL_INVALID_COMMAND_QUEUE;
  if (inject("clEnqueueNDRangeKernel")) return kInjected;
  return l->clEnqueueNDRangeKernel(queue, kernel, dims, offset, global, local, num_events, events,
                                   event);
}

// An injected failure returns without waiting, so commands enqueued earlier may still be running
// afterwards.
cl_int clFinish(cl_command_queue queue) {
  const Loader *l = loader();
  if (l == nullptr) return CL_INVALID_COMMAND_QUEUE;
  if (inject("clFinish")) return kInjected;
  return l->clFinish(queue);
}

// Releases are never failed on purpose: a leak would only hide the fault.
cl_int clReleaseMemObject(cl_mem memobj) {
  // Without a loader the create calls above return null, so there is no object from this library
  // left to release; the release calls then just report an invalid handle.
  const Loader *l = loader();
  return l == nullptr ? CL_INVALID_MEM_OBJECT : l->clReleaseMemObject(memobj);
}

cl_int clReleaseKernel(cl_kernel kernel) {
  const Loader *l = loader();
  return l == nullptr ? CL_INVALID_KERNEL : l->clReleaseKernel(kernel);
}

cl_int clReleaseProgram(cl_program program) {
  const Loader *l = loader();
  return l == nullptr ? CL_INVALID_PROGRAM : l->clReleaseProgram(program);
}

cl_int clReleaseCommandQueue(cl_command_queue queue) {
  const Loader *l = loader();
  return l == nullptr ? CL_INVALID_COMMAND_QUEUE : l->clReleaseCommandQueue(queue);
}

cl_int clReleaseContext(cl_context context) {
  const Loader *l = loader();
  return l == nullptr ? CL_INVALID_CONTEXT : l->clReleaseContext(context);
}

}  // extern "C"
