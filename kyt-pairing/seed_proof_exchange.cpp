#include "kyt-pairing/seed_proof_exchange.h"

#include <algorithm>
#include <map>

#include "kyt-identity/attachment_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-pairing/seed_proof_msg.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::pairing {

std::optional<Bytes> read_proof_frame(ByteSource& in, std::size_t limit) {
  std::array<std::uint8_t, 4> head{};
  if (!in.read_exact(head)) return std::nullopt;
  const std::size_t len = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                          (std::size_t{head[2]} << 8) | std::size_t{head[3]};
  if (len == 0 || len > limit) return std::nullopt;
  Bytes body(len);
  if (!in.read_exact(body)) return std::nullopt;
  return body;
}

bool write_proof_frame(ByteSink& out, std::span<const std::uint8_t> body) {
  const auto len = static_cast<std::uint32_t>(body.size());
  const std::array<std::uint8_t, 4> head{static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                         static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  return out.write_all(head) && out.write_all(body);
}

namespace {

std::optional<SeedProofMsg> read_msg(ByteSource& in) {
  auto body = read_proof_frame(in);
  if (!body) return std::nullopt;
  return decode_seed_proof_msg(*body);
}

std::optional<SeedProofHello> read_hello(ByteSource& in) {
  auto msg = read_msg(in);
  if (!msg || !std::holds_alternative<SeedProofHello>(*msg)) return std::nullopt;
  return std::get<SeedProofHello>(std::move(*msg));
}

// One proofs message per key set, in order.
std::optional<std::vector<std::vector<ProofEntry>>> read_proofs(ByteSource& in, std::size_t count) {
  std::vector<std::vector<ProofEntry>> out;
  for (std::size_t i = 0; i < count; ++i) {
    auto msg = read_msg(in);
    if (!msg || !std::holds_alternative<SeedProofProofs>(*msg)) return std::nullopt;
    out.push_back(std::get<SeedProofProofs>(std::move(*msg)).entries);
  }
  return out;
}

// A seed this node withdrew is proved in place of the previous one by the
// dialer, and by the acceptor where the dialer proved it (`withdrawn_met`):
// a member that rotated past it, or is still on it, then finds this node,
// while a member an epoch behind still meets the acceptor's previous seed.
bool write_proofs(ByteSink& out, const std::vector<KeySet>& sets, SeedProofRole role,
                  const std::vector<std::string>* withdrawn_met = nullptr) {
  for (const KeySet& set : sets) {
    const bool withdrawn =
        withdrawn_met == nullptr || std::ranges::find(*withdrawn_met, set.name) != withdrawn_met->end();
    if (!write_proof_frame(out, encode_seed_proof_msg(SeedProofProofs{seed_proofs_for_role(set, role, withdrawn)})))
      return false;
  }
  return true;
}

// The state of one exchange after the proofs were checked.
struct Verified {
  ProofVerdict verdict;
  const std::map<std::string, SubnetSeed>* index = nullptr;
  // The shared subnets whose proofs from the peer named a later epoch than
  // this node's current one.
  std::set<std::string> ahead;
  std::string peer_hex;
  // Both sides carry admission stamps in their roster lists.
  bool admitted_rows = false;
  // The shared subnets the peer was refused in because a tombstone here
  // names it: it is sent those tombstones, so it learns it was removed.
  std::set<std::string> removed;
  // The shared subnets this node lists the peer in as a member.
  std::set<std::string> members;
};

// The subnets the peer proved on either seed: the rows a peer may change
// here, and the rows it is sent. A member still on the previous seed is
// sent the rows of the subnet whose new seed it is handed, so it learns the
// removals that came with the rotation.
std::set<std::string> proved_subnets(const ProofVerdict& v) {
  std::set<std::string> scope = v.verified;
  scope.insert(v.previous_only.begin(), v.previous_only.end());
  scope.insert(v.withdrawn_only.begin(), v.withdrawn_only.end());
  return scope;
}

// The subnets the peer proved only on an older seed than this node's
// current one: its previous seed, or a seed of this epoch it withdrew.
std::vector<std::string> behind_subnets(const ProofVerdict& v) {
  std::vector<std::string> out = v.previous_only;
  out.insert(out.end(), v.withdrawn_only.begin(), v.withdrawn_only.end());
  return out;
}

Bytes roster_body(const MembershipHooks& hooks, const Verified& state, const json::Value& own_addr) {
  const std::set<std::string> proved = proved_subnets(state.verdict);
  std::set<std::string> subnets = proved;
  subnets.insert(state.removed.begin(), state.removed.end());
  RosterRows rows = hooks.roster_offer
                        ? hooks.roster_offer(subnets, own_addr.is_null() ? std::nullopt
                                                                         : std::optional<json::Value>(own_addr))
                        : RosterRows{};
  // Of a subnet the peer was removed from, only its own removal.
  std::erase_if(rows.members, [&](const store::RosterEntry& m) { return !proved.contains(m.subnet); });
  std::erase_if(rows.tombstones, [&](const store::Tombstone& t) {
    return !proved.contains(t.subnet) && t.pubkey_hex != state.peer_hex;
  });
  return encode_roster_entries(rows.members, rows.tombstones, state.admitted_rows);
}

// Merges the peer's roster frame; the rows when it arrived and decoded.
std::optional<RosterRows> apply_roster(const MembershipHooks& hooks, const std::optional<Bytes>& body,
                                       const Verified& state) {
  if (!body) return std::nullopt;
  auto rows = decode_roster_entries(*body, state.admitted_rows);
  if (!rows) return std::nullopt;
  if (hooks.roster_apply)
    hooks.roster_apply(*rows, RosterScope{proved_subnets(state.verdict), state.verdict.verified, state.ahead,
                                          state.peer_hex, state.members});
  return rows;
}

// A peer that sent this node's own removal from a subnet refuses it there:
// the subnet is not counted as proved, so no connection is kept for it
// that the peer would close at its first stream.
void drop_own_removals(Verified& state, const std::optional<RosterRows>& received, const proto::KeyBytes& own_key) {
  if (!received) return;
  const std::string own = proto::key_to_hex(own_key);
  for (const store::Tombstone& t : received->tombstones) {
    if (t.pubkey_hex != own) continue;
    state.verdict.verified.erase(t.subnet);
    std::erase(state.verdict.previous_only, t.subnet);
    std::erase(state.verdict.withdrawn_only, t.subnet);
  }
}

// True when the peer is removed from `subnet`: by a tombstone this node
// holds (those merged in this exchange included) or one the peer sent.
bool peer_removed(const MembershipHooks& hooks, const std::optional<RosterRows>& received, const Verified& state,
                  const std::string& subnet) {
  if (received && std::ranges::any_of(received->tombstones, [&](const store::Tombstone& t) {
        return t.subnet == subnet && t.pubkey_hex == state.peer_hex;
      }))
    return true;
  return hooks.roster_verdict && hooks.roster_verdict(state.peer_hex, subnet) == MemberStanding::Tombstoned;
}

// The current seed of each subnet the peer proved only on its previous one,
// unless the peer was removed from it: a seed is never handed to a node a
// tombstone names, whether this node held it before or learnt it in this
// exchange. With the stores at hand, the seed handed is the current one of
// that epoch, noted first (see MembershipHooks::hand_seed): a seed this
// node withdrew or settled on in this exchange goes out at once.
Bytes handover_body(const MembershipHooks& hooks, const Verified& state, const std::optional<RosterRows>& received) {
  std::vector<SeedHandover> list;
  for (const std::string& name : behind_subnets(state.verdict)) {
    auto it = state.index->find(name);
    if (it == state.index->end() || peer_removed(hooks, received, state, name)) continue;
    if (hooks.hand_seed) {
      auto seed = hooks.hand_seed(name, it->second.epoch, state.peer_hex);
      if (seed) list.push_back(SeedHandover{name, SecretBuffer(seed->span()), it->second.epoch});
      continue;
    }
    list.push_back(SeedHandover{name, SecretBuffer(it->second.seed.span()), it->second.epoch});
  }
  return encode_seed_handovers(list);
}

// Seeds of a later epoch are taken only for subnets the peer proved on the
// current seed: a peer that proved one subnet, or only an old seed, cannot
// replace another. A peer that proved only the previous seed rotated from
// it at the same time as this node or a member whose seed this node holds:
// its seed of this node's own epoch is settled by the rule every member
// applies alike (the lower seed stays). Nothing is taken without the
// peer's roster rows: a seed is never learnt without the removals that
// came with it. A listed member that proved only a seed this node withdrew
// holds what was this node's current seed: its seed of a later epoch (it
// rotated past the withdrawn one) is taken as from a peer on the current
// seed, and one of this epoch is settled.
void adopt_handovers(const MembershipHooks& hooks, const std::optional<Bytes>& body, const Verified& state,
                     bool rows_merged) {
  const ProofVerdict& v = state.verdict;
  if (!rows_merged || !body) return;
  auto list = decode_seed_handovers(*body);
  if (!list) return;
  for (const SeedHandover& h : *list) {
    if (v.verified.contains(h.name)) {
      if (hooks.adopt_seed) (void)hooks.adopt_seed(h.name, h.seed.span(), h.epoch, v.verified, state.peer_hex);
    } else if (std::ranges::find(v.previous_only, h.name) != v.previous_only.end()) {
      if (hooks.settle_seed) (void)hooks.settle_seed(h.name, h.seed.span(), h.epoch, state.peer_hex);
    } else if (std::ranges::find(v.withdrawn_only, h.name) != v.withdrawn_only.end()) {
      if (hooks.adopt_seed) (void)hooks.adopt_seed(h.name, h.seed.span(), h.epoch, {h.name}, state.peer_hex);
    }
  }
}

ProofVerdict check_peer(const SeedProofParams& p, const std::vector<KeySet>& sets,
                        const std::vector<std::vector<ProofEntry>>& received, std::string_view peer_hex) {
  const SeedProofRole peer_role =
      p.role == SeedProofRole::Dialer ? SeedProofRole::Acceptor : SeedProofRole::Dialer;
  if (!p.hooks || !p.hooks->roster_verdict) return verify_seed_proofs(sets, received, peer_role, peer_hex, nullptr);
  if (!p.hooks->roster_verdicts) {
    const StandingLookup standing = [h = p.hooks](std::string_view subnet, std::string_view key) {
      return h->roster_verdict(key, subnet);
    };
    return verify_seed_proofs(sets, received, peer_role, peer_hex, &standing);
  }
  // Every standing from one reading of the roster.
  std::vector<std::string> names;
  for (const KeySet& set : sets) names.push_back(set.name);
  const std::vector<MemberStanding> all = p.hooks->roster_verdicts(peer_hex, names);
  std::map<std::string, MemberStanding, std::less<>> by_name;
  for (std::size_t i = 0; i < names.size() && i < all.size(); ++i) by_name.emplace(names[i], all[i]);
  const StandingLookup standing = [&](std::string_view subnet, std::string_view) {
    auto it = by_name.find(subnet);
    return it == by_name.end() ? MemberStanding::Stranger : it->second;
  };
  return verify_seed_proofs(sets, received, peer_role, peer_hex, &standing);
}

// The shared subnets for which the peer sent a proof entry of a later epoch
// than this node's current one (it cannot be checked here; the peer proved
// the current one too, or the subnet is not verified at all).
std::set<std::string> ahead_of_us(const std::vector<KeySet>& sets,
                                  const std::vector<std::vector<ProofEntry>>& received) {
  std::set<std::string> out;
  for (std::size_t i = 0; i < sets.size() && i < received.size(); ++i) {
    const std::uint64_t ours = sets[i].current.context.epoch;
    if (std::ranges::any_of(received[i], [&](const ProofEntry& e) { return e.epoch > ours; }))
      out.insert(sets[i].name);
  }
  return out;
}

Verified verify(const SeedProofParams& p, const std::vector<KeySet>& sets,
                const std::vector<std::vector<ProofEntry>>& received, const std::map<std::string, SubnetSeed>& index,
                std::string_view peer_hex) {
  Verified v{check_peer(p, sets, received, peer_hex), &index, ahead_of_us(sets, received), std::string(peer_hex),
             false, {}};
  if (!p.hooks || !p.hooks->roster_verdict) return v;
  for (const KeySet& set : sets) {
    const MemberStanding standing = p.hooks->roster_verdict(peer_hex, set.name);
    if (standing == MemberStanding::Member) v.members.insert(set.name);
    if (proved_subnets(v.verdict).contains(set.name)) continue;
    if (standing == MemberStanding::Tombstoned) v.removed.insert(set.name);
  }
  return v;
}

std::optional<std::set<std::string>> run_dialer(const SeedProofParams& p, ByteSink& out, ByteSource& in,
                                                const std::map<std::string, SubnetSeed>& index,
                                                std::string_view peer_hex) {
  const Nonce dialer_nonce = fresh_nonce();
  SeedProofHello hello{dialer_nonce, {}};
  for (const SubnetSeed& s : *p.seeds) hello.names.push_back(s.name);
  hello.names.emplace_back(kAdmittedRowsMark);
  if (!write_proof_frame(out, encode_seed_proof_msg(hello))) return std::nullopt;

  auto answer = read_hello(in);
  if (!answer) return std::nullopt;
  const bool admitted_rows = std::erase(answer->names, std::string(kAdmittedRowsMark)) > 0;
  const std::vector<std::string>& shared = answer->names;
  const bool known = std::all_of(shared.begin(), shared.end(), [&](const auto& n) { return index.contains(n); });
  if (shared.empty() || !known) {
    (void)out.finish();
    return std::nullopt;
  }
  auto sets = derive_subnet_key_sets(shared, index, p.own_key, p.peer_id, dialer_nonce, answer->nonce);
  if (!sets) return std::nullopt;
  if (!write_proofs(out, *sets, SeedProofRole::Dialer)) return std::nullopt;
  auto received = read_proofs(in, sets->size());
  if (!received) return std::nullopt;

  Verified state = verify(p, *sets, *received, index, peer_hex);
  state.admitted_rows = admitted_rows;
  if (p.hooks) {
    std::optional<RosterRows> merged;
    if (write_proof_frame(out, roster_body(*p.hooks, state, p.own_addr)))
      merged = apply_roster(*p.hooks, read_proof_frame(in), state);
    if (write_proof_frame(out, handover_body(*p.hooks, state, merged)))
      adopt_handovers(*p.hooks, read_proof_frame(in), state, merged.has_value());
    drop_own_removals(state, merged, p.own_key);
  }
  (void)out.finish();
  return finish_proof_outcome(state.verdict);
}

std::optional<std::set<std::string>> run_acceptor(const SeedProofParams& p, ByteSink& out, ByteSource& in,
                                                  const std::map<std::string, SubnetSeed>& index,
                                                  std::string_view peer_hex) {
  auto hello = read_hello(in);
  if (!hello) return std::nullopt;
  std::set<std::string> common;
  for (const std::string& n : hello->names) {
    if (index.contains(n)) common.insert(n);
  }
  const std::vector<std::string> shared(common.begin(), common.end());  // ascending byte order, each once
  const bool admitted_rows = std::ranges::find(hello->names, kAdmittedRowsMark) != hello->names.end();

  const Nonce acceptor_nonce = fresh_nonce();
  SeedProofHello answer{acceptor_nonce, shared};
  if (admitted_rows) answer.names.emplace_back(kAdmittedRowsMark);
  if (!write_proof_frame(out, encode_seed_proof_msg(answer))) return std::nullopt;
  if (shared.empty()) {
    (void)out.finish();
    return std::nullopt;
  }
  auto sets = derive_subnet_key_sets(shared, index, p.peer_id, p.own_key, hello->nonce, acceptor_nonce);
  if (!sets) return std::nullopt;
  auto received = read_proofs(in, sets->size());
  if (!received) return std::nullopt;
  Verified state = verify(p, *sets, *received, index, peer_hex);
  if (p.on_peer_proved && finish_proof_outcome(state.verdict)) p.on_peer_proved();
  if (!write_proofs(out, *sets, SeedProofRole::Acceptor, &state.verdict.withdrawn_only)) return std::nullopt;

  state.admitted_rows = admitted_rows;
  if (p.hooks) {
    const std::optional<RosterRows> merged = apply_roster(*p.hooks, read_proof_frame(in), state);
    (void)write_proof_frame(out, roster_body(*p.hooks, state, p.own_addr));
    adopt_handovers(*p.hooks, read_proof_frame(in), state, merged.has_value());
    (void)write_proof_frame(out, handover_body(*p.hooks, state, merged));
    drop_own_removals(state, merged, p.own_key);
  }
  (void)out.finish();
  return finish_proof_outcome(state.verdict);
}

// Reads and writes of one QUIC stream, each ending at the deadline.
class QuicProofStream final : public ByteSink, public ByteSource {
 public:
  QuicProofStream(std::shared_ptr<net::Stream> s, net::Deadline deadline) : s_(std::move(s)), deadline_(deadline) {}
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
    if (auto w = s_->write(bytes, deadline_); !w) return std::unexpected(w.error().message());
    return {};
  }
  std::expected<void, std::string> finish() override {
    if (auto f = s_->finish(); !f) return std::unexpected(f.error().message());
    return {};
  }
  std::expected<void, std::string> read_exact(std::span<std::uint8_t> out) override {
    while (!out.empty()) {
      auto n = s_->read(out, deadline_);
      if (!n) return std::unexpected(n.error().message());
      if (*n == 0) return std::unexpected(std::string("stream ended"));
      out = out.subspan(*n);
    }
    return {};
  }

 private:
  std::shared_ptr<net::Stream> s_;
  net::Deadline deadline_;
};

}  // namespace

