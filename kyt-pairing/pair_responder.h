#pragma once
// The seed holder's side of the pairing ceremony: checks the joiner's Hello
// against the served subnets and the step window, waits for the joiner's
// key-exchange message, then checks the rate table and runs the
// responder's key exchange keyed by the code of the joiner's claimed step,
// verifies the joiner's confirmation and hands over seed, epoch and the
// subnet's roster rows. Writes nothing to disk and prints nothing: the
// caller records the joiner and prints the outcome.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-pairing/pair_error.h"
#include "kyt-pairing/pair_frame.h"
#include "kyt-pairing/pair_link.h"
#include "kyt-pairing/pair_rate_limit.h"
#include "kyt-proto/node_key.h"

namespace kyt::pairing {

// Who joined. Peer texts (intro label and machine id) arrive with their
// control characters removed.
struct PairedJoiner {
  std::string joiner;  // 64 lower-case hex digits of the joiner's node key
  std::string subnet;  // as the Hello named it
  std::optional<PairIntro> intro;
  bool operator==(const PairedJoiner&) const = default;
};

// Lets an attempt in once its joiner tried a code: the node's one ceremony
// and, through it, the rate table; null while another ceremony holds them
// (the caller has then turned the connection away).
using PairAdmit = std::function<PairRateLimit*()>;

// One attempt on `connection` (whose bound the caller set, 60 s in the
// daemon). `subnets` are the served ones (detached left out); `roster` is
// read only; `now` is the one ceremony-clock reading of the attempt. The
// attempt is admitted (`admit`) only when the joiner's key-exchange message
// arrives: a joiner that never tries a code neither holds the node's one
// ceremony nor counts as a failed attempt. When the connection's bound runs
// out the attempt ends without recording anything in the rate table (its
// entry stays in progress).
std::expected<PairedJoiner, PairError> pair_respond(PairLink& connection, const proto::VerifyingKey& own_key,
                                                    const std::vector<store::SubnetRecord>& subnets,
                                                    const store::RosterStore& roster, const PairAdmit& admit,
                                                    std::uint64_t now);
// The same with `rate_limit` always at hand (a node of one ceremony).
std::expected<PairedJoiner, PairError> pair_respond(PairLink& connection, const proto::VerifyingKey& own_key,
                                                    const std::vector<store::SubnetRecord>& subnets,
                                                    const store::RosterStore& roster, PairRateLimit& rate_limit,
                                                    std::uint64_t now);

}  // namespace kyt::pairing
