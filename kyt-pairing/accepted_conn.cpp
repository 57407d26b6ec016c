#include "kyt-pairing/accepted_conn.h"

#include <any>

#include "kyt-codec/terminal_text.h"
#include "kyt-identity/attachment_store.h"
#include "kyt-net/endpoint_bind.h"
#include "kyt-pairing/seed_proof_exchange.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::pairing {

std::optional<PairGate::Held> PairGate::try_take() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return Held(std::move(lock), &rate_limit_);
}

AcceptedConnPaths data_home_accepted_conn_paths() {
  return {store::subnet_json_path(), store::attachment_path(), store::roster_path(), store::peer_addrs_path(),
          store::epoch_path()};
}

namespace {

// "60" for 60 s, "0.25" for 250 ms.
std::string secs_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  std::string out = std::to_string(ms / 1000);
  if (auto frac = ms % 1000; frac != 0) {
    std::string digits = std::to_string(1000 + frac).substr(1);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

// The subnets this node pairs joiners into: held, not detached, and not
// one whose members removed this node (`roster` names `own_hex` there).
std::vector<store::SubnetRecord> served_subnets(const AcceptedConnPaths& paths, const store::RosterStore& roster,
                                                const std::string& own_hex) {
  std::vector<store::SubnetRecord> served = store::SubnetStore::load_from(paths.subnets).subnets;
  const store::AttachmentStore attachment = store::AttachmentStore::load_from(paths.attachment);
  std::erase_if(served, [&](const store::SubnetRecord& r) {
    return attachment.is_detached(r.name) || roster.is_tombstoned(r.name, own_hex);
  });
  return served;
}

void serve_pairing(const std::shared_ptr<net::Connection>& conn, const net::ConnContext& ctx,
                   const AcceptedConnDeps& deps) {
  // The joiner's stream, its Hello and its key-exchange message are taken in
  // before the gate, within the key-exchange bound: a connection that never
  // tries a code never holds the node's one ceremony, and until it is
  // admitted it counts among the connections nobody vouched for, which the
  // endpoint bounds in number and in time. The ceremony's bound runs from
  // here.
  QuicPairLink quic(conn, net::Clock::now() + deps.ceremony_bound, net::Clock::now() + deps.key_exchange_bound);
  HeardPairLink link(quic);
  // The attempt as its Hello claimed it, when it said one.
  std::optional<PairAttempt> attempt;
  if (const auto& hello = link.hello()) attempt = PairAttempt{proto::key_to_hex(link.peer_id()), hello->subnet, hello->step};
  // The failure of the attempt this one retries, now this one's to tell;
  // and the ticket of this attempt's own failure while its retry may come.
  std::optional<std::string> retried;
  std::optional<std::uint64_t> held_failure;
  bool confirmed = false;
  std::string outcome_line;
  const auto emit = [&](std::string line) { outcome_line = std::move(line); };
  store::RosterStore roster = store::RosterStore::load_from(deps.paths.roster);
  const std::string own_hex = proto::key_to_hex(ctx.node_public_key);
  const std::vector<store::SubnetRecord> served = served_subnets(deps.paths, roster, own_hex);
  const std::uint64_t now = deps.ceremony_clock ? deps.ceremony_clock() : 0;
  const SelfRowFacts self = read_self_row_facts(deps.paths.epoch, now);
  // The roster handed over carries a fresh row for this node.
  upsert_self_member(roster, served, own_hex, self);
  {
    std::optional<PairGate::Held> held;
    bool busy = false;
    const PairAdmit admit = [&]() -> PairRateLimit* {
      if (deps.gate) held = deps.gate->try_take();
      if (!held) {
        busy = true;
        conn->close(PAIRING_BUSY_CODE, PAIRING_BUSY_REASON);
        return nullptr;
      }
      // The one ceremony of the node: it is bounded by its own clock, not by
      // the limits of connections nobody vouched for.
      conn->admit();
      quic.admitted();
      if (attempt) retried = deps.gate->retry_hold().take_over(*attempt);
      return &held->rate_limit();
    };

    // Every stream read and write of the ceremony waits at most until the
    // link's deadline, so the bound ends the responder where it stands.
    std::expected<PairedJoiner, PairError> outcome = std::unexpected(PairError::protocol("no responder"));
    if (auto own = proto::verifying_key_from_bytes(ctx.node_public_key); !own) {
      outcome = std::unexpected(PairError::protocol("own key: " + own.error().message()));
    } else if (deps.respond) {
      outcome = deps.respond(link, *own, served, roster, admit, now);
    }
    // Turned away while another ceremony runs, or a connection on which no
    // stream was ever opened (a dialer racing its addresses drops all
    // but the first to answer): no attempt was made, nothing is printed.
    if (busy) return;
    if (!outcome && !held && !link.stream_opened() && !link.bound_expired()) return;
    const bool expired = !outcome && link.bound_expired();
    if (expired) {
      emit("PAIRING_TIMEOUT: ceremony exceeded " + secs_text(deps.ceremony_bound) + "s");
    } else if (!outcome) {
      emit("PAIRING_ATTEMPT_FAIL: " + outcome.error().message());
      // A joiner whose confirmation failed tries its code once more against
      // the step before: the pairing failed only if that retry fails too. A
      // retry itself is not retried. Held before the gate is released, so
      // the retry, which needs the gate, finds it.
      if (held && attempt && !retried && outcome.error().kind == PairError::Kind::KeyExchange)
        held_failure = deps.gate->retry_hold().hold(*attempt, outcome_line);
    } else if (!held) {
      // Only an admitted attempt records a member.
      emit("PAIRING_ATTEMPT_FAIL: " + PairError::protocol("confirmed without admission").message());
    } else {
      confirmed = true;
      const PairedJoiner& j = *outcome;
      const std::optional<json::Value> address = connection_node_address(*conn);
      seed_peer_address(address, j.joiner, deps.paths.peer_addrs, deps.error_line);
      // Re-read under the roster's lock, so rows the membership exchange
      // wrote during the ceremony are kept.
      auto saved = store::RosterStore::update_at(deps.paths.roster, [&](store::RosterStore& r) {
        upsert_self_member(r, served, own_hex, self);
        if (j.intro && deps.retire) {
          const PairIntro clean{proto::terminal_safe_line(j.intro->label),
                                proto::terminal_safe_line(j.intro->machine_id)};
          deps.retire(r, j.subnet, j.joiner, clean);
        }
        (void)r.clear_tombstone(j.subnet, j.joiner);
        // The joiner's row is made anew at its admission: its stamp is what
        // outweighs an older removal of it that other members still hold.
        std::erase_if(r.members, [&](const store::RosterEntry& m) {
          return m.subnet == j.subnet && m.pubkey_hex == j.joiner;
        });
        merge_peer_member(r, j.subnet, j.joiner, j.intro, address, now);
        return true;
      });
      if (saved) {
        emit("PAIRED: joiner " + j.joiner + " recorded in subnet '" + proto::terminal_safe_line(j.subnet) + "'");
      } else {
        emit("PAIRING_ROSTER_SAVE_FAIL: " + saved.error().message());
      }
    }
  }  // the gate is released before the close wait
  // The outcome goes out once the gate is free, so whoever reads it can
  // start the next ceremony at once. A held failure is told only when no
  // retry took it over in time; a retry tells the failure it took over
  // with its own, and drops it when it succeeded.
  const auto tell = [&](const std::string& line) {
    if (deps.error_line) deps.error_line(line);
  };
  if (held_failure) {
    if (auto line = deps.gate->retry_hold().release(*held_failure, net::Clock::now() + deps.retry_wait)) tell(*line);
  } else {
    if (retried && !confirmed) tell(*retried);
    tell(outcome_line);
  }
  (void)conn->wait_closed(net::Clock::now() + deps.close_wait);
}

void serve_subnet_conn(std::shared_ptr<net::Connection> conn, const net::ConnContext& ctx,
                       const AcceptedConnDeps& deps) {
  std::string proved_under = ctx.shared ? ctx.shared->proof_mark() : std::string();
  const std::vector<SubnetSeed> seeds = subnet_seeds_of(ctx.seed_source ? ctx.seed_source()
                                                                        : std::vector<net::SubnetSeed>{});
  auto proved = seed_proof_exchange(SeedProofRole::Acceptor, ctx.node_public_key, *conn, seeds,
                                    std::any_cast<MembershipHooks>(&ctx.hooks), ctx.own_addr,
                                    net::Clock::now() + deps.proof_bound);
  if (!proved || !ctx.shared) {
    conn->close(0, "");
    return;
  }
  (void)ctx.shared->register_conn(std::move(conn), std::move(*proved), std::move(proved_under));
}

}  // namespace

void serve_accepted_conn(std::shared_ptr<net::Connection> conn, const net::ConnContext& ctx,
                         const AcceptedConnDeps& deps) {
  if (!conn) return;
  if (conn->alpn() == net::ALPN_PAIR) {
    serve_pairing(conn, ctx, deps);
  } else {
    serve_subnet_conn(std::move(conn), ctx, deps);
  }
}

}  // namespace kyt::pairing
