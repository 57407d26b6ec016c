#pragma once
// A temporary data home for benchmarks that run a broker in-process: a fresh
// folder under /tmp holding `home` (KYT_HOME) and `run` (the runtime folder,
// private to this user), with both variables set for this process; removed
// when the program ends (see bench_exit_steps.h).
#include <stdlib.h>

#include <filesystem>

#include "bench/bench_exit_steps.h"

namespace kyt::bench {

inline std::filesystem::path make_bench_data_home() {
  char tmpl[] = "/tmp/kyt-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(tmpl);
  remove_at_exit(root);
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "run");
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  ::setenv("KYT_HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  return root;
}

// The same, made once for the whole program, with the network clock off.
inline void enter_bench_data_home_once() {
  static const bool done = [] {
    (void)make_bench_data_home();
    ::setenv("KYT_NTP_SERVER", "off", 1);
    return true;
  }();
  (void)done;
}

}  // namespace kyt::bench
