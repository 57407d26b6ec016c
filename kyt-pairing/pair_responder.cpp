#include "kyt-pairing/pair_responder.h"

#include <algorithm>

#include "kyt-codec/terminal_text.h"
#include "kyt-pairing/pair_key_schedule.h"
#include "kyt-pairing/totp.h"
#include "kyt-proto/subnet_name.h"

namespace kyt::pairing {

namespace {

using Result = std::expected<PairedJoiner, PairError>;

// Sends Abort(reason, value) and ends with `error`, or with the write's
// error when the Abort could not be sent.
Result refuse(ByteSink& out, PairAbortReason reason, std::uint64_t value, PairError error) {
  if (auto sent = send_pair_abort(out, reason, value); !sent) return std::unexpected(sent.error());
  return std::unexpected(std::move(error));
}

// Sends Announce and waits for the joiner's key-exchange message; none
// when the joiner tried no code (the error says how the attempt ended).
std::expected<PairSpake1, PairError> announce_and_hear(PairStreamIo& io, const PairHello& hello,
                                                       const store::SubnetRecord& record, std::uint64_t now) {
  const std::uint64_t own_step = now / kTotpPeriodSecs;
  const std::uint64_t gap = hello.step > own_step ? hello.step - own_step : own_step - hello.step;
  if (gap > 1) {
    if (auto sent = send_pair_abort(io, PairAbortReason::StepOutsideWindow, 0); !sent) {
      return std::unexpected(sent.error());
    }
    return std::unexpected(PairError::step_outside_window());
  }
  if (!record.seed_bytes()) {
    if (auto sent = send_pair_abort(io, PairAbortReason::ResponderKeyFailure, 0); !sent) {
      return std::unexpected(sent.error());
    }
    return std::unexpected(PairError::protocol("stored seed is malformed"));
  }
  if (auto sent = send_pair_frame(io, PairAnnounce{record.epoch}); !sent) return std::unexpected(sent.error());
  auto spake1 = read_pair_frame(io);
  if (!spake1) return std::unexpected(spake1.error());
  if (std::holds_alternative<PairAbort>(*spake1)) return std::unexpected(PairError::key_exchange(std::nullopt));
  if (!std::holds_alternative<PairSpake1>(*spake1)) return std::unexpected(expect_frame("Spake1", *spake1));
  return std::get<PairSpake1>(std::move(*spake1));
}

// Steps from the joiner's key-exchange message on; every end is recorded
// in the rate table by the caller.
Result run_admitted(PairStreamIo& io, const PairHello& hello, const PairSpake1& spake1,
                    const proto::VerifyingKey& joiner, const proto::VerifyingKey& own_key,
                    const store::SubnetRecord& record, const store::RosterStore& roster) {
  store::RosterStore view = roster.subnet_view(hello.subnet);
  // The joiner is being admitted: a removal of it is lifted here once the
  // ceremony succeeds, and is not handed to it to pass on.
  const std::string joiner_hex = proto::key_to_hex(joiner.bytes());
  std::erase_if(view.tombstones, [&](const store::Tombstone& t) { return t.pubkey_hex == joiner_hex; });
  const auto seed = record.seed_bytes();
  const std::string code = code_for_step(*seed, hello.step);

  const PairContext context{hello.subnet, record.epoch, hello.step, joiner.bytes(), own_key.bytes()};
  auto pake = spake_respond(context, code, spake1.msg);
  if (!pake) return refuse(io, PairAbortReason::ResponderKeyFailure, 0, pake.error());
  PairSpake2 reply;
  reply.msg.assign(pake->message.begin(), pake->message.end());
  reply.confirm = pake->tag;
  if (auto sent = send_pair_frame(io, reply); !sent) return std::unexpected(sent.error());

  auto confirm = read_pair_frame(io);
  if (!confirm) return std::unexpected(confirm.error());
  if (std::holds_alternative<PairAbort>(*confirm)) return std::unexpected(PairError::key_exchange(std::nullopt));
  if (!std::holds_alternative<PairConfirm>(*confirm)) return std::unexpected(expect_frame("Confirm", *confirm));

  auto done = verify_initiator_confirm(std::move(*pake), std::get<PairConfirm>(*confirm).confirm);
  if (!done) {
    if (auto sent = send_pair_frame(io, PairDone{false}); !sent) return std::unexpected(sent.error());
    (void)io.finish();
    return std::unexpected(PairError::key_exchange(std::nullopt));
  }
  if (auto sent = send_pair_frame(io, PairDone{true}); !sent) return std::unexpected(sent.error());
  PairSeed handover{SecretBytes<20>(std::span<const std::uint8_t, 20>(*seed)), record.epoch, view.members,
                    view.tombstones};
  if (auto sent = send_pair_frame(io, std::move(handover)); !sent) return std::unexpected(sent.error());
  if (auto fin = io.finish(); !fin) return std::unexpected(PairError::io(fin.error()));
  done->key.wipe();

  PairedJoiner joined{joiner_hex, hello.subnet, std::nullopt};
  if (hello.intro) joined.intro = PairIntro{proto::terminal_safe_line(hello.intro->label), proto::terminal_safe_line(hello.intro->machine_id)};
  return joined;
}

}  // namespace

std::expected<PairedJoiner, PairError> pair_respond(PairLink& connection, const proto::VerifyingKey& own_key,
                                                    const std::vector<store::SubnetRecord>& subnets,
                                                    const store::RosterStore& roster, const PairAdmit& admit,
                                                    std::uint64_t now) {
  auto stream = connection.accept_stream();
  if (!stream) return std::unexpected(PairError::io("accept_bi: " + stream.error()));
  PairStreamIo& io = **stream;
  const proto::KeyBytes peer = connection.peer_id();
  auto joiner = remote_verifying_key(peer);
  if (!joiner) return std::unexpected(joiner.error());

  auto first = read_pair_frame(io);
  if (!first) return std::unexpected(first.error());
  if (!std::holds_alternative<PairHello>(*first)) return std::unexpected(expect_frame("Hello", *first));
  const PairHello& hello = std::get<PairHello>(*first);

  // A name no subnet may carry is answered like one this node does not
  // serve; what it held reaches the log only without control characters.
  const store::SubnetRecord* record = nullptr;
  if (proto::validate_subnet_name(hello.subnet)) {
    auto it = std::find_if(subnets.begin(), subnets.end(), [&](const auto& r) { return r.name == hello.subnet; });
    if (it != subnets.end()) record = &*it;
  }
  if (!record) {
    return refuse(io, PairAbortReason::UnknownSubnet, 0, PairError::unknown_subnet(proto::terminal_safe_line(hello.subnet)));
  }

  // A key removed while this seed was held belongs to a node that may hold
  // the seed too and make its codes: it is not admitted again until the
  // seed has rotated past the removal.
  if (const std::string joiner_hex = proto::key_to_hex(peer); roster.removed_on_seed(hello.subnet, joiner_hex, record->epoch)) {
    return refuse(io, PairAbortReason::RemovedOnSeed, 0,
                  PairError::refused({PairRefusal::Kind::Removed, 0, joiner_hex}));
  }

  // Until the joiner tries a code the attempt holds nothing of the node's:
  // a stranger that only says Hello, or names a step far off, costs the
  // real joiner nothing.
  auto spake1 = announce_and_hear(io, hello, *record, now);
  if (!spake1) return std::unexpected(spake1.error());
  PairRateLimit* rate_limit = admit ? admit() : nullptr;
  if (!rate_limit) return std::unexpected(PairError::refused({PairRefusal::Kind::Busy, 0}));

  const PairRateVerdict verdict = check_pair_rate_limit(*rate_limit, hello.subnet, now);
  if (verdict.kind == PairRateVerdict::Kind::Busy) {
    return refuse(io, PairAbortReason::Busy, 0, PairError::refused({PairRefusal::Kind::Busy, 0}));
  }
  if (verdict.kind == PairRateVerdict::Kind::RateLimited) {
    return refuse(io, PairAbortReason::RateLimited, verdict.retry_secs,
                  PairError::refused({PairRefusal::Kind::RateLimited, verdict.retry_secs}));
  }

  Result result = run_admitted(io, hello, *spake1, *joiner, own_key, *record, roster);
  // An attempt cut off by its bound is dropped where it stands: its entry
  // stays in progress, and the next check settles it.
  if (!result && connection.bound_expired()) return result;
  if (result) {
    rate_limit->record_success(hello.subnet);
  } else {
    rate_limit->record_failure(hello.subnet, now);
  }
  return result;
}

std::expected<PairedJoiner, PairError> pair_respond(PairLink& connection, const proto::VerifyingKey& own_key,
                                                    const std::vector<store::SubnetRecord>& subnets,
                                                    const store::RosterStore& roster, PairRateLimit& rate_limit,
                                                    std::uint64_t now) {
  return pair_respond(connection, own_key, subnets, roster, PairAdmit([&] { return &rate_limit; }), now);
}

}  // namespace kyt::pairing
