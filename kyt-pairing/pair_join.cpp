#include "kyt-pairing/pair_join.h"

#include <fmt/format.h>

#include <algorithm>

#include "kyt-pairing/accepted_conn.h"
#include "kyt-pairing/member_rows.h"
#include "kyt-pairing/pair_joiner.h"
#include "kyt-proto/subnet_name.h"
#include "kyt-store/epoch_counter.h"

namespace kyt::pairing {

namespace {

// "60" for 60 s; a bound shorter than whole seconds (tests) with decimals.
std::string secs_text(std::chrono::milliseconds bound) {
  const auto ms = bound.count();
  if (ms % 1000 == 0) return fmt::format("{}", ms / 1000);
  return fmt::format("{:g}", static_cast<double>(ms) / 1000.0);
}

struct Attempt {
  std::expected<PairSeed, PairError> outcome;
  bool timed_out = false;
};

Attempt run_attempt(const JoinEnv& env, ResponderConn& conn, std::string_view subnet, std::string_view code,
                    std::uint64_t steps_back) {
  const std::uint64_t clock = env.clock();
  auto link = conn.bounded(env.attempt_bound);
  auto own = proto::verifying_key_from_bytes(env.own_key);
  if (!own) return {std::unexpected(PairError::protocol("own key: " + own.error().message())), false};
  auto outcome = pair_initiate(*link, *own, subnet, code, clock, steps_back, env.intro);
  const bool timed_out = !outcome && link->bound_expired();
  return {std::move(outcome), timed_out};
}

// A holder that turned the attempt away: busy (no wait given), backed off,
// or holding a removal of this node on its current seed.
PairJoinClass refusal_class(const PairRefusal& refusal) {
  if (refusal.kind == PairRefusal::Kind::Busy) return PairJoinClass::rate_limited(std::nullopt);
  if (refusal.kind == PairRefusal::Kind::Removed) return PairJoinClass::removed();
  return PairJoinClass::rate_limited(refusal.retry_secs);
}

// What a failed first attempt makes of the join; none for a failed key
// confirmation, which is retried.
std::optional<PairJoinClass> classify_first(const Attempt& a, const JoinEnv& env) {
  if (a.timed_out) return PairJoinClass::other(fmt::format("ceremony exceeded {}s", secs_text(env.attempt_bound)));
  const PairError& e = a.outcome.error();
  switch (e.kind) {
    case PairError::Kind::KeyExchange: return std::nullopt;
    case PairError::Kind::Refused: return refusal_class(e.refusal);
    case PairError::Kind::StepOutsideWindow: return PairJoinClass::clock_skew();
    case PairError::Kind::UnknownSubnet: return PairJoinClass::unknown_subnet(e.text.value_or(""));
    case PairError::Kind::Io:
    case PairError::Kind::Protocol: return PairJoinClass::other(e.text.value_or(""));
  }
  return PairJoinClass::other(e.message());
}

// What a failed retry against the previous step makes of the join: a
// holder that turned it away (busy, or backed off after the first try) is
// told as such, with its wait; any other failure leaves the code wrong.
PairJoinClass classify_retry(const Attempt& a, ResponderConn& conn) {
  if (conn.closed_as_busy()) return PairJoinClass::rate_limited(std::nullopt);
  if (!a.timed_out && a.outcome.error().kind == PairError::Kind::Refused) return refusal_class(a.outcome.error().refusal);
  return PairJoinClass::wrong_code();
}

bool is_pairing_code(std::string_view code) {
  return code.size() == 6 && std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; });
}

std::string held_elsewhere_text(std::string_view subnet) {
  return fmt::format("subnet '{}' is already held here with another seed — leave it first", subnet);
}

// A record of `subnet` whose seed differs from `seed`.
bool held_with_other_seed(const store::SubnetStore& store, std::string_view subnet, const PairSeed& seed) {
  const store::SubnetRecord* held = store.find(subnet);
  if (!held) return false;
  auto bytes = held->seed_bytes();
  return !bytes || !std::equal(bytes->begin(), bytes->end(), seed.seed.span().begin());
}

