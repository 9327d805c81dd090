// Livox batches as the encoder and the packet merge take them, for the
// tests and the benchmarks.
#pragma once

#include <cstring>
#include <memory>

#include "services/lidar/lidar_records.h"

namespace orvex::test {

// A zeroed Mid-360 batch (orvex_lidar_batch) or packet (orvex_livox_batch):
// model 1, device type 9, time type 1, Cartesian points (data type 1), and
// no points yet.
template <class Batch = orvex_lidar_batch>
std::unique_ptr<Batch> empty_livox_batch() {
  auto b = std::make_unique<Batch>();
  std::memset(b.get(), 0, sizeof *b);
  b->model = 1;
  b->device_type = 9;
  b->time_type = 1;
  b->data_type = 1;
  return b;
}

}  // namespace orvex::test
