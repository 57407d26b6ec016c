/*
 * Types messages into hosted sessions through their translation workers, and swaps an adapter's
 * files while the workers using them are stopped. Slots are shared state under the session table's
 * mutex: an operation copies the shared pointers it needs while locked, works unlocked, then looks
 * the slot up again before storing, since the session may have ended. A message needs an idle
 * endpoint or a native request, plus a working worker, which a faulted one may become by a respawn
 * within budget. Otherwise two reply flags tell the caller how the message was left.
 */
#include "kyt-broker/broker_endpoint_ops.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "kyt-broker/translation_worker.h"
#include "kyt-codec/base64.h"
#include "kyt-codec/utf8.h"
#include "kyt-delivery/endpoint_perch.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_session_records.h"
#include "kyt-runtime/adapter_files.h"
#include "kyt-runtime/crc_swap.h"
#include "kyt-runtime/manifest_validate.h"
#include "kyt-runtime/translation_binary.h"
#include "kyt-store/decimal_text.h"
#include "kyt-store/perch_store.h"

namespace kyt::daemon {
namespace {

// Null both for an empty pointer and for an interceptor of another type, so callers need a single
// check for "no worker".
std::shared_ptr<TranslationWorker> as_worker(const std::shared_ptr<InputInterceptor>& p) {
  return std::dynamic_pointer_cast<TranslationWorker>(p);
}

// The first slot serving `endpoint`, or null; under the table lock.
SessionSlot* slot_of(SessionTable& table, std::string_view endpoint) {
  // The returned pointer points into the table, so it may be used only while the caller still
  // holds the lock.
  for (auto& [id, slot] : table.slots) {
    if (slot.endpoint == endpoint) return &slot;
  }
  return nullptr;
}

// Idle while the perch's .idle marker exists; an invalid id, or any error,
// counts as active.
bool endpoint_idle(std::string_view endpoint) {
  auto perch = endpoint_perch(endpoint);
  if (!perch) return false;
  // The error_code overload reports a failed lookup here instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(*perch / ".idle", ec) && !ec;
}

// Falls back to 3 when the variable is unset, is not a decimal number or does not fit 32 bits. It
// is read at each respawn attempt, not cached.
std::uint32_t respawn_budget() {
  const char* raw = std::getenv("KYT_TRANSLATE_RESPAWN_BUDGET");
  if (raw == nullptr) return 3;
  auto v = store::parse_u64_decimal(raw);
  if (!v || *v > 0xFFFFFFFFULL) return 3;
  return static_cast<std::uint32_t>(*v);
}

// Rebuilds a faulted binary within the respawn budget; returns the worker
// to use from now on (possibly still the faulted one, or none).
std::shared_ptr<TranslationWorker> respawn_translation(BrokerState& state, const std::string& endpoint) {
  // Copies of what the slot holds, so the new binary can be started without holding the table
  // lock.
  std::vector<std::string> words;
  std::shared_ptr<InputHandle> input;
  std::shared_ptr<std::atomic<std::uint32_t>> count;
  std::shared_ptr<HostedSession> session;
  {
    std::lock_guard lock(state.sessions->mutex);
    SessionSlot* slot = slot_of(*state.sessions, endpoint);
    if (slot == nullptr || !slot->translation_binary) return nullptr;
    words = *slot->translation_binary;
    input = slot->input;
    count = slot->respawn_count;
    session = slot->session;
  }
  const std::uint32_t budget = respawn_budget();
  // The count belongs to the session, not to one worker. With a budget of 1, the first fault finds
  // 0 and rebuilds, raising it to 1; the next finds 1 >= 1 and gives up.
  if (count->load() >= budget) {
    write_stderr_line(fmt::format("TRANSLATION_RESPAWN_GIVEUP:{}: respawn budget ({}) exhausted \u2014 binary stays "
                                  "faulted; idle inbound spools until an adapter-apply / session restart",
                                  endpoint, budget));
    // The lock was released in between, so the slot is looked up afresh: it may be gone or hold
    // another worker.
    std::lock_guard lock(state.sessions->mutex);
    SessionSlot* slot = slot_of(*state.sessions, endpoint);
    return slot != nullptr ? as_worker(slot->translation) : nullptr;
  }
  auto fresh = start_translation_session(words, endpoint, input, count, session);
  if (fresh) {
    // Only a successful start uses up budget. fetch_add returns the old value, so adding 1 gives
    // this attempt's number.
    const std::uint32_t attempt = count->fetch_add(1) + 1;
    mark_translation_fault(endpoint, std::nullopt);
    write_stderr_line(
        fmt::format("TRANSLATION_RESPAWN:{}: rebuilt faulted binary (attempt {}/{})", endpoint, attempt, budget));
  }
  std::lock_guard lock(state.sessions->mutex);
  SessionSlot* slot = slot_of(*state.sessions, endpoint);
  // The session left the table during the start: there is no slot to store the worker in, and the
  // caller alone gets it.
  if (slot == nullptr) return fresh;
  if (fresh) {
    slot->translation = fresh;
    return fresh;
  }
  // The start failed, so the slot keeps what it had, which the caller must test for a fault again.
  return as_worker(slot->translation);
}

// The adapter name of a slot's adapter text ("name" or "name:profile").
bool adapter_base_matches(std::string_view slot_adapter, std::string_view adapter) {
  // "app:work" is cut to "app". Without a colon, find gives npos and substr keeps the whole text,
  // so "apple" does not match "app".
  return slot_adapter.substr(0, slot_adapter.find(':')) == adapter;
}

// Delivered means a worker took the message; deferred means the endpoint was active. Both false
// means no session, or an idle endpoint with no worker that would take it.
void answer_injected(BrokerConn& conn, const std::string& endpoint, bool delivered, bool deferred) {
  send_envelope(*conn.writer,
                proto::record_envelope("endpoint-injected", proto::EndpointInjected{endpoint, delivered, deferred}));
}

}  // namespace

std::optional<std::vector<std::string>> translation_command_for(const std::filesystem::path& install) {
  auto text = runtime::read_manifest_file(install / "manifest.toml");
  if (!text) return std::nullopt;
  auto manifest = runtime::parse_manifest(*text);
  if (!manifest || !manifest->message_idle_translation_binary) return std::nullopt;
  return runtime::translation_command(*manifest->message_idle_translation_binary, install, manifest->adapter.name);
}

void op_endpoint_input(BrokerState& state, BrokerConn& conn, const proto::EndpointInputReq& req) {
  auto decoded = proto::base64_decode(req.data_b64);
  if (!decoded) {
    return send_error_event(*conn.writer, fmt::format("bad endpoint-input base64: {}",
                                                      proto::base64_error_text(req.data_b64).value_or("")));
  }
  // The shared pointer keeps the worker alive after the lock is released, even if the slot is
  // given another one.
  std::shared_ptr<TranslationWorker> worker;
  {
    std::lock_guard lock(state.sessions->mutex);
    SessionSlot* slot = slot_of(*state.sessions, req.endpoint);
    if (slot == nullptr) return answer_injected(conn, req.endpoint, false, false);
    worker = as_worker(slot->translation);
  }
  // Read once, so the choice of path and the final answer rest on the same state even if the
  // marker changes meanwhile.
  const bool idle = endpoint_idle(req.endpoint);
  // A message that would not be typed anyway does not trigger a rebuild, so it spends no respawn
  // budget.
  if ((idle || req.native) && worker && worker->faulted()) worker = respawn_translation(state, req.endpoint);
  // Tested again because the respawn may have returned the faulted worker or none.
  if ((idle || req.native) && worker && !worker->faulted()) {
    const std::string_view bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    // Accepted means queued, not yet typed. If the offer is refused, control falls through to the
    // answers below.
    if (worker->queue_job(proto::utf8_lossy(bytes)) == Offer::Accepted) {
      write_stderr_line(fmt::format("ENDPOINT_INJECT:{} ({} bytes \u2192 translation binary{})", req.endpoint,
                                    decoded->size(), req.native && !idle ? ", native mid-active" : ""));
      return answer_injected(conn, req.endpoint, true, false);
    }
  }
  if (!idle) {
    write_stderr_line(
        fmt::format("ENDPOINT_INJECT:{}: endpoint ACTIVE -> spool (deferred hint), not injected", req.endpoint));
    return answer_injected(conn, req.endpoint, false, true);
  }
  write_stderr_line(fmt::format("ENDPOINT_INJECT:{}: no working translation binary (absent/faulted/worker-gone) -> "
                                "SPOOLED (idle window), not injected",
                                req.endpoint));
  answer_injected(conn, req.endpoint, false, false);
}

void op_adapter_apply(BrokerState& state, BrokerConn& conn, const proto::AdapterApplyReq& req) {
  struct Hosted {
    std::string endpoint;
    std::uint64_t id;
    std::shared_ptr<TranslationWorker> worker;
  };
  std::vector<Hosted> hosted;
  {
    // Only a list of matching sessions is made under the lock; stopping binaries and swapping
    // files happen after it is released.
    std::lock_guard lock(state.sessions->mutex);
    for (auto& [id, slot] : state.sessions->slots) {
      if (adapter_base_matches(slot.adapter, req.adapter)) hosted.push_back({slot.endpoint, id, as_worker(slot.translation)});
    }
  }
  const std::filesystem::path install(req.install_dir);
  // Must be read before the swap, which may replace the manifest; it is the command to restart
  // with if the swap fails.
  const auto old_command = translation_command_for(install);
  for (const Hosted& h : hosted) {
    // The binaries go down before any file is replaced, so none of them runs on a mix of old and
    // new files.
    if (h.worker) h.worker->process()->shutdown();
  }
  std::optional<std::string> failure;
  auto plan = runtime::plan_swap(req.staging_dir, install);
  if (!plan) {
    failure = plan.error().text;
  } else if (auto applied = runtime::crc_swap_apply(install, *plan); !applied) {
    failure = applied.error().text;
  }
  const auto command = failure ? old_command : translation_command_for(install);
  for (const Hosted& h : hosted) {
    std::shared_ptr<InputHandle> input;
    std::shared_ptr<HostedSession> session;
    {
      std::lock_guard lock(state.sessions->mutex);
      // Looked up by id, not endpoint, so a session that ended is skipped and another one serving
      // the same endpoint is not taken for it.
      auto it = state.sessions->slots.find(h.id);
      if (it == state.sessions->slots.end()) continue;
      input = it->second.input;
      session = it->second.session;
    }
    // A new counter gives the restarted binary its full respawn budget, whatever the previous one
    // had used.
    auto count = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<TranslationWorker> fresh;
    // Without a command, fresh stays null and the slot below ends up with neither worker nor
    // binary.
    if (command) fresh = start_translation_session(*command, h.endpoint, input, count, session);
    mark_translation_fault(h.endpoint, std::nullopt);
    std::lock_guard lock(state.sessions->mutex);
    auto it = state.sessions->slots.find(h.id);
    if (it == state.sessions->slots.end()) continue;
    it->second.translation = fresh;
    it->second.translation_binary = command;
    it->second.respawn_count = count;
  }
  // Reported only after the restarts, so by the time the client reads either reply the sessions
  // have been dealt with.
  if (failure) {
    return send_error_event(*conn.writer,
                            fmt::format("crc swap failed (translations restarted on old version): {}", *failure));
  }
  send_envelope(*conn.writer, proto::Envelope::make("applied", json::Value()));
}

}  // namespace kyt::daemon
