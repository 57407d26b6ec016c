#pragma once
// Binding a harness session to an endpoint's perch: the step that `api bind`
// and `api listen` share. The perch's info.json names the session, the
// binding process and the anchor; the perch gets its ready marker, a
// session-log entry and its capability token (api.token).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace kyt::cli {

// Why a bind (or the seed checks of listen) refused.
struct BindError {
  struct NoSeed {
    std::uint32_t anchor = 0;
  };
  struct StaleSeed {
    std::uint32_t pid = 0;
  };
  struct EmptySession {};
  struct Conflict {
    std::string id;
    std::string session_id;
  };
  struct HomeRefused {
    std::string text;
  };
  struct Io {
    std::string text;
  };
  std::variant<NoSeed, StaleSeed, EmptySession, Conflict, HomeRefused, Io> value;

  // The outcome line (no line feed): "NO_SEED:{} (no seed for this parent
  // pid)", "STALE_SEED:{} (anchor process is dead)", "EMPTY_SESSION: seed
  // carried no session id", "CONFLICT:{} is live under session {}",
  // "HOME_REFUSED: {}" or "BIND_IO: {}".
  std::string line() const;
};

// Writes the error's line to standard error.
void print_bind_error(const BindError& e);

struct BindRequest {
  std::string id;  // already validated
  std::string session_id;
  std::uint32_t anchor_pid = 0;
  std::optional<std::string> adapter;  // "name[:profile]"
  std::optional<std::string> subnet;   // requested home of a new endpoint
  std::string endpoint_type;
  std::optional<bool> controllable;
  std::optional<std::string> cwd;
};

// Binds the session. Under the perch lock: the owner check (a different,
// non-empty session refuses with Conflict while its owner runs, or when its
// bind ended after this process started: of two overlapping binds the
// second yields), info.json rewritten, the ready marker, the session-log
// entry and the token (the stored one kept, else a new one; written 0600
// and atomically, its modification time the exact end of the bind), so the
// token returned is always the one stored. The token, or the refusal.
std::expected<std::string, BindError> bind_perch(const BindRequest& request);

// The current Unix time in whole seconds as decimal text ("0" before 1970).
std::string unix_secs_text();

}  // namespace kyt::cli
