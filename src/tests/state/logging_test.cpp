// The log filter: its syntax, the default and per-target matching.
#include <gtest/gtest.h>

#include "zolv_desktop_lib/logging.hpp"

namespace zolv_runtime::logging {
namespace {

using L = spdlog::level::level_enum;

// Rules match whole `::` segments, not plain text prefixes. The rule for p2p::kad covers p2p::kad
// and p2p::kad::query, while p2p::kademlia_other, which begins with the same letters, falls back
// to info.
TEST(LogFilter, DefaultKeepsInfoAndLowersDhtAndSwarm) {
  const Filter f = default_filter();
  EXPECT_EQ(f.level_for("zolv_desktop_lib::state"), L::info);
  EXPECT_EQ(f.level_for("zolv_network::node"), L::info);
  EXPECT_EQ(f.level_for("p2p::kad"), L::warn);
  EXPECT_EQ(f.level_for("p2p::kad::query"), L::warn);
  EXPECT_EQ(f.level_for("p2p::swarm"), L::warn);
  EXPECT_EQ(f.level_for("p2p::kademlia_other"), L::info);
}

// The most specific rule wins: with zolv_network=debug and zolv_network::node=error, the node
// target gets err and zolv_network::swarm gets debug. A target named without a level means trace,
// and a filter without a bare level leaves unmatched targets at err. Case and surrounding blanks
// do not matter, but one bad part rejects the whole text.
TEST(LogFilter, Parse) {
  struct Case {
    const char* text;
    bool parses;
    const char* target;
    L level;
  } cases[] = {
      {"info,zolv_network::node=debug", true, "zolv_network::node", L::debug},
      {"info,zolv_network::node=debug", true, "zolv_network::nodes", L::info},
      {"info,zolv_network::node=debug", true, "zolv_network::node::inner", L::debug},
      {"warn,zolv_network=debug,zolv_network::node=error", true, "zolv_network::node", L::err},
      {"warn,zolv_network=debug,zolv_network::node=error", true, "zolv_network::swarm", L::debug},
      {"debug", true, "anything", L::debug},
      {"zolv_desktop_lib=trace", true, "zolv_desktop_lib::state", L::trace},
      {"zolv_desktop_lib=trace", true, "other", L::err},
      {"zolv_desktop_lib", true, "zolv_desktop_lib::state", L::trace},
      {" INFO , p2p::kad = off ", true, "p2p::kad", L::off},
      {"info,x=loud", false, "", L::info},
      {"info,=debug", false, "", L::info},
      {"", false, "", L::info},
      {"bad target!", false, "", L::info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto f = parse_filter(c.text);
    // A wrong parse result ends the whole test here, so the check below is skipped just for texts
    // that were rightly rejected.
    ASSERT_EQ(f.has_value(), c.parses);
    if (f) {
      EXPECT_EQ(f->level_for(c.target), c.level);
    }
  }
}

}  // namespace
}  // namespace zolv_runtime::logging

namespace zolv_runtime::logging {
namespace {

// The install holds for the whole process and succeeds once, so this test needs to be the first
// caller of init in its process. The variable has to be set before that call.
TEST(Logging, InstallsOnceWithTheFilterFromTheEnvironment) {
  ::setenv("ZOLV_LOG", "warn,zolv_desktop_lib::state=debug,p2p=debug", 1);
  auto early = logger("zolv_desktop_lib::state::early");  // made before the install
  ASSERT_TRUE(init(Output::Stderr).has_value());
  EXPECT_EQ(logger("zolv_desktop_lib::state")->level(), spdlog::level::debug);
  // The install also sets the level of loggers handed out earlier; `early` falls under the
  // zolv_desktop_lib::state rule.
  EXPECT_EQ(early->level(), spdlog::level::debug);
  EXPECT_EQ(logger("zolv_desktop_lib::keystore")->level(), spdlog::level::warn);
  // The libraries' targets, made after the install, follow the same prefix rules and write
  // through the same sinks as the application's.
  EXPECT_EQ(logger(kP2pQuic)->level(), spdlog::level::debug);
  // No rule in the variable covers this target, so it gets the bare warn.
  EXPECT_EQ(logger(kMdns)->level(), spdlog::level::warn);
  // The sinks are compared as pointers, so equality means the very same sink objects and not just
  // similar ones.
  EXPECT_EQ(logger(kP2pQuic)->sinks(), logger(kDesktop)->sinks());
  EXPECT_EQ(logger(kPanicDelete)->sinks(), logger(kDesktop)->sinks());
  const auto again = init(Output::Stderr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Unable to install global subscriber");
  ::unsetenv("ZOLV_LOG");
  // The install cannot be undone, so the default filter is put in place for whatever runs later in
  // this process.
  set_filter(default_filter());
}

}  // namespace
}  // namespace zolv_runtime::logging
