// Environment reads and writes under the agent's environment lock.
#include "base/agent_env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(AgentEnv, CopyResults) {
  ASSERT_EQ(agent_unsetenv("ORVEX_TEST_ENV_VALUE"), 0);
  char buf[8] = "junk";
  // A missing variable empties the caller's buffer, so old content cannot pass for a value; the
  // string reader below leaves its target untouched instead.
  EXPECT_EQ(agent_getenv_copy("ORVEX_TEST_ENV_VALUE", buf, sizeof buf), -ENOENT);
  EXPECT_STREQ(buf, "");
  std::string s = "keep";
  EXPECT_EQ(agent_getenv_string("ORVEX_TEST_ENV_VALUE", &s), -ENOENT);
  EXPECT_EQ(s, "keep");

  // Seven characters and the terminator fill the 8-byte buffer exactly.
  ASSERT_EQ(agent_setenv("ORVEX_TEST_ENV_VALUE", "1234567", 1), 0);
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

  // A null name, a buffer without room for a terminator and a name containing '=' are refused as
  // invalid arguments.
  EXPECT_EQ(agent_getenv_copy(nullptr, buf, sizeof buf), -EINVAL);
  EXPECT_EQ(agent_getenv_copy("ORVEX_TEST_ENV_VALUE", buf, 0), -EINVAL);
  EXPECT_EQ(agent_setenv("BAD=NAME", "1", 1), -EINVAL);
  EXPECT_EQ(agent_unsetenv("ORVEX_TEST_ENV_VALUE"), 0);
}

}  // namespace

TEST(AgentEnv, SwitchReaders) {
  const char *name = "ORVEX_TEST_ENV_SWITCH";
  ASSERT_EQ(agent_unsetenv(name), 0);
  EXPECT_FALSE(agent_env_set(name));
  EXPECT_FALSE(agent_env_on(name));
  // Unset differs from empty: the first row below sets an empty value, and there the same
  // comparison holds.
  EXPECT_FALSE(agent_env_is(name, ""));
  EXPECT_EQ(agent_env_whole(name, 1, 9, 5), 5);
  struct Case {
    const char *value;
    bool on;
    long whole;  // within [1, 64], fallback 7
  };
  // Only the exact text "0" switches off, so "00" and the empty value count as on. Whole numbers
  // must fill the entire text and lie within 1 to 64, bounds included; "65", "12x" and the
  // 20-digit value, too large for a long, give the fallback. No row holds the value 7, so a result
  // of 7 means the fallback was used.
  const Case cases[] = {{"", true, 7},   {"0", false, 7},    {"1", true, 1},   {"64", true, 64},
                        {"65", true, 7}, {"12x", true, 7},   {"-3", true, 7},  {"99999999999999999999", true, 7},
                        {"00", true, 7}};
  for (const Case &c : cases) {
    ASSERT_EQ(agent_setenv(name, c.value, 1), 0);
    EXPECT_TRUE(agent_env_set(name)) << c.value;
    EXPECT_EQ(agent_env_on(name), c.on) << c.value;
    EXPECT_TRUE(agent_env_is(name, c.value)) << c.value;
    EXPECT_EQ(agent_env_whole(name, 1, 64, 7), c.whole) << c.value;
  }
  // A value longer than any fixed buffer still counts as set.
  ASSERT_EQ(agent_setenv(name, std::string(300, 'a').c_str(), 1), 0);
  EXPECT_TRUE(agent_env_set(name));
  EXPECT_TRUE(agent_env_on(name));
  // The comparison covers the whole value, not just its beginning.
  EXPECT_FALSE(agent_env_is(name, "a"));
  ASSERT_EQ(agent_unsetenv(name), 0);
}
