#pragma once
// Several data homes paired the way a person pairs machines, with commands
// only: each home's daemon runs in its own network namespace on one bridged
// link, the first home creates the subnet and the others join it with its
// current code. A link can be cut and healed while a scenario runs. Where
// namespaces cannot be made (or KYT_E2E_LOOPBACK=1 asks), the homes say so
// once and share this program's own network, each daemon on its own port,
// and no link can be cut.
// Header-only.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyt-blackbox/daemon_home_test_support.h"
#include "test-support/eventually.h"
#include "test-support/run_process.h"
#include "test-support/veth_namespaces.h"

namespace kyt::testing {

// Short pump periods, so gossip, notifications and context take a second or
// two rather than minutes.
inline constexpr std::string_view kQuickPumps =
    R"({"registry_pump_period_ms": 500, "notif_pump_period_ms": 500, "sync_pull_period_ms": 1000})";

class PairedHomes {
 public:
  // `names` are the homes' computer names; `settings` their daemon.json.
  PairedHomes(const std::vector<std::string>& names, std::string_view settings, std::string tag)
      : tag_(std::move(tag)), net_(next_net()) {
    const char* forced = std::getenv("KYT_E2E_LOOPBACK");
    if (forced == nullptr || std::string_view(forced) != "1") {
      ns_ = std::make_unique<BridgedNamespaces>(
          BridgeOptions{.ipv4_prefix = "10.81." + std::to_string(net_), .nodes = names.size(), .tag = tag_});
    }
    if (!namespaced()) say_fallback_once(ns_ ? ns_->skip_reason : "KYT_E2E_LOOPBACK=1");
    for (const auto& n : names) {
      homes_.push_back(std::make_unique<DaemonHome>(n));
      homes_.back()->configure(settings);
    }
    programs_.resize(homes_.size());
    if (!namespaced() && loopback_only()) {
      // This program's own network (the first data home moved it there) has
      // only its loopback, where beacons find nobody: give it one local
      // interface, as a machine with one network card has.
      const std::string link = "kyh" + std::to_string(net_);
      shared_ip_ = "10.82." + std::to_string(net_) + ".1";
      (void)run_process({"/usr/sbin/ip", "link", "add", link + "a", "type", "veth", "peer", "name", link + "b"},
                        {.env = clean_env()});
      (void)run_process({"/usr/sbin/ip", "addr", "replace", shared_ip_ + "/24", "dev", link + "a"}, {.env = clean_env()});
      (void)run_process({"/usr/sbin/ip", "link", "set", link + "b", "up"}, {.env = clean_env()});
      (void)run_process({"/usr/sbin/ip", "link", "set", link + "a", "up"}, {.env = clean_env()});
    }
  }
  // Each home has a namespace of its own (else all share this program's
  // loopback, and links cannot be cut).
  bool namespaced() const { return ns_ && ns_->ok; }

  DaemonHome& operator[](std::size_t i) { return *homes_[i]; }
  std::size_t size() const { return homes_.size(); }
  std::string netns(std::size_t i) const { return namespaced() ? ns_->nodes[i] : ""; }
  std::string ip(std::size_t i) const { return namespaced() ? ns_->ips[i] : shared_ip_; }

  // Starts every daemon in its namespace, creates `subnet` on the first home
  // and joins every other home to it with the code the first one shows.
  void start_and_pair(const std::string& subnet) {
    for (std::size_t i = 0; i < homes_.size(); ++i) ASSERT_NO_FATAL_FAILURE(start(i));
    DaemonHome& first = *homes_[0];
    auto created = first.run({"subnet", "create", subnet});
    ASSERT_TRUE(created.exited_with(0)) << created.describe() << first.log();
    for (std::size_t i = 1; i < homes_.size(); ++i) {
      std::optional<ProcessResult> joined;
      // A code read just before its 30 s step ends may be stale at the
      // member: read it again then.
      for (int attempt = 0; attempt < 3; ++attempt) {
        joined = homes_[i]->env.run({"subnet", "join", subnet, "--code", code_of(first, subnet)},
                                    {{"COMPUTERNAME", homes_[i]->computer}}, std::nullopt, std::chrono::seconds(150));
        if (joined->err.find("wrong code") == std::string::npos) break;
      }
      ASSERT_TRUE(joined->exited_with(0)) << joined->describe() << first.log() << homes_[i]->log();
      ASSERT_TRUE(joined->out.starts_with("JOINED SUBNET: " + subnet + "\n")) << joined->out;
    }
  }