std::optional<std::set<std::string>> seed_proof_exchange(const SeedProofParams& p, const ProofStreamOpener& open) {
  if (!p.seeds || !proto::verifying_key_from_bytes(p.peer_id)) return std::nullopt;
  const std::string peer_hex = proto::key_to_hex(p.peer_id);
  std::map<std::string, SubnetSeed> index;
  for (const SubnetSeed& s : *p.seeds) {
    if (index.contains(s.name)) continue;
    SubnetSeed copy{s.name, s.seed.clone(), s.epoch, std::nullopt, s.prev_epoch};
    if (s.prev_seed) copy.prev_seed = s.prev_seed->clone();
    if (s.withdrawn_seed) copy.withdrawn_seed = s.withdrawn_seed->clone();
    index.emplace(s.name, std::move(copy));
  }
  auto stream = open ? open() : std::nullopt;
  if (!stream || !stream->send || !stream->recv) return std::nullopt;
  return p.role == SeedProofRole::Dialer ? run_dialer(p, *stream->send, *stream->recv, index, peer_hex)
                                         : run_acceptor(p, *stream->send, *stream->recv, index, peer_hex);
}

ProofStream quic_proof_stream(std::shared_ptr<net::Stream> stream, net::Deadline deadline) {
  auto both = std::make_shared<QuicProofStream>(std::move(stream), deadline);
  return {both, both};
}

