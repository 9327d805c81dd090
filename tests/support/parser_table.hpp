// Table-driven checks of a strict frame parser: each row changes a valid
// golden frame in one way and names the exact text the parser must throw, or
// nothing when the changed frame must still be accepted.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvex/frame.hpp"

namespace orvex::test {

struct ParserRow {
  std::string name;
  std::function<void(Frame &)> mutate;
  std::string error;  // empty: the frame must be accepted
};

template <typename Parser>
void runParserTable(const Frame &golden, const std::vector<ParserRow> &rows, Parser parse) {
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Frame f = golden;
    row.mutate(f);
    if (row.error.empty()) {
      EXPECT_NO_THROW((void)parse(f));
      continue;
    }
    try {
      (void)parse(f);
      ADD_FAILURE() << "accepted, expected \"" << row.error << "\"";
    } catch (const std::runtime_error &e) {
      EXPECT_EQ(std::string(e.what()), row.error);
    }
  }
}

}  // namespace orvex::test
