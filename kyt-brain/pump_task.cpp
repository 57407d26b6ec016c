/*
 * Helpers the pump's tasks share for turning failures into PumpError, drawing operation ids and
 * pushing bytes to a peer.
 */
#include "kyt-brain/pump_task.h"

#include <span>

#include "kyt-remote/remote_op.h"

namespace kyt::brain {

PumpError pump_error(const daemon::BrokerError& error) {
  return PumpError{error.kind == proto::IpcErrc::TimedOut, error.message};
}

PumpError pump_failure(std::string text) { return PumpError{false, std::move(text)}; }

std::expected<std::uint64_t, PumpError> next_pump_op(const PumpCtx& ctx) {
  // PumpCtx leaves its pointers null by default, so a missing counter becomes an error here and
  // not a crash.
  if (ctx.ops == nullptr) return std::unexpected(pump_failure("no operation counter"));
  // The counter's new value is not used; only a failure to advance it matters.
  if (auto moved = ctx.ops->next(); !moved) return std::unexpected(pump_failure(moved.error().message()));
  return remote::fresh_op_number();
}

PumpResult push_on_new_stream(const PumpCtx& ctx, std::string_view bytes) {
  if (ctx.client == nullptr) return std::unexpected(pump_failure("no broker connection"));
  auto opened = ctx.client->net_stream_open(ctx.conn_id);
  if (!opened) return std::unexpected(pump_error(opened.error()));
  // A view of the caller's bytes, not a copy.
  std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto sent = ctx.client->net_stream_send(opened->stream_id, span, std::nullopt, true);
  if (!sent) return std::unexpected(pump_error(sent.error()));
  return {};
}

}  // namespace kyt::brain