std::optional<std::set<std::string>> seed_proof_exchange(SeedProofRole role, const proto::KeyBytes& own_key,
                                                         net::Connection& conn, const std::vector<SubnetSeed>& seeds,
                                                         const MembershipHooks* hooks, const json::Value& own_addr,
                                                         net::Deadline deadline) {
  SeedProofParams p{role, own_key, conn.peer_id(), &seeds, hooks, own_addr};
  // A proved peer's connection stops counting as unproven before the peer
  // can finish: the rows and seeds that follow may take their time on a
  // busy node without its unproven deadline closing a connection that the
  // dialer already counts as made.
  if (role == SeedProofRole::Acceptor) p.on_peer_proved = [&conn] { conn.admit(); };
  return seed_proof_exchange(p, [&]() -> std::optional<ProofStream> {
    auto s = role == SeedProofRole::Dialer ? conn.open_stream(deadline) : conn.accept_stream(deadline);
    if (!s) return std::nullopt;
    return quic_proof_stream(std::move(*s), deadline);
  });
}

std::vector<SubnetSeed> subnet_seeds_of(const std::vector<net::SubnetSeed>& snapshot) {
  std::vector<SubnetSeed> out;
  out.reserve(snapshot.size());
  for (const net::SubnetSeed& s : snapshot) {
    SubnetSeed seed{s.name, SecretBytes<20>(std::span<const std::uint8_t, 20>(s.seed)), s.epoch, std::nullopt,
                    s.previous_epoch};
    if (s.previous) seed.prev_seed.emplace(std::span<const std::uint8_t, 20>(*s.previous));
    if (s.withdrawn) seed.withdrawn_seed.emplace(std::span<const std::uint8_t, 20>(*s.withdrawn));
    out.push_back(std::move(seed));
  }
  return out;
}

std::optional<std::set<std::string>> SeedProofExchanger::seed_proof_dial(const proto::KeyBytes& node_public_key,
                                                                         const std::vector<net::SubnetSeed>& snapshot,
                                                                         const std::any& hooks, net::Connection& conn,
                                                                         const json::Value& own_addr,
                                                                         net::Deadline deadline) {
  const auto seeds = subnet_seeds_of(snapshot);
  return seed_proof_exchange(SeedProofRole::Dialer, node_public_key, conn, seeds,
                             std::any_cast<MembershipHooks>(&hooks), own_addr, deadline);
}

bool serves_subnet_at(std::string_view name, const std::filesystem::path& subnet_json,
                      const std::filesystem::path& attachment_json) {
  if (!store::SubnetStore::load_from(subnet_json).find(name)) return false;
  return !store::AttachmentStore::load_from(attachment_json).is_detached(name);
}

bool serves_subnet(std::string_view name) {
  return serves_subnet_at(name, store::subnet_json_path(), store::attachment_path());
}

}  // namespace kyt::pairing
