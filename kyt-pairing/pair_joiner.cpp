#include "kyt-pairing/pair_joiner.h"

#include "kyt-pairing/pair_key_schedule.h"
#include "kyt-pairing/totp.h"

namespace kyt::pairing {

namespace {

using Result = std::expected<PairSeed, PairError>;

// An Abort where another frame was due ends with what the reason means.
std::optional<PairError> abort_error(const PairFrame& frame, std::string_view subnet) {
  if (const auto* a = std::get_if<PairAbort>(&frame)) return PairError::from_abort(a->reason, a->value, subnet);
  return std::nullopt;
}

}  // namespace

std::uint64_t claimed_step(std::uint64_t clock_secs, std::uint64_t steps_back) {
  const std::uint64_t step = clock_secs / kTotpPeriodSecs;
  return step > steps_back ? step - steps_back : 0;
}

std::expected<PairSeed, PairError> pair_initiate(PairLink& connection, const proto::VerifyingKey& own_key,
                                                 std::string_view subnet, std::string_view code,
                                                 std::uint64_t clock_secs, std::uint64_t steps_back,
                                                 const std::optional<PairIntro>& intro) {
  auto stream = connection.open_stream();
  if (!stream) return std::unexpected(PairError::io("open_bi: " + stream.error()));
  PairStreamIo& io = **stream;
  auto responder = remote_verifying_key(connection.peer_id());
  if (!responder) return std::unexpected(responder.error());

  const std::uint64_t step = claimed_step(clock_secs, steps_back);
  if (auto sent = send_pair_frame(io, PairHello{std::string(subnet), step, intro}); !sent) {
    return std::unexpected(sent.error());
  }

  auto announce = read_pair_frame(io);
  if (!announce) return std::unexpected(announce.error());
  if (auto e = abort_error(*announce, subnet)) return std::unexpected(*e);
  if (!std::holds_alternative<PairAnnounce>(*announce)) return std::unexpected(expect_frame("Announce", *announce));
  const PairContext context{std::string(subnet), std::get<PairAnnounce>(*announce).epoch, step, own_key.bytes(),
                            responder->bytes()};
  InitiatorPake pake = spake_start_initiator(context, code);
  PairSpake1 spake1;
  spake1.msg.assign(pake.message.begin(), pake.message.end());
  if (auto sent = send_pair_frame(io, spake1); !sent) return std::unexpected(sent.error());

  auto spake2 = read_pair_frame(io);
  if (!spake2) return std::unexpected(spake2.error());
  if (auto e = abort_error(*spake2, subnet)) return std::unexpected(*e);
  if (!std::holds_alternative<PairSpake2>(*spake2)) return std::unexpected(expect_frame("Spake2", *spake2));
  const auto& reply = std::get<PairSpake2>(*spake2);
  auto done = spake_finish_initiator(std::move(pake), reply.msg, reply.confirm);
  if (!done) {
    if (auto sent = send_pair_abort(io, PairAbortReason::JoinerKeyFailure, 0); !sent) {
      return std::unexpected(sent.error());
    }
    // The Abort must reach the holder before the connection is dropped
    // (closing a connection discards what is still unsent): wait for the
    // holder to end its side, which it does once it has read the Abort.
    while (read_pair_frame(io)) {
    }
    return std::unexpected(done.error());
  }
  if (auto sent = send_pair_frame(io, PairConfirm{done->tag}); !sent) return std::unexpected(sent.error());
  // The holder may have read the Confirm, answered and closed its stream
  // before this side ends its own: ending it then fails, yet the answer is
  // already here. The answer decides; the failed end is what is reported
  // only when no answer can be read.
  auto fin = io.finish();
  done->key.wipe();

  auto verdict = read_pair_frame(io);
  if (!verdict) return std::unexpected(fin ? verdict.error() : PairError::io(fin.error()));
  if (auto e = abort_error(*verdict, subnet)) return std::unexpected(*e);
  if (!std::holds_alternative<PairDone>(*verdict)) return std::unexpected(expect_frame("Done", *verdict));
  if (!std::get<PairDone>(*verdict).ok) return std::unexpected(PairError::key_exchange(std::nullopt));

  auto seed = read_pair_frame(io);
  if (!seed) return std::unexpected(seed.error());
  if (auto e = abort_error(*seed, subnet)) return std::unexpected(*e);
  if (!std::holds_alternative<PairSeed>(*seed)) return std::unexpected(expect_frame("Seed", *seed));
  // Read on to the holder's end of the stream before this side lets go of
  // it: a stream dropped with its end unread tells the holder to stop
  // sending, and a holder that had not yet ended its side then counts the
  // pairing failed, and records no joiner, though the seed was handed over.
  while (read_pair_frame(io)) {
  }
  return std::move(std::get<PairSeed>(*seed));
}

void apply_seed_roster(store::RosterStore& roster, std::string_view subnet, const PairSeed& seed) {
  for (store::RosterEntry member : seed.members) {
    member.subnet = std::string(subnet);
    roster.merge_member(std::move(member));
  }
  for (const store::Tombstone& t : seed.tombstones) roster.add_tombstone(subnet, t.pubkey_hex, t.stamp, seed.epoch);
}

}  // namespace kyt::pairing
