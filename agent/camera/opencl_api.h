// The part of OpenCL the GPU RAW12 encoder uses, declared here so that the
// agent neither links an OpenCL library nor needs its headers: the board's
// driver (libMaliOpenCL.so.1) is opened at run time and resolved entry point
// by entry point. Types and values are those of the OpenCL 1.2 C ABI.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex_cl {

using cl_int = int32_t;
using cl_uint = uint32_t;
using cl_ulong = uint64_t;
using cl_bool = cl_uint;
using cl_bitfield = cl_ulong;
using cl_device_type = cl_bitfield;
using cl_mem_flags = cl_bitfield;
using cl_map_flags = cl_bitfield;
using cl_command_queue_properties = cl_bitfield;
using cl_program_build_info = cl_uint;
using cl_context_properties = intptr_t;

using cl_platform_id = struct _cl_platform_id *;
using cl_device_id = struct _cl_device_id *;
using cl_context = struct _cl_context *;
using cl_command_queue = struct _cl_command_queue *;
using cl_mem = struct _cl_mem *;
using cl_program = struct _cl_program *;
using cl_kernel = struct _cl_kernel *;
using cl_event = struct _cl_event *;

// Error codes are negative, so a status is compared with this value, not tested as a boolean.
inline constexpr cl_int CL_SUCCESS = 0;
// As the blocking argument of a map call it makes the call return only when the pointer can be
// used.
inline constexpr cl_bool CL_TRUE = 1;
inline constexpr cl_device_type CL_DEVICE_TYPE_GPU = 1u << 2;
// The memory flags describe access from the kernel's side, not the host's: a buffer the kernel
// only fills is write-only even though the host reads it.
inline constexpr cl_mem_flags CL_MEM_WRITE_ONLY = 1u << 1;
inline constexpr cl_mem_flags CL_MEM_READ_ONLY = 1u << 2;
// Asks the runtime for host-accessible memory, which the host then reaches by mapping.
inline constexpr cl_mem_flags CL_MEM_ALLOC_HOST_PTR = 1u << 4;
inline constexpr cl_map_flags CL_MAP_READ = 1u << 0;
inline constexpr cl_map_flags CL_MAP_WRITE = 1u << 1;
inline constexpr cl_program_build_info CL_PROGRAM_BUILD_LOG = 0x1183;

// The entry points, in the order the encoder resolves them.
struct Api {
  void *library;
  // No OpenCL header checks these signatures, so each must match the driver's ABI exactly; a wrong
  // one would compile and fail at run time. Calls returning cl_int return their status.
  cl_int (*clGetPlatformIDs)(cl_uint, cl_platform_id *, cl_uint *);
  cl_int (*clGetDeviceIDs)(cl_platform_id, cl_device_type, cl_uint, cl_device_id *, cl_uint *);
  // Calls that create an object return its handle and put the status in the last argument instead.
  cl_context (*clCreateContext)(const cl_context_properties *, cl_uint, const cl_device_id *,
                                void (*)(const char *, const void *, size_t, void *), void *,
                                cl_int *);
  cl_command_queue (*clCreateCommandQueue)(cl_context, cl_device_id, cl_command_queue_properties,
                                           cl_int *);
  // The size array gives the length of each source string; without it the strings must end in a
  // null byte.
  cl_program (*clCreateProgramWithSource)(cl_context, cl_uint, const char **, const size_t *,
                                          cl_int *);
  // Without a callback the call returns only after the build has ended.
  cl_int (*clBuildProgram)(cl_program, cl_uint, const cl_device_id *, const char *,
                           void (*)(cl_program, void *), void *);
  cl_int (*clGetProgramBuildInfo)(cl_program, cl_device_id, cl_program_build_info, size_t, void *,
                                  size_t *);
  cl_kernel (*clCreateKernel)(cl_program, const char *, cl_int *);
  cl_mem (*clCreateBuffer)(cl_context, cl_mem_flags, size_t, void *, cl_int *);
  // For a buffer argument the size is that of the cl_mem handle and the pointer leads to the
  // handle, not to the data.
  cl_int (*clSetKernelArg)(cl_kernel, cl_uint, size_t, const void *);
  // The returned pointer is valid until the unmap; a kernel must not use the buffer while it is
  // mapped for writing.
  void *(*clEnqueueMapBuffer)(cl_command_queue, cl_mem, cl_bool, cl_map_flags, size_t, size_t,
                              cl_uint, const cl_event *, cl_event *, cl_int *);
  cl_int (*clEnqueueUnmapMemObject)(cl_command_queue, cl_mem, void *, cl_uint, const cl_event *,
                                    cl_event *);
  cl_int (*clEnqueueNDRangeKernel)(cl_command_queue, cl_kernel, cl_uint, const size_t *,
                                   const size_t *, const size_t *, cl_uint, const cl_event *,
                                   cl_event *);
  // Blocks until all commands queued so far have completed.
  cl_int (*clFinish)(cl_command_queue);
  // The release calls drop one reference each; the object goes when none is left.
  cl_int (*clReleaseMemObject)(cl_mem);
  cl_int (*clReleaseKernel)(cl_kernel);
  cl_int (*clReleaseProgram)(cl_program);
  cl_int (*clReleaseCommandQueue)(cl_command_queue);
  cl_int (*clReleaseContext)(cl_context);
};

}  // namespace orvex_cl
