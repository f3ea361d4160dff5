/*
 * Runs ParseArgs over a table of command lines and compares the outcome with the expected status,
 * options and links. Lines that should end the program are checked for their status and the usage
 * text alone; the others have their options and links compared in full.
 */
#include "app/options.h"

#include <gtest/gtest.h>

namespace qv::app {
namespace {

TEST(ParseArgs, EveryDocumentedForm) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    // -1 means the program goes on. With 0 or more, `want` and `links` are not compared, so those
    // rows hold placeholders.
    int exit_code;
    Options want;
    V links;
  };
  Options def;
  // Starts from default Options and changes what the row names, so a row also proves that the
  // other options kept their defaults.
  auto with = [&](auto f) {
    Options o;
    f(o);
    return o;
  };
  std::vector<Case> cases = {
      {{}, -1, def, {}},
      {{"-minimized"}, -1, with([](Options& o) { o.minimized = true; }), {}},
      {{"--minimized=false"}, -1, def, {}},
      {{"--minimized=true", "-as", "Ann"}, -1, with([](Options& o) {
         o.minimized = true;
         o.as = "Ann";
       }),
       {}},
      {{"--simulate=customs", "--peer", "Bob", "-server=https://x"}, -1, with([](Options& o) {
         o.simulate = "customs";
         o.peer = "Bob";
         o.server = "https://x";
       }),
       {}},
      // A switch never takes the next argument: it is the first positional one.
      {{"-minimized", "true"}, -1, with([](Options& o) { o.minimized = true; }), {"true"}},
      // Parsing stops at the first non-option or after "--"; links anywhere are collected too.
      {{"open", "-as", "Ann"}, -1, def, {"open", "-as", "Ann"}},
      {{"--", "-minimized"}, -1, def, {"-minimized"}},
      {{"-minimized", "QuarryVane://join/ABC", "QuarryVane://join/ABC"}, -1,
       with([](Options& o) { o.minimized = true; }), {"QuarryVane://join/ABC", "QuarryVane://join/ABC"}},
      {{"-as=quarryvane://open"}, -1, with([](Options& o) { o.as = "quarryvane://open"; }), {}},
      {{"-h"}, 0, def, {}},
      {{"--help"}, 0, def, {}},
      {{"-unknown"}, 2, def, {}},
      {{"-as"}, 2, def, {}},
      {{"-minimized=maybe"}, 2, def, {}},
      {{"---as=x"}, 2, def, {}},
  };
  for (auto& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    // Names the command line in a failure, since the rows share the same expectations.
    SCOPED_TRACE(joined);
    auto p = ParseArgs(c.args);
    EXPECT_EQ(p.exit_code, c.exit_code);
    if (c.exit_code >= 0) {
      // Help and errors both carry the usage text, so one check serves status 0 and 2.
      EXPECT_NE(p.message.find("Usage of quarryvane"), std::string::npos);
      continue;
    }
    EXPECT_EQ(p.options.minimized, c.want.minimized);
    EXPECT_EQ(p.options.as, c.want.as);
    EXPECT_EQ(p.options.simulate, c.want.simulate);
    EXPECT_EQ(p.options.peer, c.want.peer);
    EXPECT_EQ(p.options.server, c.want.server);
    // Compares order and repeats too: a link given twice as a positional argument must appear
    // twice.
    EXPECT_EQ(p.links, c.links);
  }
}

}  // namespace
}  // namespace qv::app
