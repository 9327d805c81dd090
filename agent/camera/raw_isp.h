// The ISP child process: the agent re-executes itself with --raw-isp-worker
// and serves ISP requests on the inherited socket descriptor.
#pragma once

#include <cstdint>

// The child's whole life; 0 after the peer closed the socket, else non-zero.
int raw_isp_mjpeg_worker_main(int fd, uint32_t worker_index, uint32_t width, uint32_t height,
                              uint32_t fps, uint32_t max_output_bytes, uint32_t jpeg_quality);
