#pragma once
// The seed map's records (its own local socket): "seed_put" carries a Seed,
// "seed_take" a TakeReq; both are answered "seed_result" with a SeedResult.
#include <cstdint>
#include <optional>
#include <string>

#include "kyt-json/json_record.h"

namespace kyt::proto {

// The take request: the seed filed under a parent process id.
struct TakeReq {
  std::uint32_t parent_pid = 0;
  bool operator==(const TakeReq&) const = default;
};

inline auto json_schema(json::For<TakeReq>) {
  return json::record("TakeReq", json::req("parent_pid", &TakeReq::parent_pid));
}

// One seed. `cwd` is left out when none, but the array form must hold its
// place (null for none).
struct Seed {
  std::uint32_t parent_pid = 0;
  std::string session_id;
  std::optional<std::string> cwd;
  std::string created;  // Unix seconds in decimal digits
  bool operator==(const Seed&) const = default;
};

inline auto json_schema(json::For<Seed>) {
  return json::record("Seed", json::req("parent_pid", &Seed::parent_pid), json::req("session_id", &Seed::session_id),
                      json::opt("cwd", &Seed::cwd, json::skip_none), json::req("created", &Seed::created));
}

// The answer to seed_put and seed_take: the seed, or {} when there is none.
struct SeedResult {
  std::optional<Seed> seed;
  bool operator==(const SeedResult&) const = default;
};

inline auto json_schema(json::For<SeedResult>) {
  return json::record("SeedResult", json::def("seed", &SeedResult::seed, json::skip_none));
}

}  // namespace kyt::proto
