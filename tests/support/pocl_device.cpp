/*
 * Opens the OpenCL loader at run time, looks up two entry points by name and asks the platforms in
 * turn for a CPU device; the reason for failure is set beforehand and cleared by the first match.
 */
#include "support/pocl_device.hpp"

#include <dlfcn.h>

#include <cstdint>

namespace orvex::test {

std::string pocl_unusable() {
  void *l = dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (l == nullptr) return "no-loader";
  using Platforms = int32_t (*)(uint32_t, void **, uint32_t *);
  using Devices = int32_t (*)(void *, uint64_t, uint32_t, void **, uint32_t *);
  auto platforms = reinterpret_cast<Platforms>(dlsym(l, "clGetPlatformIDs"));
  auto devices = reinterpret_cast<Devices>(dlsym(l, "clGetDeviceIDs"));
  std::string why = "no OpenCL platform with a CPU device (pocl-opencl-icd)";
  uint32_t n = 0;
  void *ids[8];
  if (platforms != nullptr && devices != nullptr && platforms(8, ids, &n) == 0) {
    // `n` counts the platforms available, which may exceed the eight that `ids` holds.
    for (uint32_t i = 0; i < n && i < 8; ++i) {
      void *d = nullptr;
      uint32_t found = 0;
      if (devices(ids[i], 1u << 1 /* CPU */, 1, &d, &found) == 0 && found > 0) why.clear();
    }
  }
  return why;
}

}  // namespace orvex::test
