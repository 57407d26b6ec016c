#pragma once
// Serving one connection a peer made to this node's endpoint. A pairing
// connection runs one ceremony at a time behind the node's pairing gate and
// records a new member; a subnet connection runs the membership exchange as
// acceptor and is registered with the subnets the peer proved, or dropped.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-identity/roster_store.h"
#include <fmt/format.h>

#include "kyt-identity/subnet_store.h"
#include "kyt-net/dial.h"
#include "kyt-pairing/member_rows.h"
#include "kyt-pairing/pair_error.h"
#include "kyt-pairing/pair_frame.h"
#include "kyt-pairing/pair_link.h"
#include "kyt-pairing/pair_rate_limit.h"
#include "kyt-pairing/pair_responder.h"
#include "kyt-pairing/pair_retry_hold.h"

namespace kyt::pairing {

inline constexpr std::string_view PAIRING_BUSY_REASON = "pairing busy";
inline constexpr std::uint64_t PAIRING_BUSY_CODE = 1;

// Whether a failed connect's text is the transport's report of the busy
// close ("… connection closed (code 1): pairing busy").
inline bool is_busy_close_text(std::string_view error) {
  return error.ends_with(fmt::format("connection closed (code {}): {}", PAIRING_BUSY_CODE, PAIRING_BUSY_REASON));
}

// The responder side of one ceremony: the accepted pairing connection under
// the ceremony's bound, this node's public key, the subnets it serves, its
// roster (read only), the admission that takes the gate (and with it the
// per-subnet attempt table) once the joiner tried a code, and one
// ceremony-clock reading in Unix seconds. `pair_respond` in the
// daemon; tests script it.
using PairRespondFn = std::function<std::expected<PairedJoiner, PairError>(
    PairLink& link, const proto::VerifyingKey& own_key, const std::vector<store::SubnetRecord>& subnets,
    const store::RosterStore& roster, const PairAdmit& admit, std::uint64_t now)>;

// One pairing ceremony per node at a time; the holder alone uses the
// responder's attempt table. Taken only without waiting.
class PairGate {
 public:
  class Held {
   public:
    PairRateLimit& rate_limit() { return *table_; }

   private:
    friend class PairGate;
    Held(std::unique_lock<std::mutex> lock, PairRateLimit* table) : lock_(std::move(lock)), table_(table) {}
    std::unique_lock<std::mutex> lock_;
    PairRateLimit* table_;
  };
  // The gate, or none when another ceremony holds it. Released when the
  // Held goes away, on the thread that took it.
  std::optional<Held> try_take();
  // The failed confirmations whose joiners may still retry; used without
  // the gate (a failure waits for its retry after releasing it).
  PairRetryHold& retry_hold() { return retry_hold_; }

 private:
  std::mutex mu_;
  PairRateLimit rate_limit_;
  PairRetryHold retry_hold_;
};

// Called after a confirmed ceremony whose joiner presented an intro: retires
// earlier node ids of the same machine in that subnet (the caller saves the
// roster).
using RetireJoinedFn = std::function<void(store::RosterStore& roster, std::string_view subnet,
                                          std::string_view joiner, const PairIntro& intro)>;

struct AcceptedConnPaths {
  std::filesystem::path subnets;
  std::filesystem::path attachment;
  std::filesystem::path roster;
  std::filesystem::path peer_addrs;
  std::filesystem::path epoch;
};
// The data home's identity files.
AcceptedConnPaths data_home_accepted_conn_paths();

struct AcceptedConnDeps {
  std::shared_ptr<PairGate> gate;
  PairRespondFn respond = [](PairLink& link, const proto::VerifyingKey& own_key,
                             const std::vector<store::SubnetRecord>& subnets, const store::RosterStore& roster,
                             const PairAdmit& admit, std::uint64_t now) {
    return pair_respond(link, own_key, subnets, roster, admit, now);
  };
  RetireJoinedFn retire;  // none: nothing is retired
  std::function<std::uint64_t()> ceremony_clock;
  AcceptedConnPaths paths;
  std::chrono::milliseconds ceremony_bound{60'000};
  // How long the joiner has to open its stream, say Hello and send its
  // key-exchange message. The pairing gate is taken only once that message
  // is in: a connection that tries no code never holds it.
  std::chrono::milliseconds key_exchange_bound{5'000};
  std::chrono::milliseconds close_wait{10'000};
  // How long a failed key confirmation is held for its joiner's retry
  // against the step before (the joiner pauses 1.2 s, connects again and
  // tries its code within the key-exchange bound) before it is told.
  std::chrono::milliseconds retry_wait{10'000};
  // How long an accepted subnet connection may take to prove membership; a
  // silent peer is dropped after it. Short: until then it holds a thread and
  // a place among the connections nobody vouched for.
  std::chrono::milliseconds proof_bound{5'000};
  ErrorLineFn error_line = write_error_line;
};

// Serves one authenticated incoming connection on the calling thread,
// branching on its application protocol. `ctx` is the host's context at
// the time of the attempt (own address, key, seed source, hooks, registry).
void serve_accepted_conn(std::shared_ptr<net::Connection> conn, const net::ConnContext& ctx,
                         const AcceptedConnDeps& deps);

}  // namespace kyt::pairing
