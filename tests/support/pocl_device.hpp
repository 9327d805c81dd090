#pragma once

#include <string>

namespace orvex::test {

// Why pocl cannot run OpenCL kernels on this machine, or empty when it can:
// "no-loader" when the ICD loader itself (libOpenCL.so.1, installed by
// scripts/install-deps) is missing, which a test should fail on rather than
// skip; otherwise the reason no platform offers a CPU device. The GPU cases
// run in every build, ThreadSanitizer's included. The loader stays open: it
// keeps its platform list for the process.
std::string pocl_unusable();

}  // namespace orvex::test
