// The simulated platform of the RAW8 ISP path in the orvex-agent program:
// selected only by ORVEX_RAW_ISP_PLATFORM=simulated in the agent's
// environment (tests and scripts/run set it; a board's start never does).
#pragma once

enum class raw_isp_platform_use { child, daemon };

// With ORVEX_RAW_ISP_PLATFORM=simulated installs the software ISP, the
// libjpeg-turbo encoder and (for the daemon) the simulated carrier device,
// with a warning on standard error; any other non-empty value is logged and
// ignored. Returns true when the simulation was installed.
bool raw_isp_select_platform(raw_isp_platform_use use);