  // Home `i` runs its daemon from `program` (a copy of kyt that an update
  // may replace) instead of this build's binary.
  void use_program(std::size_t i, std::filesystem::path program) { programs_[i] = std::move(program); }
  // `kyt <args>` in home `i` with its program.
  ProcessResult run(std::size_t i, const std::vector<std::string>& args, const EnvOverrides& extra = {}) const {
    std::vector<std::string> argv{program(i)};
    argv.insert(argv.end(), args.begin(), args.end());
    EnvOverrides env = homes_[i]->env.overrides();
    env["COMPUTERNAME"] = homes_[i]->computer;
    env["KYT_FORCE_LAUNCH_RUNG"] = "injob";
    for (const auto& [k, v] : extra) env[k] = v;
    ProcessOptions options;
    options.env = apply_env(clean_env(), env);
    options.timeout = std::chrono::seconds(60);
    return run_process(argv, options);
  }
  // Starts home `i`'s daemon in its namespace (again, after a stop).
  void start(std::size_t i) {
    if (programs_[i].empty()) {
      ASSERT_NO_FATAL_FAILURE(homes_[i]->start(netns(i)));
      return;
    }
    ProcessOptions options;
    options.env = apply_env(clean_env(), homes_[i]->env.overrides());
    options.env.push_back("KYT_FORCE_LAUNCH_RUNG=injob");
    options.env.push_back("COMPUTERNAME=" + homes_[i]->computer);
    std::vector<std::string> argv{program(i), "daemon", "start"};
    if (namespaced()) argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns_->nodes[i]});
    auto r = run_process(argv, options);
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    homes_[i]->started = true;
  }

  // Every daemon's log, headed by its computer name.
  std::string logs() const {
    std::string all;
    for (const auto& h : homes_) all += "--- " + h->computer + ":\n" + h->log();
    return all;
  }

  // Cuts home `i` off the link (its port on the bridge goes down), or puts
  // it back. False without namespaces.
  bool cut(std::size_t i) { return namespaced() && set_port(i, "down"); }
  bool heal(std::size_t i) { return namespaced() && set_port(i, "up"); }

  static std::string code_of(DaemonHome& home, const std::string& subnet) {
    auto shown = home.run({"--json", "subnet", "show-code", subnet});
    EXPECT_TRUE(shown.exited_with(0)) << shown.describe();
    const auto at = shown.out.find("\"code\": \"");
    return at == std::string::npos ? "" : shown.out.substr(at + 9, 6);
  }

 private:
  static void say_fallback_once(const std::string& why) {
    static bool said = false;
    if (!said) std::cerr << "E2E: no network namespaces here (" << why
                         << "): the nodes share this program's own network and no link can be cut\n";
    said = true;
  }
  static int next_net() {
    static int n = 0;
    return ++n;
  }
  // The bridge end of node i's veth is named <tag>p<i>x<unique>, where the
  // node's namespace is ky<tag>N<i>x<unique>.
  bool set_port(std::size_t i, const std::string& state) {
    const std::string head = "ky" + tag_ + "N" + std::to_string(i);
    const std::string port = tag_ + "p" + std::to_string(i) + ns_->nodes[i].substr(head.size());
    auto r = run_process({"/usr/sbin/ip", "-n", ns_->bridge, "link", "set", port, state}, {.env = clean_env()});
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    return r.exited_with(0);
  }

  std::string program(std::size_t i) const {
    return programs_[i].empty() ? kyt_binary().string() : programs_[i].string();
  }

  std::string tag_;
  int net_;
  std::unique_ptr<BridgedNamespaces> ns_;  // null when asked to share this program's network
  std::string shared_ip_ = "127.0.0.1";   // every home's address without namespaces
  std::vector<std::filesystem::path> programs_;
  std::vector<std::unique_ptr<DaemonHome>> homes_;
};

}  // namespace kyt::testing
