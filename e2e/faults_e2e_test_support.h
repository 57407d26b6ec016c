#pragma once
// Helpers of the fault scenarios: the seed that decides when processes are
// killed (printed, so a failing run can be replayed), and a look at every
// SQLite database of a data home.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "test-support/run_process.h"

namespace kyt::e2e {

// KYT_E2E_SEED when set, else a fresh one; printed either way.
inline std::uint64_t fault_seed(const std::string& scenario) {
  std::uint64_t seed = 0;
  if (const char* v = std::getenv("KYT_E2E_SEED"); v != nullptr && *v != '\0') {
    seed = std::strtoull(v, nullptr, 10);
  } else {
    seed = (static_cast<std::uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
  }
  std::cerr << "E2E: " << scenario << " fault seed " << seed << " (replay with KYT_E2E_SEED=" << seed << ")\n";
  return seed;
}

// How many rounds of faults a scenario runs: KYT_E2E_FAULT_ROUNDS for a
// longer randomized run, else 1.
inline int fault_rounds() {
  const char* v = std::getenv("KYT_E2E_FAULT_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 1;
}

// Every SQLite database under `home` (by its header), each with what
// `PRAGMA integrity_check` says of it, opened read-only (waiting while the
// daemon holds a write lock): "ok" for a sound one.
struct DbCheck {
  std::filesystem::path file;
  std::string verdict;
};
inline std::vector<DbCheck> check_databases(const std::filesystem::path& home) {
  std::vector<DbCheck> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string head(16, '\0');
    std::ifstream(it->path(), std::ios::binary).read(head.data(), 16);
    if (head != std::string("SQLite format 3\0", 16)) continue;
    testing::ProcessOptions options;
    options.env = testing::clean_env();
    const auto r = testing::run_process(
        {"/usr/bin/sqlite3", "-readonly", "-cmd", ".timeout 10000", it->path().string(), "PRAGMA integrity_check;"},
        options);
    out.push_back({it->path(), r.exited_with(0) ? r.out : r.describe()});
  }
  return out;
}

}  // namespace kyt::e2e
