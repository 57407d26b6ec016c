// Pairing and membership crypto: one SPAKE2 exchange with both confirmation
// tags, the seed-proof work of one side for 1, 10 and 100 subnets, and one
// Ed25519 signature check for scale.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <map>
#include <string>
#include <vector>

#include "kyt-pairing/mesh_keys.h"
#include "kyt-pairing/pair_key_schedule.h"

namespace {

using namespace kyt::pairing;

void BM_Spake2Exchange(benchmark::State& state) {
  PairContext ctx{"home", 3, 57000000, {}, {}};
  // The two keys get different fill bytes, so the sides of the exchange stay distinct in the
  // context that both work from.
  ctx.initiator_key.fill(1);
  ctx.responder_key.fill(2);
  for (auto _ : state) {
    // Started afresh each round because the finishing step below consumes it by move; both sides'
    // work is therefore in the measured time.
    InitiatorPake init = spake_start_initiator(ctx, "123456");
    auto resp = spake_respond(ctx, "123456", init.message);
    auto done = spake_finish_initiator(std::move(init), resp->message, resp->tag);
    auto confirmed = verify_initiator_confirm(std::move(*resp), done->tag);
    benchmark::DoNotOptimize(confirmed->key.data());
  }
}
BENCHMARK(BM_Spake2Exchange)->Unit(benchmark::kMicrosecond);

// One side of the seed-proof exchange: key sets, own proofs, and the check
// of the peer's proofs (one current and one previous seed per subnet).
void BM_SeedProofSide(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::map<std::string, SubnetSeed> seeds;
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    std::array<std::uint8_t, 20> s{}, p{};
    // Subnet i gets a current seed of bytes i and a previous one of bytes i + 1: subnet 0 has 0
    // and 1, subnet 1 has 1 and 2. The largest run, 100 subnets, ends at 99 and 100, which still
    // fit a byte.
    s.fill(static_cast<std::uint8_t>(i));
    p.fill(static_cast<std::uint8_t>(i + 1));
    names.push_back("subnet-" + std::to_string(i));
    seeds.emplace(names.back(), SubnetSeed{names.back(), SecretBytes<20>(s), 5, SecretBytes<20>(p), 4});
  }
  kyt::proto::KeyBytes dk{}, ak{};
  dk.fill(3);
  ak.fill(4);
  const Nonce dn = fresh_nonce(), an = fresh_nonce();
  // The peer's proofs are made once, outside the timed loop, so only one side's work is measured.
  const auto peer_sets = *derive_subnet_key_sets(names, seeds, dk, ak, dn, an);
  std::vector<std::vector<ProofEntry>> peer_proofs;
  for (const KeySet& s : peer_sets) peer_proofs.push_back(seed_proofs_for_role(s, SeedProofRole::Acceptor));
  for (auto _ : state) {
    // Must take the same keys and nonces as the peer's sets above, since the proofs checked below
    // were made from those.
    const auto sets = *derive_subnet_key_sets(names, seeds, dk, ak, dn, an);
    std::vector<std::vector<ProofEntry>> mine;
    for (const KeySet& s : sets) mine.push_back(seed_proofs_for_role(s, SeedProofRole::Dialer));
    // The role names who made the proofs being checked: the peer's were built as Acceptor, this
    // side's own as Dialer.
    const ProofVerdict v = verify_seed_proofs(sets, peer_proofs, SeedProofRole::Acceptor, "peer", nullptr);
    benchmark::DoNotOptimize(v.verified.size());
    benchmark::DoNotOptimize(mine.data());
  }
}
BENCHMARK(BM_SeedProofSide)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_Ed25519Verify(benchmark::State& state) {
  // Returns 1 when the library is already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  crypto_sign_keypair(pk, sk);
  const unsigned char msg[64] = {};
  // The length pointer may be null because a detached Ed25519 signature has a fixed size.
  crypto_sign_detached(sig, nullptr, msg, sizeof msg, sk);
  for (auto _ : state) benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, msg, sizeof msg, pk));
}
BENCHMARK(BM_Ed25519Verify)->Unit(benchmark::kMicrosecond);

}  // namespace
