// The stream writer's CPU placement: CPU 1 alone for a LiDAR-only capture,
// the thread's own default set otherwise, nothing when the default is unknown.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <thread>

#include "core/link/transport_session_writer.h"

namespace {

cpu_set_t current() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
  return set;
}

TEST(StreamWriterAffinity, LidarOnlyPinsCpuOneAndDefaultRestores) {
  std::thread([] {
    const cpu_set_t defaults = current();
    if (!CPU_ISSET(1, &defaults) || CPU_COUNT(&defaults) < 2) GTEST_SKIP() << "CPU 1 is not available to this test";
    stream_writer_affinity state = stream_writer_affinity::default_set;
    apply_stream_writer_affinity_policy(stream_writer_affinity::lidar_only, &state, &defaults);
    EXPECT_EQ(state, stream_writer_affinity::lidar_only);
    cpu_set_t pinned = current();
    EXPECT_EQ(CPU_COUNT(&pinned), 1);
    EXPECT_TRUE(CPU_ISSET(1, &pinned));
    apply_stream_writer_affinity_policy(stream_writer_affinity::default_set, &state, &defaults);
    EXPECT_EQ(state, stream_writer_affinity::default_set);
    cpu_set_t restored = current();
    EXPECT_TRUE(CPU_EQUAL(&restored, &defaults));
  }).join();
}

TEST(StreamWriterAffinity, WithoutCpuOneOrDefaultNothingIsPinned) {
  std::thread([] {
    const cpu_set_t before = current();
    cpu_set_t only_zero;
    CPU_ZERO(&only_zero);
    CPU_SET(0, &only_zero);
    if (!CPU_ISSET(0, &before)) GTEST_SKIP() << "CPU 0 is not available to this test";
    stream_writer_affinity state = stream_writer_affinity::default_set;
    // CPU 1 outside the default set: the default set is the target.
    apply_stream_writer_affinity_policy(stream_writer_affinity::lidar_only, &state, &only_zero);
    EXPECT_EQ(state, stream_writer_affinity::lidar_only);
    cpu_set_t now = current();
    EXPECT_TRUE(CPU_EQUAL(&now, &only_zero));
    // No default known: the state follows, the placement does not change.
    apply_stream_writer_affinity_policy(stream_writer_affinity::default_set, &state, nullptr);
    EXPECT_EQ(state, stream_writer_affinity::default_set);
    now = current();
    EXPECT_TRUE(CPU_EQUAL(&now, &only_zero));
  }).join();
}

}  // namespace
