// The switch to the simulated RAW8 ISP platform; see raw_isp_sim_platform.h.
#include "raw_isp_sim_platform.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The tables are installed only after the library's entry has succeeded, so each false return
// leaves the platform settings as they were.
bool raw_isp_select_platform(raw_isp_platform_use use) {
  const char *v = std::getenv("ORVEX_RAW_ISP_PLATFORM");
  if (v == nullptr || v[0] == '\0') return false;
  if (std::strcmp(v, "simulated") != 0) {
    std::fprintf(stderr,
                 "orvex-agent: ignoring ORVEX_RAW_ISP_PLATFORM=%s (only \"simulated\" is known); "
                 "using the board's libraries\n",
                 v);
    return false;
  }
  std::fprintf(stderr,
               "orvex-agent: WARNING: SIMULATED RAW ISP PLATFORM selected by "
               "ORVEX_RAW_ISP_PLATFORM=simulated: software ISP, libjpeg-turbo encoder%s; "
               "not for a board\n",
               use == raw_isp_platform_use::daemon ? ", simulated carrier /dev/video11" : "");
  // Kept open for the whole life of the process: the tables point into it.
  void *library = dlopen(ORVEX_SIM_PLATFORM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW makes unresolved functions fail here and not at their first call.
  if (library == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char *why = dlerror();
    std::fprintf(stderr, "orvex-agent: cannot load the simulated platform %s: %s\n",
                 ORVEX_SIM_PLATFORM_LIBRARY, why != nullptr ? why : "unknown error");
    return false;
  }
  auto open = reinterpret_cast<orvex_sim_platform_open_fn>(dlsym(library, ORVEX_SIM_PLATFORM_ENTRY));
  // Static because raw_isp_platform_set receives an address inside it, which must stay valid after
  // this function returns.
  static orvex_platform_tables tables{};
  // The null test comes first, so a missing entry is never called.
  if (open == nullptr ||
      open(use == raw_isp_platform_use::daemon ? 1 : 0, &tables) != 0) {
    std::fprintf(stderr, "orvex-agent: the simulated platform %s has no usable %s\n",
                 ORVEX_SIM_PLATFORM_LIBRARY, ORVEX_SIM_PLATFORM_ENTRY);
    // Unloading is possible here because no pointer into the library has been installed yet.
    dlclose(library);
    return false;
  }
  raw_isp_platform_set(&tables.isp);
  if (tables.carrier != nullptr) vyre_carrier_set_ops(tables.carrier);
  return true;
}
