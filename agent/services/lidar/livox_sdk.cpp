// The Livox SDK opened at run time; see livox_sdk.h.
#include "services/lidar/livox_sdk.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "base/agent_log.h"

namespace {

std::atomic<const livox_sdk_ops *> g_installed{nullptr};
std::mutex g_open_lock;
const livox_sdk_ops *g_library_ops = nullptr;
bool g_tried = false;

}  // namespace

void livox_sdk_set_ops(const livox_sdk_ops *ops) { g_installed.store(ops); }

const livox_sdk_ops *livox_sdk_get() {
  if (const livox_sdk_ops *ops = g_installed.load()) return ops;
  std::lock_guard<std::mutex> hold(g_open_lock);
  if (g_tried) return g_library_ops;
  g_tried = true;
  // Kept open for the whole life of the process: the table points into it.
  void *library = dlopen(LIVOX_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char *why = dlerror();
    agent_log("orvex-agent: Livox SDK unavailable: %s\n", why != nullptr ? why : LIVOX_SDK_LIBRARY);
    return nullptr;
  }
  auto entry = reinterpret_cast<livox_sdk_entry_fn>(dlsym(library, LIVOX_SDK_ENTRY));
  const livox_sdk_ops *ops = entry != nullptr ? entry() : nullptr;
  if (ops == nullptr) {
    agent_log("orvex-agent: Livox SDK unavailable: %s has no %s\n", LIVOX_SDK_LIBRARY, LIVOX_SDK_ENTRY);
    dlclose(library);
    return nullptr;
  }
  g_library_ops = ops;
  return ops;
}
