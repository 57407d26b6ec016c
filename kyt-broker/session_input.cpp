// The "input" operation and the session input path: bytes go through the
// session's bounded channel to its input writer thread, never waiting for
// the program; a request with an operation id acts at most once per broker
// process.
#include "kyt-broker/session_input.h"

#include <fmt/format.h>

#include <cstdlib>

#include "kyt-broker/broker_ops.h"
#include "kyt-codec/base64.h"
#include "kyt-delivery/endpoint_perch.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_kinds.h"
#include "kyt-proto/ipc_session_records.h"
#include "kyt-store/decimal_text.h"
#include "kyt-store/perch_store.h"

namespace kyt::daemon {
namespace {

constexpr std::uint64_t kDefaultInputQueueDepth = 4096;

// Keeps the backpressure flag and the perch mark in step; the mark is
// written only when the flag changes, and always ends in the flag's state.
void set_backpressure(InputHandle& input, bool on) {
  if (input.backpressure.load() == on) return;
  std::lock_guard lock(input.mark_mutex);
  if (input.backpressure.exchange(on) != on) mark_input_backpressure(input, on);
}

enum class Delivery { Queued, Held, Dropped, WriterGone };

Delivery deliver(InputHandle& input, InputInterceptor* translation, InputChunk bytes) {
  if (translation != nullptr && translation->hold_if_injecting(bytes)) return Delivery::Held;
  switch (queue_session_input(input, std::move(bytes))) {
    case Offer::Accepted:
      return Delivery::Queued;
    case Offer::Full:
      return Delivery::Dropped;
    case Offer::Closed:
      break;
  }
  return Delivery::WriterGone;
}

}  // namespace

std::uint64_t input_queue_depth() {
  const char* raw = std::getenv("KYT_INPUT_QUEUE_DEPTH");
  if (raw == nullptr) return kDefaultInputQueueDepth;
  auto depth = store::parse_u64_decimal(raw);
  return depth && *depth > 0 ? *depth : kDefaultInputQueueDepth;
}

namespace {

// queue_session_input with the order lock held; an accepted chunk gets its
// place.
Offer queue_placed(InputHandle& input, InputChunk chunk) {
  const std::uint64_t size = chunk.size();
  const std::uint64_t held = input.queued_bytes->load();
  if (held > 0 && held + size > kInputQueueBytes) {
    set_backpressure(input, true);
    return Offer::Full;
  }
  input.queued_bytes->fetch_add(size);
  const Offer offer = input.sender.try_send(std::move(chunk));
  if (offer != Offer::Accepted) input.queued_bytes->fetch_sub(size);
  if (offer == Offer::Accepted) {
    input.placed += size;
    set_backpressure(input, false);
  }
  if (offer == Offer::Full) set_backpressure(input, true);
  return offer;
}

// The counts of `tracked` as the written count stands: pieces written
// whole are folded into its count. The order lock is held.
proto::InputTally tally_of(std::uint64_t input_id, TrackedInput& tracked, std::uint64_t written) {
  std::uint64_t partial = 0;
  while (!tracked.pieces.empty()) {
    const auto [place, size] = tracked.pieces.front();
    if (written >= place + size) {
      tracked.written += size;
      tracked.pieces.pop_front();
      continue;
    }
    if (written > place) partial = written - place;
    break;
  }
  return {input_id, tracked.have, tracked.written + partial};
}

// The entry of `input_id`, begun when `open` and unknown (the least
// recently used entry leaves when the table is full); null when unknown.
// The order lock is held.
TrackedInput* find_tracked(InputHandle& input, std::uint64_t input_id, bool open) {
  auto it = input.inputs.find(input_id);
  if (it == input.inputs.end()) {
    if (!open) return nullptr;
    if (input.inputs.size() >= kTrackedInputs) {
      auto oldest = input.inputs.begin();
      for (auto i = input.inputs.begin(); i != input.inputs.end(); ++i)
        if (i->second.last_use < oldest->second.last_use) oldest = i;
      input.inputs.erase(oldest);
    }
    it = input.inputs.emplace(input_id, TrackedInput{}).first;
  }
  it->second.last_use = ++input.uses;
  return &it->second;
}

}  // namespace

void WrittenInput::add(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  if (!stopped_) bytes_ += n;
}

void WrittenInput::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

std::uint64_t WrittenInput::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

Offer queue_session_input(InputHandle& input, InputChunk chunk) {
  std::lock_guard lock(input.order_mutex);
  return queue_placed(input, std::move(chunk));
}

TrackedOffer queue_tracked_input(InputHandle& input, std::uint64_t input_id, std::uint64_t at, InputChunk chunk) {
  std::lock_guard lock(input.order_mutex);
  TrackedInput* tracked = find_tracked(input, input_id, at == 0);
  if (tracked == nullptr) return {TrackedOffer::Kind::Gap, {input_id, 0, 0}};
  const std::uint64_t written = input.written->bytes();
  if (at > tracked->have) return {TrackedOffer::Kind::Gap, tally_of(input_id, *tracked, written)};
  const std::uint64_t known = tracked->have - at;
  if (known >= chunk.size()) return {TrackedOffer::Kind::Taken, tally_of(input_id, *tracked, written)};
  chunk.erase(0, known);
  const std::uint64_t place = input.placed;
  const std::uint64_t size = chunk.size();
  switch (queue_placed(input, std::move(chunk))) {
    case Offer::Accepted: break;
    case Offer::Full: return {TrackedOffer::Kind::Full, tally_of(input_id, *tracked, written)};
    case Offer::Closed: return {TrackedOffer::Kind::Closed, tally_of(input_id, *tracked, written)};
  }
  tracked->have += size;
  tracked->pieces.emplace_back(place, size);
  return {TrackedOffer::Kind::Taken, tally_of(input_id, *tracked, input.written->bytes())};
}

std::optional<proto::InputTally> tracked_input(InputHandle& input, std::uint64_t input_id, bool open) {
  std::lock_guard lock(input.order_mutex);
  const bool known = input.inputs.contains(input_id);
  TrackedInput* tracked = find_tracked(input, input_id, open);
  if (!known || tracked == nullptr) return std::nullopt;
  return tally_of(input_id, *tracked, input.written->bytes());
}

std::vector<proto::InputTally> stop_tracked_inputs(InputHandle& input) {
  std::lock_guard lock(input.order_mutex);
  input.written->stop();
  const std::uint64_t written = input.written->bytes();
  std::vector<proto::InputTally> out;
  for (auto& [id, tracked] : input.inputs) out.push_back(tally_of(id, tracked, written));
  return out;
}

void mark_input_backpressure(const InputHandle& input, bool on) {
  auto perch = endpoint_perch(input.endpoint);
  if (!perch) return;
  (void)store::set_info_input_backpressure(*perch, on);
}

void pty_input_writer(std::shared_ptr<term::PtySurface> surface, ChannelReceiver<InputChunk> input,
                      QueuedInputBytes queued, WrittenInputPtr written) {
  const term::PtyWriter::WriteProgress progress = [&](std::size_t taken) {
    if (written) written->add(taken);
  };
  while (auto chunk = input.recv()) {
    // A chunk the terminal did not take whole leaves the count behind the
    // places of the chunks after it: it stops there.
    if (!surface->write(std::string_view(*chunk), progress) && written) written->stop();
    if (queued) queued->fetch_sub(chunk->size());
  }
}

namespace {

// "input" of a named input: the bytes the session has are skipped, a gap is
// refused, and the answer carries the input's counts. While a translation
// worker types a message the piece waits (answered as a full queue): held
// bytes would get no place in the session's input. The op id, when given,
// only names the answer; the counts make a piece offered again go in once.
void input_of_named(BrokerState& state, BrokerConn& conn, const proto::InputReq& req, InputHandle& input,
                    InputInterceptor* translation, InputChunk bytes) {
  (void)state;
  const std::uint64_t op_id = req.op_id.value_or(0);
  const auto answer_full = [&](std::string_view why) {
    if (req.ack)
      send_error_event(*conn.writer, fmt::format("input queue of session {} {}: op_id {} dropped; retry with the same "
                                                 "op_id",
                                                 req.session_id, why, op_id));
  };
  if (translation != nullptr && translation->injecting()) return answer_full("is held while a message is typed");
  const TrackedOffer offer = queue_tracked_input(input, *req.input_id, req.at.value_or(0), std::move(bytes));
  switch (offer.kind) {
    case TrackedOffer::Kind::Full: return answer_full("is full");
    case TrackedOffer::Kind::Closed:
      return send_error_event(*conn.writer, fmt::format("input of session {}: its program no longer takes input",
                                                        req.session_id));
    case TrackedOffer::Kind::Gap:
      return send_error_event(*conn.writer,
                              fmt::format("input gap: session {} has {} bytes of input {}, offered bytes from {}",
                                          req.session_id, offer.tally.have, *req.input_id, req.at.value_or(0)));
    case TrackedOffer::Kind::Taken: break;
  }
  if (req.ack) {
    send_envelope(*conn.writer, proto::record_envelope("applied", proto::AppliedEvent{req.session_id, op_id, true,
                                                                                      offer.tally}));
  }
}

}  // namespace

void op_input_progress(BrokerState& state, BrokerConn& conn, const proto::InputProgressReq& req) {
  std::shared_ptr<InputHandle> input;
  {
    std::lock_guard lock(state.sessions->mutex);
    auto it = state.sessions->slots.find(req.session_id);
    if (it == state.sessions->slots.end()) return answer_no_such_session(conn, req.session_id);
    input = it->second.input;
  }
  std::optional<proto::InputTally> tally = tracked_input(*input, req.input_id, req.open);
  const bool known = tally.has_value();
  if (!tally) tally = tracked_input(*input, req.input_id);
  send_envelope(*conn.writer, proto::record_envelope(std::string(proto::kind::input_progress_reply),
                                                     proto::InputProgressReply{req.session_id, known,
                                                                               tally.value_or(proto::InputTally{
                                                                                   req.input_id, 0, 0})}));
}

void op_input(BrokerState& state, BrokerConn& conn, const proto::InputReq& req) {
  auto decoded = proto::base64_decode(req.data_b64);
  if (!decoded) {
    const std::string why = proto::base64_error_text(req.data_b64).value_or("");
    return send_error_event(*conn.writer, fmt::format("bad input base64: {}", why));
  }
  InputChunk bytes(decoded->begin(), decoded->end());

  std::shared_ptr<InputHandle> input;
  std::shared_ptr<InputInterceptor> translation;
  {
    std::lock_guard lock(state.sessions->mutex);
    auto it = state.sessions->slots.find(req.session_id);
    if (it == state.sessions->slots.end()) return answer_no_such_session(conn, req.session_id);
    input = it->second.input;
    translation = it->second.translation;
  }
  if (translation) translation->note_user_input();

  if (req.input_id) return input_of_named(state, conn, req, *input, translation.get(), std::move(bytes));
  if (!req.op_id) {
    (void)deliver(*input, translation.get(), std::move(bytes));
    return;
  }
  const OpKey key{req.session_id, *req.op_id, req.minter.value_or(proto::Minter::Legacy)};
  bool applied_now = false;
  if (state.ledger->try_begin_input(key)) {
    if (deliver(*input, translation.get(), std::move(bytes)) == Delivery::Dropped) {
      // The bytes never reached the session: the operation stays unapplied,
      // so a retry with the same op_id types them.
      if (req.ack) {
        send_error_event(*conn.writer,
                         fmt::format("input queue of session {} is full: op_id {} dropped; retry with the same op_id",
                                     req.session_id, *req.op_id));
      }
      return;
    }
    state.ledger->finish_input(key);
    applied_now = true;
  }
  if (req.ack) {
    send_envelope(*conn.writer,
                  proto::record_envelope("applied", proto::AppliedEvent{req.session_id, *req.op_id, applied_now}));
  }
}

}  // namespace kyt::daemon
