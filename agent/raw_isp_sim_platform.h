// The simulated platform of the RAW8 ISP path in the orvex-agent program:
// selected only by ORVEX_RAW_ISP_PLATFORM=simulated in the agent's
// environment (tests and scripts/run set it; a board's start never does).
// The simulation is not part of the program: the switch opens the shared
// library liborvex-sim-platform.so.1 (found on the library path, as the
// board's own libraries are) and installs the tables it hands over.
#pragma once

#include "camera/carrier_rgb888.h"
#include "camera/raw_isp_platform.h"

enum class raw_isp_platform_use { child, daemon };

// With ORVEX_RAW_ISP_PLATFORM=simulated loads the simulated platform and
// installs its software ISP, libjpeg-turbo encoder and (for the daemon) the
// simulated carrier device, with a warning on standard error; any other
// non-empty value is logged and ignored. A library that cannot be loaded is
// logged and nothing is installed (the ISP and carrier set-ups then fail with
// their own log lines). Returns true when the simulation was installed.
bool raw_isp_select_platform(raw_isp_platform_use use);

// What the simulated platform library hands over.
struct orvex_platform_tables {
  raw_isp_platform isp;
  const vyre_carrier_ops *carrier;  // null unless asked for
};

inline constexpr char ORVEX_SIM_PLATFORM_LIBRARY[] = "liborvex-sim-platform.so.1";
// The library's one entry, with C linkage: fills `out` (tables that live as
// long as the process) and returns 0; makes the carrier device only when
// `with_carrier` is non-zero.
inline constexpr char ORVEX_SIM_PLATFORM_ENTRY[] = "orvex_sim_platform_open";
using orvex_sim_platform_open_fn = int (*)(int with_carrier, orvex_platform_tables *out);
