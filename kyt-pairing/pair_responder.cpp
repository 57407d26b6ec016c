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

// Steps from the Hello's subnet check on; every end is recorded in the
// rate table by the caller.
Result run_admitted(PairStreamIo& io, const PairHello& hello, const proto::VerifyingKey& joiner,
                    const proto::VerifyingKey& own_key, const store::SubnetRecord& record,
                    const store::RosterStore& roster, std::uint64_t now) {
  store::RosterStore view = roster.subnet_view(hello.subnet);
  // The joiner is being admitted: a removal of it is lifted here once the
  // ceremony succeeds, and is not handed to it to pass on.
  const std::string joiner_hex = proto::key_to_hex(joiner.bytes());
  std::erase_if(view.tombstones, [&](const store::Tombstone& t) { return t.pubkey_hex == joiner_hex; });
  const auto seed = record.seed_bytes();
  const std::uint64_t own_step = now / kTotpPeriodSecs;
  const std::uint64_t gap = hello.step > own_step ? hello.step - own_step : own_step - hello.step;
  if (gap > 1) return refuse(io, PairAbortReason::StepOutsideWindow, 0, PairError::step_outside_window());
  if (!seed) {
    return refuse(io, PairAbortReason::ResponderKeyFailure, 0, PairError::protocol("stored seed is malformed"));
  }
  const std::string code = code_for_step(*seed, hello.step);
  if (auto sent = send_pair_frame(io, PairAnnounce{record.epoch}); !sent) return std::unexpected(sent.error());

  auto spake1 = read_pair_frame(io);
  if (!spake1) return std::unexpected(spake1.error());
  if (std::holds_alternative<PairAbort>(*spake1)) return std::unexpected(PairError::key_exchange(std::nullopt));
  if (!std::holds_alternative<PairSpake1>(*spake1)) return std::unexpected(expect_frame("Spake1", *spake1));

  const PairContext context{hello.subnet, record.epoch, hello.step, joiner.bytes(), own_key.bytes()};
  auto pake = spake_respond(context, code, std::get<PairSpake1>(*spake1).msg);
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
                                                    const store::RosterStore& roster, PairRateLimit& rate_limit,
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

  const PairRateVerdict verdict = check_pair_rate_limit(rate_limit, hello.subnet, now);
  if (verdict.kind == PairRateVerdict::Kind::Busy) {
    return refuse(io, PairAbortReason::Busy, 0, PairError::refused({PairRefusal::Kind::Busy, 0}));
  }
  if (verdict.kind == PairRateVerdict::Kind::RateLimited) {
    return refuse(io, PairAbortReason::RateLimited, verdict.retry_secs,
                  PairError::refused({PairRefusal::Kind::RateLimited, verdict.retry_secs}));
  }

  Result result = run_admitted(io, hello, *joiner, own_key, *record, roster, now);
  // An attempt cut off by its bound is dropped where it stands: its entry
  // stays in progress, and the next check settles it.
  if (!result && connection.bound_expired()) return result;
  if (result) {
    rate_limit.record_success(hello.subnet);
  } else {
    rate_limit.record_failure(hello.subnet, now);
  }
  return result;
}

}  // namespace kyt::pairing
