#pragma once
// Finding a member of a subnet without knowing where it is: every member
// keeps small QUIC endpoints ("meet endpoints") whose ids derive from the
// subnet name and the 30-second step alone; a joiner dials the ids of the
// steps around its own by id, and the one that answers hands back the
// member's real node address.
//
// The probing side is here; the meet endpoints are in meet_endpoint.h.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-net/net_error.h"
#include "kyt-net/quic_endpoint.h"
#include "kyt-pairing/pair_error.h"
#include "kyt-proto/ipc_peer_addr.h"

namespace kyt::pairing {

// Bytes either side reads at most: the probe, and the answer's JSON.
inline constexpr std::size_t kMeetReadLimit = 4096;
inline constexpr std::chrono::milliseconds kMeetProbeTimeout{7'000};
inline constexpr std::chrono::milliseconds kMeetWindow{75'000};
inline constexpr std::chrono::milliseconds kMeetPause{500};
// After a first answer, how long a rendezvous waits for other machines'.
inline constexpr std::chrono::milliseconds kMeetGather{1'000};
// How long a gathering lookup of a meet id waits, after a first address,
// for other machines' (a machine answers a query at most a second after its
// last announcement); and how many addresses of one id are probed.
inline constexpr std::chrono::milliseconds kMeetHearOthers{1'200};
inline constexpr std::size_t kMeetAddrsPerId = 8;

struct MeetError {
  enum class Kind { Endpoint, Protocol };
  Kind kind = Kind::Protocol;
  net::EndpointError endpoint;  // Endpoint
  std::string text;             // Protocol

  static MeetError of(net::EndpointError e) { return {Kind::Endpoint, std::move(e), {}}; }
  static MeetError protocol(std::string text) { return {Kind::Protocol, {}, std::move(text)}; }
  // "rendezvous meet: {}" or "rendezvous meet protocol error: {}".
  std::string display() const;
  bool operator==(const MeetError&) const = default;
};

using MeetResult = std::expected<proto::PeerAddr, MeetError>;

// One probe of `meet_id` through `ep`: dial by id alone, send the probe
// byte, read the member's address. Every step obeys `deadline`; one that
// runs into it fails with "meet probe timed out".
MeetResult timed_meet_probe(net::Endpoint& ep, const proto::KeyBytes& meet_id, net::Deadline deadline);

// Probes the meet ids of steps t-1, t and t+1 at once, each at every
// address local discovery heard for it: the members that answered (each
// once, another node than `ep`'s, in the order they answered, gathered for
// `gather` after the first), else the error of the probe that finished
// last. Several answers may come from several subnets of one name.
using MeetAnswers = std::expected<std::vector<proto::PeerAddr>, MeetError>;
MeetAnswers meet_rendezvous_all(std::shared_ptr<net::Endpoint> ep, std::string_view subnet, std::uint64_t t,
                                std::chrono::milliseconds probe_timeout = kMeetProbeTimeout,
                                std::chrono::milliseconds gather = kMeetGather);

// The first answer of meet_rendezvous_all, without waiting for others.
MeetResult meet_rendezvous(std::shared_ptr<net::Endpoint> ep, std::string_view subnet, std::uint64_t t,
                           std::chrono::milliseconds probe_timeout = kMeetProbeTimeout);

// Rendezvous attempts in a loop: each with a fresh step, a pause between
// them, until one succeeds or the window has passed (tested between
// attempts only).
struct MeetLoop {
  std::function<std::uint64_t()> clock;  // ceremony-clock Unix seconds
  std::function<net::Clock::time_point()> now = [] { return net::Clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds window = kMeetWindow;
  std::chrono::milliseconds pause = kMeetPause;
};

template <class T>
struct MeetLoopOutcome {
  std::expected<T, MeetError> result;
  std::uint32_t attempts = 0;
  std::chrono::milliseconds elapsed{0};
  std::uint64_t last_step = 0;
};

template <class T, class Attempt>
MeetLoopOutcome<T> run_meet_loop(const MeetLoop& loop, Attempt&& attempt) {
  const auto start = loop.now();
  MeetLoopOutcome<T> out{std::unexpected(MeetError::protocol("rendezvous window empty"))};
  for (;;) {
    ++out.attempts;
    out.last_step = loop.clock() / 30;
    out.result = attempt(out.last_step);
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(loop.now() - start);
    if (out.result || out.elapsed >= loop.window) return out;
    loop.sleep(loop.pause);
  }
}

// What "pair-meet" needs beside the loop: the rendezvous itself, and the
// clock's state for the verbose failure text.
struct MeetJoinEnv {
  MeetLoop loop;
  std::function<MeetAnswers(std::uint64_t step)> rendezvous;
  std::function<void()> invalidate_ntp_cache;
  std::function<std::int64_t()> ntp_offset;
  std::function<bool()> ntp_corrected;
  std::function<std::string()> bound_families;  // "IPv4+IPv6", ...
};

// Repeats the rendezvous for the window, then once more after the clock's
// NTP cache is dropped; the addresses of every member that answered (in the
// order they answered), or NoSeedHolder with the last error (or, `verbose`,
// five lines that also tell the families, the clock and how ids are found).
std::expected<std::vector<proto::PeerAddr>, PairJoinClass> join_pair_meet(const MeetJoinEnv& env, bool verbose);

}  // namespace kyt::pairing
