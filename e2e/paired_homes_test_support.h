#pragma once
// Several data homes paired the way a person pairs machines, with commands
// only: each home's daemon runs in its own network namespace on one bridged
// link (see NodeNetwork, also for what happens where namespaces cannot be
// made), the first home creates the subnet and the others join it with its
// current code. A link can be cut and healed while a scenario runs.
// Header-only.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/node_network.h"
#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-blackbox/tmux_pane_test_support.h"
#include "test-support/eventually.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::testing {

// Adds to `home` the adapter "catter", whose hosted program says
// "ready <id>" and then echoes what it reads (a terminal to attach to).
inline void add_catter_adapter(DaemonHome& home) {
  const std::filesystem::path dir = home.env.root() / "catter";
  std::filesystem::create_directories(dir);
  write_file(dir / "manifest.toml",
             "[adapter]\nname = \"catter\"\nkind = \"harness\"\nversion = \"1.0\"\n"
             "min_kyt_core_version = \"0.1\"\n\n[session.self]\ncommand = \"host.sh {id}\"\n");
  write_file(dir / "host.sh", "#!/bin/sh\necho \"ready $1\"\nexec cat\n");
  std::filesystem::permissions(dir / "host.sh", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add);
  auto added = home.run({"adapter", "add", dir.string()});
  ASSERT_TRUE(added.exited_with(0)) << added.describe();
}

// `kyt rc <args>` run in `home` (its machine name set), as a command line
// for a terminal pane.
inline std::string rc_command_line(const DaemonHome& home, const std::vector<std::string>& args) {
  std::vector<std::string> all{"rc"};
  all.insert(all.end(), args.begin(), args.end());
  return kyt_command_line(home.env, all, {{"COMPUTERNAME", home.computer}});
}

// Short pump periods, so gossip, notifications and context take a second or
// two rather than minutes.
inline constexpr std::string_view kQuickPumps =
    R"({"registry_pump_period_ms": 500, "notif_pump_period_ms": 500, "sync_pull_period_ms": 1000})";

class PairedHomes {
 public:
  // `names` are the homes' computer names; `settings` their daemon.json.
  PairedHomes(const std::vector<std::string>& names, std::string_view settings, std::string tag)
      : tag_(std::move(tag)), net_(names.size(), "10.81." + std::to_string(next_net()), tag_) {
    for (const auto& n : names) {
      homes_.push_back(std::make_unique<DaemonHome>(n));
      homes_.back()->configure(settings);
    }
    programs_.resize(homes_.size());
  }
  // Each home has a namespace of its own (else all share this program's
  // network, and links cannot be cut).
  bool namespaced() const { return net_.namespaced(); }

  DaemonHome& operator[](std::size_t i) { return *homes_[i]; }
  std::size_t size() const { return homes_.size(); }
  std::string netns(std::size_t i) const { return net_.netns(i); }
  std::string ip(std::size_t i) const { return net_.ip(i); }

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
    if (namespaced()) argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", netns(i)});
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
  static int next_net() {
    static int n = 0;
    return ++n;
  }
  // The bridge end of node i's veth is named <tag>p<i>x<unique>, where the
  // node's namespace is ky<tag>N<i>x<unique>.
  bool set_port(std::size_t i, const std::string& state) {
    const std::string head = "ky" + tag_ + "N" + std::to_string(i);
    const std::string port = tag_ + "p" + std::to_string(i) + netns(i).substr(head.size());
    auto r = run_process({"/usr/sbin/ip", "-n", net_.bridge().bridge, "link", "set", port, state}, {.env = clean_env()});
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    return r.exited_with(0);
  }

  std::string program(std::size_t i) const {
    return programs_[i].empty() ? kyt_binary().string() : programs_[i].string();
  }

  std::string tag_;
  e2e::NodeNetwork net_;
  std::vector<std::filesystem::path> programs_;
  std::vector<std::unique_ptr<DaemonHome>> homes_;
};

// Starts `id` on `host` under `adapter` (`kyt endpoint run … --start`) and
// waits until `peer`'s copy of the "lab" registry lists it.
inline void run_listed_on(const PairedHomes& nodes, DaemonHome& host, const DaemonHome& peer,
                          const std::string& adapter, const std::string& id) {
  auto run = host.run({"endpoint", "run", "--adapter", adapter, "--id", id, "--start"});
  ASSERT_TRUE(run.exited_with(0)) << run.describe() << host.log();
  ASSERT_TRUE(eventually([&] {
    return read_file(peer.registry_dir() / "lab.json").find("\"" + id + "\"") != std::string::npos;
  })) << nodes.logs();
}

}  // namespace kyt::testing
