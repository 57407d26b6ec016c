#include "kyt-pairing/accepted_conn.h"

#include <condition_variable>
#include <thread>

#include "kyt-net/endpoint_bind.h"
#include "kyt-pairing/seed_proof_exchange.h"
#include "kyt-proto/terminal_text.h"
#include "kyt-store/attachment_store.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::pairing {

PairRespondFn unavailable_pair_responder() {
  return [](net::Connection&, const proto::KeyBytes&, const std::vector<store::SubnetRecord>&,
            const store::RosterStore&, std::any&, std::uint64_t) -> std::expected<PairedJoiner, PairError> {
    return std::unexpected(PairError::protocol("pairing responder not available in this build"));
  };
}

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

// Closes the connection when the bound passes before finish(); the blocked
// reads and writes of the ceremony then fail at once.
class CeremonyWatch {
 public:
  CeremonyWatch(std::shared_ptr<net::Connection> conn, std::chrono::milliseconds bound)
      : thread_([this, conn = std::move(conn), bound] {
          {
            std::unique_lock lock(mu_);
            if (cv_.wait_for(lock, bound, [this] { return done_; })) return;
            expired_ = true;
          }
          conn->close(0, "");
        }) {}
  ~CeremonyWatch() { (void)finish(); }
  CeremonyWatch(const CeremonyWatch&) = delete;
  CeremonyWatch& operator=(const CeremonyWatch&) = delete;

  // True when the bound expired first.
  bool finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return expired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread thread_;
};

std::vector<store::SubnetRecord> served_subnets(const AcceptedConnPaths& paths) {
  std::vector<store::SubnetRecord> served = store::SubnetStore::load_from(paths.subnets).subnets;
  const store::AttachmentStore attachment = store::AttachmentStore::load_from(paths.attachment);
  std::erase_if(served, [&](const store::SubnetRecord& r) { return attachment.is_detached(r.name); });
  return served;
}

void serve_pairing(const std::shared_ptr<net::Connection>& conn, const net::ConnContext& ctx,
                   const AcceptedConnDeps& deps) {
  const auto emit = [&](const std::string& line) {
    if (deps.error_line) deps.error_line(line);
  };
  {
    auto held = deps.gate ? deps.gate->try_take() : std::nullopt;
    if (!held) {
      conn->close(PAIRING_BUSY_CODE, PAIRING_BUSY_REASON);
      return;
    }
    const std::vector<store::SubnetRecord> served = served_subnets(deps.paths);
    store::RosterStore roster = store::RosterStore::load_from(deps.paths.roster);
    const std::string own_hex = proto::key_to_hex(ctx.node_public_key);
    const std::uint64_t now = deps.ceremony_clock ? deps.ceremony_clock() : 0;
    const SelfRowFacts self = read_self_row_facts(deps.paths.epoch, now);
    // The roster handed over carries a fresh row for this node.
    upsert_self_member(roster, served, own_hex, self);

    std::expected<PairedJoiner, PairError> outcome = std::unexpected(PairError::io("no responder"));
    bool expired = false;
    {
      CeremonyWatch watch(conn, deps.ceremony_bound);
      const PairRespondFn respond = deps.respond ? deps.respond : unavailable_pair_responder();
      outcome = respond(*conn, ctx.node_public_key, served, roster, held->rate_limit(), now);
      expired = watch.finish();
    }
    if (expired) {
      emit("PAIRING_TIMEOUT: ceremony exceeded " + secs_text(deps.ceremony_bound) + "s");
    } else if (!outcome) {
      emit("PAIRING_ATTEMPT_FAIL: " + outcome.error().message());
    } else {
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
  (void)conn->wait_closed(net::Clock::now() + deps.close_wait);
}

void serve_subnet_conn(std::shared_ptr<net::Connection> conn, const net::ConnContext& ctx,
                       const AcceptedConnDeps& deps) {
  const std::vector<SubnetSeed> seeds = subnet_seeds_of(ctx.seed_source ? ctx.seed_source()
                                                                        : std::vector<net::SubnetSeed>{});
  auto proved = seed_proof_exchange(SeedProofRole::Acceptor, ctx.node_public_key, *conn, seeds,
                                    std::any_cast<MembershipHooks>(&ctx.hooks), ctx.own_addr,
                                    net::Clock::now() + deps.proof_bound);
  if (!proved || !ctx.shared) {
    conn->close(0, "");
    return;
  }
  (void)ctx.shared->register_conn(std::move(conn), std::move(*proved));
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
