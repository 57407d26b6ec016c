#pragma once
// The joining side of one pairing ceremony: Hello with the claimed step,
// the initiator's key exchange keyed by the typed code, the confirmation,
// and the Seed the seed holder hands over. Stores nothing: the join that
// runs it decides what reaches the data home.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "kyt-identity/roster_store.h"
#include "kyt-pairing/pair_error.h"
#include "kyt-pairing/pair_frame.h"
#include "kyt-pairing/pair_link.h"
#include "kyt-proto/node_key.h"

namespace kyt::pairing {

// The step an attempt claims: clock / 30 less `steps_back`, floored at 0.
std::uint64_t claimed_step(std::uint64_t clock_secs, std::uint64_t steps_back);

// One attempt on `connection`: the received Seed (its rows without subnet),
// or the attempt's error. The key material is wiped whatever the outcome.
std::expected<PairSeed, PairError> pair_initiate(PairLink& connection, const proto::VerifyingKey& own_key,
                                                 std::string_view subnet, std::string_view code,
                                                 std::uint64_t clock_secs, std::uint64_t steps_back,
                                                 const std::optional<PairIntro>& intro);

// Puts a Seed's rows into `roster` under `subnet`: members by the merge
// rule, then tombstones (a tombstone removes no member row).
void apply_seed_roster(store::RosterStore& roster, std::string_view subnet, const PairSeed& seed);

}  // namespace kyt::pairing