// Stores what the holder handed over; the failure class when a save fails
// or the subnet is held with another seed.
std::expected<void, PairJoinClass> record_join(const JoinEnv& env, ResponderConn& conn, const proto::KeyBytes& holder,
                                               std::string_view subnet, const PairSeed& seed) {
  if (held_with_other_seed(store::SubnetStore::load_from(env.subnet_json), subnet, seed)) {
    return std::unexpected(PairJoinClass::other(held_elsewhere_text(subnet)));
  }
  const std::string holder_hex = proto::key_to_hex(holder);
  const std::optional<json::Value> address = conn.peer_address();
  if (env.recorders.seed_peer_address) env.recorders.seed_peer_address(holder_hex, address);

  // Re-read under the file's lock, so a change made since the join began
  // (another join, the membership hooks) is kept.
  bool conflict = false;
  auto saved = store::SubnetStore::update_at(env.subnet_json, [&](store::SubnetStore& store) {
    if (held_with_other_seed(store, subnet, seed)) {
      conflict = true;
      return false;
    }
    if (store.find(subnet)) return false;
    return store.insert_seeded(subnet, seed.seed.span(), seed.epoch).has_value();
  });
  if (!saved) return std::unexpected(PairJoinClass::other("seed save: " + saved.error().message()));
  if (conflict) return std::unexpected(PairJoinClass::other(held_elsewhere_text(subnet)));

  const std::vector<store::SubnetRecord> records = store::SubnetStore::load_from(env.subnet_json).subnets;
  const std::string own_hex = proto::key_to_hex(env.own_key);
  auto roster = store::RosterStore::update_at(env.roster_json, [&](store::RosterStore& r) {
    apply_seed_roster(r, subnet, seed);
    // This node was just admitted: a removal of it in the handed roster is
    // older than that and is not kept to be passed on.
    (void)r.clear_tombstone(subnet, own_hex);
    if (env.recorders.note_responder_address) env.recorders.note_responder_address(r, subnet, holder_hex, address);
    if (env.recorders.upsert_self_member) env.recorders.upsert_self_member(r, records, own_hex);
    // Its own note of the admission: a member that has not heard of it yet
    // and refuses this node for an older removal does not make this node
    // count itself removed. Members never take this stamp from it.
    if (env.clock) (void)r.raise_admission(subnet, own_hex, std::to_string(env.clock()));
    return true;
  });
  if (!roster) return std::unexpected(PairJoinClass::other("roster save: " + roster.error().message()));
  return {};
}

}  // namespace

namespace {

struct HolderJoined {
  std::unique_ptr<ResponderConn> conn;
  PairSeed seed;
};

// The ceremony with one seed holder: a first attempt, and after a failed
// confirmation one more against the previous step.
std::expected<HolderJoined, PairJoinClass> join_through(const JoinEnv& env, const ConnectHolder& connect,
                                                        std::string_view subnet, std::string_view code) {
  auto conn = connect();
  if (!conn) {
    // A busy responder may close the connection before the handshake has
    // returned here: that is the same answer as a busy close later.
    if (is_busy_close_text(conn.error())) return std::unexpected(PairJoinClass::rate_limited(std::nullopt));
    return std::unexpected(PairJoinClass::no_seed_holder(conn.error()));
  }
  Attempt attempt = run_attempt(env, **conn, subnet, code, 0);
  if (!attempt.outcome) {
    // The responder turned the connection away while serving another joiner.
    if ((*conn)->closed_as_busy()) return std::unexpected(PairJoinClass::rate_limited(std::nullopt));
    if (auto ended = classify_first(attempt, env)) return std::unexpected(*ended);
    // The confirmation failed: perhaps the code rotated as it was typed.
    conn->reset();
    env.sleep(env.retry_pause);
    conn = connect();
    if (!conn) {
      if (is_busy_close_text(conn.error())) return std::unexpected(PairJoinClass::rate_limited(std::nullopt));
      return std::unexpected(PairJoinClass::wrong_code());
    }
    attempt = run_attempt(env, **conn, subnet, code, 1);
    if (!attempt.outcome) return std::unexpected(classify_retry(attempt, **conn));
    env.log_line(kCodeRotatedLine);
  }
  return HolderJoined{std::move(*conn), std::move(*attempt.outcome)};
}

// Which of the holders' failures a join that failed with all of them tells:
// a removal of this node (which every member holds alike) before a refusal
// (the subnet's own member, busy or backed off) before a wrong code
// (perhaps another subnet of the name) before the first failure.
PairJoinClass told_failure(const std::vector<PairJoinClass>& failures) {
  const auto first_of = [&](PairJoinClass::Kind kind) {
    return std::ranges::find_if(failures, [&](const PairJoinClass& f) { return f.kind == kind; });
  };
  PairJoinClass told = failures.front();
  if (auto d = first_of(PairJoinClass::Kind::Removed); d != failures.end()) {
    told = *d;
  } else if (auto r = first_of(PairJoinClass::Kind::RateLimited); r != failures.end()) {
    // A member that gave its wait is told before a busy one: the line then
    // says how long to wait.
    const auto waited = std::ranges::find_if(failures, [](const PairJoinClass& f) {
      return f.kind == PairJoinClass::Kind::RateLimited && f.retry_after_secs.has_value();
    });
    told = waited != failures.end() ? *waited : *r;
  } else if (auto w = first_of(PairJoinClass::Kind::WrongCode); w != failures.end()) {
    told = *w;
  }
  told.answered = failures.size();
  return told;
}

}  // namespace

