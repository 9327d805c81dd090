// The wipe of every string in a parsed request: strings at any depth, member
// names kept, and a request nested as deep as its bytes allow walked without
// running the thread's stack out.
#include "common/secret_input.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SecretInput, WipeStringsReachesEveryDepth) {
  nlohmann::json v = nlohmann::json::parse(R"({"password":"hunter2","list":[1,"ab",{"k":"xyz"}]})");
  orvex_web::wipeStrings(v);
  EXPECT_EQ(v["password"], std::string(7, '\0'));
  EXPECT_EQ(v["list"][1], std::string(2, '\0'));
  EXPECT_EQ(v["list"][2]["k"], std::string(3, '\0'));
  EXPECT_EQ(v["list"][0], 1);

  // Half a million levels: the recursive walk this replaced overflowed the
  // stack far sooner.
  constexpr size_t kDepth = 500000;
  std::string deep(kDepth, '[');
  deep += "\"secret\"";
  deep.append(kDepth, ']');
  nlohmann::json nested = nlohmann::json::parse(deep);
  orvex_web::wipeStrings(nested);
  const nlohmann::json *inner = &nested;
  while (inner->is_array()) inner = &(*inner)[0];
  EXPECT_EQ(*inner, std::string(6, '\0'));
}

}  // namespace
