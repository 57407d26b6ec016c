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

Offer queue_session_input(InputHandle& input, InputChunk chunk) {
  const std::uint64_t size = chunk.size();
  const std::uint64_t held = input.queued_bytes->load();
  if (held > 0 && held + size > kInputQueueBytes) {
    set_backpressure(input, true);
    return Offer::Full;
  }
  input.queued_bytes->fetch_add(size);
  const Offer offer = input.sender.try_send(std::move(chunk));
  if (offer != Offer::Accepted) input.queued_bytes->fetch_sub(size);
  if (offer == Offer::Accepted) set_backpressure(input, false);
  if (offer == Offer::Full) set_backpressure(input, true);
  return offer;
}

void mark_input_backpressure(const InputHandle& input, bool on) {
  auto perch = endpoint_perch(input.endpoint);
  if (!perch) return;
  (void)store::set_info_input_backpressure(*perch, on);
}

void pty_input_writer(std::shared_ptr<term::PtySurface> surface, ChannelReceiver<InputChunk> input,
                      QueuedInputBytes queued) {
  while (auto chunk = input.recv()) {
    (void)surface->write(std::string_view(*chunk));
    if (queued) queued->fetch_sub(chunk->size());
  }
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
