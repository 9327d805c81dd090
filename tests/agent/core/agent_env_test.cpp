// Environment reads and writes under the agent's environment lock.
#include "core/agent_env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// Takes one variable through unset, set, a second set that keeps the old value, and unset again,
// checking what two readers return and leave in the caller's storage. When the name is missing,
// the buffer reader empties its buffer but the string reader leaves its string alone. Steps share
// buf, s and the process environment, so their order matters.
TEST(AgentEnv, CopyResults) {
  ASSERT_EQ(agent_unsetenv("ORVEX_TEST_ENV_VALUE"), 0);
  char buf[8] = "junk";
  EXPECT_EQ(agent_getenv_copy("ORVEX_TEST_ENV_VALUE", buf, sizeof buf), -ENOENT);
  EXPECT_STREQ(buf, "");
  std::string s = "keep";
  EXPECT_EQ(agent_getenv_string("ORVEX_TEST_ENV_VALUE", &s), -ENOENT);
  EXPECT_EQ(s, "keep");

  ASSERT_EQ(agent_setenv("ORVEX_TEST_ENV_VALUE", "1234567", 1), 0);
  // Seven characters and the terminator fill the 8 bytes exactly.
  EXPECT_EQ(agent_getenv_copy("ORVEX_TEST_ENV_VALUE", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "1234567");
  // One byte short for the terminator.
  EXPECT_EQ(agent_getenv_copy("ORVEX_TEST_ENV_VALUE", buf, 7), -ERANGE);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(agent_getenv_string("ORVEX_TEST_ENV_VALUE", &s), 0);
  EXPECT_EQ(s, "1234567");

  // overwrite 0 keeps the present value.
  ASSERT_EQ(agent_setenv("ORVEX_TEST_ENV_VALUE", "x", 0), 0);
  EXPECT_EQ(agent_getenv_copy("ORVEX_TEST_ENV_VALUE", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "1234567");

  EXPECT_EQ(agent_getenv_copy(nullptr, buf, sizeof buf), -EINVAL);
  EXPECT_EQ(agent_getenv_copy("ORVEX_TEST_ENV_VALUE", buf, 0), -EINVAL);
  EXPECT_EQ(agent_setenv("BAD=NAME", "1", 1), -EINVAL);
  EXPECT_EQ(agent_unsetenv("ORVEX_TEST_ENV_VALUE"), 0);
}

}  // namespace
