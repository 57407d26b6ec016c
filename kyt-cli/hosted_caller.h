#pragma once
// Whether the calling process runs inside a program the broker hosts for an
// endpoint: the program itself or one of its descendants. Such a caller
// needs no seed or adapter of its own for `api listen` and `api bind`: the
// hosting side knows its endpoint, adapter and session, and hands the
// session to the program in its environment (KYT_AGENT_ID, ULK_SESSION_ID)
// before it starts.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kyt::cli {

struct HostedCaller {
  std::uint32_t program_pid = 0;       // the hosted program, an ancestor of this process or itself
  std::optional<std::string> adapter;  // the endpoint's recorded adapter ("name[:profile]"), when any
  std::string session_id;              // ULK_SESSION_ID as the hosting side set it, else a new session id
};

// The hosted program of endpoint `id` this process runs under, found in the
// broker's record of what it hosts now. A program the hosting side started
// for `id` with a session it made (KYT_AGENT_ID is `id`, ULK_SESSION_ID a
// session id kyt made) can ask before the broker has recorded it: then the
// record is looked at again for up to `wait`.
std::optional<HostedCaller> hosted_caller(std::string_view id,
                                          std::chrono::milliseconds wait = std::chrono::seconds(3));

}  // namespace kyt::cli
