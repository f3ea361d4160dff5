/*
 * Runs a table of arguments through ParseLink and compares both the kind and the code of each
 * result.
 */
#include "app/links.h"

#include <gtest/gtest.h>

namespace qv::app {
namespace {

TEST(ParseLink, OnlyTheTwoFormsCount) {
  struct Case {
    const char* arg;
    Link::Kind kind;
    const char* code;
  };
  // The 12 characters up to "l" are the longest code taken; one more is refused. "opener" and the
  // "x" in front show that neither end of the link may carry extra text.
  const Case cases[] = {
      {"quarryvane://open", Link::kOpen, ""},
      {"QuarryVane://OPEN/", Link::kOpen, ""},
      {"quarryvane://join/ab-cd", Link::kJoin, "ABCD"},
      {"quarryvane://join/abcdefghijkl", Link::kJoin, "ABCDEFGHIJKL"},
      {"quarryvane://join/abc", Link::kNone, ""},            // too short
      {"quarryvane://join/abcdefghijklm", Link::kNone, ""},  // too long
      {"quarryvane://join/ab cd", Link::kNone, ""},
      {"quarryvane://join/ab;rm -rf ~", Link::kNone, ""},
      {"quarryvane://open?x=$(id)", Link::kNone, ""},
      {"quarryvane://opener", Link::kNone, ""},
      {"xquarryvane://open", Link::kNone, ""},
      {"https://example.com/quarryvane://open", Link::kNone, ""},
      {"", Link::kNone, ""},
  };
  for (const auto& c : cases) {
    auto link = ParseLink(c.arg);
    // EXPECT lets the remaining rows run after a mismatch, and the printed argument tells which
    // row failed.
    EXPECT_EQ(link.kind, c.kind) << c.arg;
    EXPECT_EQ(link.code, c.code) << c.arg;
  }
}

}  // namespace
}  // namespace qv::app
