// The main of every test program: the private /run and /var/lib first (before
// any thread exists), then the tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/private_run.hpp"

int main(int argc, char **argv) {
  orvex::test::enter_private_run();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