std::expected<std::string, PairJoinClass> join_pair_ceremony(const JoinEnv& env, std::string_view subnet,
                                                             std::string_view code) {
  if (auto valid = proto::validate_subnet_name(subnet); !valid) {
    return std::unexpected(PairJoinClass::other(valid.error()));
  }
  // Every code is six digits: anything else cannot match, and trying it
  // would only count against this machine's back-off at the responder.
  if (!is_pairing_code(code)) return std::unexpected(PairJoinClass::other(std::string(kBadCodeText)));
  std::vector<ConnectHolder> holders;
  if (env.holders) {
    auto found = env.holders();
    if (!found) {
      if (is_busy_close_text(found.error())) return std::unexpected(PairJoinClass::rate_limited(std::nullopt));
      return std::unexpected(PairJoinClass::no_seed_holder(found.error()));
    }
    holders = std::move(*found);
  } else {
    holders.push_back(env.connect);
  }
  if (holders.empty()) return std::unexpected(PairJoinClass::no_seed_holder("no member answered"));

  std::vector<PairJoinClass> failures;
  for (const ConnectHolder& connect : holders) {
    auto joined = join_through(env, connect, subnet, code);
    if (!joined) {
      failures.push_back(std::move(joined.error()));
      continue;
    }
    const proto::KeyBytes holder = joined->conn->peer_id();
    if (auto recorded = record_join(env, *joined->conn, holder, subnet, joined->seed); !recorded) {
      return std::unexpected(recorded.error());
    }
    return fmt::format("joined subnet '{}'", subnet);
  }
  return std::unexpected(told_failure(failures));
}

JoinRecorders data_home_join_recorders(std::filesystem::path peer_addrs, std::filesystem::path epoch_file,
                                       std::function<std::uint64_t()> clock, std::string label,
                                       std::string machine_id, std::function<void(std::string_view)> log_line) {
  JoinRecorders r;
  r.seed_peer_address = [peer_addrs, log_line](std::string_view key_hex, const std::optional<json::Value>& address) {
    seed_peer_address(address, key_hex, peer_addrs, log_line);
  };
  r.note_responder_address = [clock](store::RosterStore& roster, std::string_view subnet, std::string_view key_hex,
                                     const std::optional<json::Value>& address) {
    note_responder_address(roster, subnet, key_hex, address, clock());
  };
  r.upsert_self_member = [epoch_file, clock, label, machine_id](store::RosterStore& roster,
                                                                const std::vector<store::SubnetRecord>& subnets,
                                                                std::string_view own_hex) {
    const SelfRowFacts facts{label, machine_id, store::EpochCounter::load(epoch_file).value(), clock()};
    upsert_self_member(roster, subnets, own_hex, facts);
  };
  return r;
}

}  // namespace kyt::pairing
