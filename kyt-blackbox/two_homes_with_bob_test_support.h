#pragma once
// Two data homes paired on loopback with running daemons, A with a live
// perch bob (a fresh `kyt ready`) that B's registry lists.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <string>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-json/json_reader.h"
#include "kyt-store/perch_liveness.h"

namespace kyt::testing {

class TwoHomesWithBob : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!loopback_only()) GTEST_SKIP() << "no private network namespace here";
    ASSERT_NO_FATAL_FAILURE(start_paired_on_loopback(a, b));
    bob = std::make_unique<cli::test::BackgroundKyt>(a.env, std::vector<std::string>{"ready", "bob"},
                                                     a.env.root() / "bg");
    ASSERT_TRUE(bob->wait_err("READY:bob\n")) << bob->err();
    // A is asked to advertise at each look, so B need not wait for its next
    // registry round.
    ASSERT_TRUE(eventually([&] {
      if (read_file(b.registry_dir() / "home.json").find("\"bob\"") != std::string::npos) return true;
      std::ofstream(a.identity() / "advertise-now") << "";
      return false;
    })) << logs();
  }
  std::string logs() const { return "A:\n" + a.log() + "B:\n" + b.log(); }
  // bob's record on A: its rest state, and whether it is live.
  std::string bob_on_a() const {
    const std::filesystem::path perch = a.env.kyt_home() / "ulkery" / "bob";
    auto info = json::parse(read_file(perch / "info.json"));
    const json::Value* rest = info && info->is_object() ? info->find("rest_state") : nullptr;
    return fmt::format("{}/{}", rest && rest->is_string() ? rest->as_string() : "-",
                       store::perch_is_live(perch) ? "live" : "not live");
  }

  DaemonHome a{"alpha"};
  DaemonHome b{"beta"};
  std::unique_ptr<cli::test::BackgroundKyt> bob;
};

}  // namespace kyt::testing
