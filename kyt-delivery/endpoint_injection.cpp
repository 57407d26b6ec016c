/*
 * Types messages into an endpoint through the broker, and moves messages parked in its spool the
 * same way. An endpoint qualifies with a valid id, an info.json marked controllable, a listening
 * perch and no address in the agent registry. inject_endpoint_message checks this and then calls
 * inject_checked_endpoint_message, which connects and hands over to the variant that takes a
 * client; those two leave the check to their caller. drain_spool_to_endpoint checks once, then
 * injects row by row, with a new connection for each.
 */
#include "kyt-delivery/endpoint_injection.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "kyt-codec/terminal_text.h"
#include "kyt-delivery/agent_delivery.h"
#include "kyt-delivery/endpoint_perch.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-ipc/socket_addr.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-platform/file_lock.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-proto/event_markup.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/spool.h"

namespace kyt::daemon {

namespace {
constexpr std::chrono::seconds kBrokerWait{30};
}  // namespace

// Tabs become spaces and one final newline is set aside, so neither reaches terminal_safe_line:
// "a\tb\n" goes in as "a b" and gets its newline back afterwards.
std::string typed_message_text(std::string_view text) {
  const bool final_lf = text.ends_with('\n');
  if (final_lf) text.remove_suffix(1);
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '\t') c = ' ';
  }
  std::string out = proto::terminal_safe_line(spaced);
  if (final_lf) out.push_back('\n');
  return out;
}

bool endpoint_takes_injection_by_perch(std::string_view endpoint) {
  if (!proto::validate_endpoint_id(endpoint)) return false;
  auto info = store::read_info_json(store::perch_dir(endpoint));
  // An absent controllable flag counts as false.
  if (!info || !info->controllable.value_or(false)) return false;
  return perch_is_listening(endpoint);
}

bool endpoint_takes_injection(std::string_view endpoint, const std::filesystem::path& root) {
  return endpoint_takes_injection_by_perch(endpoint) && !store::AgentRegistry::address_of(endpoint, root);
}

InjectOutcome inject_endpoint_message(std::string_view endpoint, std::string_view from, std::string_view body,
                                      const std::filesystem::path& root, bool native,
                                      std::optional<std::string> socket_name) {
  if (!endpoint_takes_injection(endpoint, root)) return {};
  return inject_checked_endpoint_message(endpoint, from, body, native, std::move(socket_name));
}

InjectOutcome inject_checked_endpoint_message(std::string_view endpoint, std::string_view from,
                                              std::string_view body, bool native,
                                              std::optional<std::string> socket_name) {
  if (!socket_name) {
    auto name = proto::broker_socket_name();
    if (!name) return {};
    socket_name = *name;
  }
  // One deadline for the whole conversation: a broker that accepts but
  // never answers cannot hang the sender.
  auto stream = SocketAddr(*socket_name).connect_ipc();
  if (!stream) return {};
  // Set before over_stream, so any reads made while the client is set up count against the same 30
  // seconds. The deadline is a point in time and is not renewed by each read.
  stream->set_read_deadline(std::chrono::steady_clock::now() + kBrokerWait);
  auto client = BrokerClient::over_stream(std::move(*stream));
  if (!client) return {};
  return inject_checked_endpoint_message_on(*client, endpoint, from, body, native);
}

InjectOutcome inject_checked_endpoint_message_on(BrokerClient& client, std::string_view endpoint,
                                                 std::string_view from, std::string_view body, bool native) {
  // Ready-made event markup goes through as it is, and from is not used; other text is wrapped
  // with the sender. The newline added below is the one typed_message_text keeps at the end.
  std::string text = proto::is_event_markup(body) ? std::string(body) : proto::render_msg_event(from, body);
  text = typed_message_text(text + "\n");
  auto reply = client.endpoint_input(
      endpoint, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), native);
  if (!reply) return {};
  if (reply->delivered) return {InjectOutcome::Kind::Delivered, false};
  return {InjectOutcome::Kind::NotDelivered, reply->spool_deferred};
}

std::size_t drain_spool_to_endpoint(std::string_view endpoint, const std::filesystem::path& root,
                                    std::optional<std::string> socket_name,
                                    const std::function<void(std::string_view)>& note) {
  const auto say = [&](const std::string& line) { note ? note(line) : write_stderr_line(line); };
  if (!endpoint_takes_injection(endpoint, root)) return 0;
  const auto perch = endpoint_perch(endpoint);
  if (!perch) return 0;
  const auto info = store::read_info_json(*perch);
  const std::string rest = info && info->rest_state ? *info->rest_state : "active";
  // A missing info.json or rest state counts as active, so deferred messages are included; they
  // are left out for a dormant or suspended endpoint.
  const bool include_deferred = rest != "dormant" && rest != "suspended";

  // One drain per perch at a time; without the lock it goes on regardless.
  const auto turn = platform::FileLock::acquire_folder(*perch);
  // Read after taking the lock, so that rows stamped by a drain that held it before are not picked
  // up again.
  auto rows = store::Spool::pending_for_drain(*perch, include_deferred);
  if (!rows || rows->empty()) return 0;
  std::size_t count = 0;
  for (const store::TakenRow& row : *rows) {
    const InjectOutcome outcome = inject_checked_endpoint_message(endpoint, row.from_id, row.body, false, socket_name);
    // Stopping at the first failure keeps later rows from overtaking: with three rows and the
    // second refused, the first is stamped and the other two stay pending.
    if (outcome.kind != InjectOutcome::Kind::Delivered) break;
    // Stamped as the idle-inject taker, by this process, now.
    auto db = store::open_spool(*perch);
    if (!db) break;
    const auto stamp =
        store::TakerStamp::now(store::TakeLeg::IdleInject, std::nullopt, static_cast<std::uint32_t>(::getpid()));
    if (!store::Spool::mark_taken(*db, row.id, stamp)) break;
    ++count;
  }
  if (count > 0) {
    say(fmt::format("IDLE_PARKED_DRAIN:{}: injected {} parked message(s) via translation binary", endpoint, count));
  }
  // Runs even if the loop stopped early, but not when no row was pending, since the function has
  // returned by then.
  if (auto purged = store::Spool::purge_ephemeral(*perch); purged && *purged > 0) {
    say(fmt::format("IDLE_PARKED_DRAIN:{}: evaporated {} ephemeral message(s) (no carrier)", endpoint, *purged));
  }
  return count;
}

bool perch_has_pending_messages(std::string_view endpoint, const std::filesystem::path& root) {
  if (!endpoint_takes_injection(endpoint, root)) return false;
  const auto perch = endpoint_perch(endpoint);
  if (!perch) return false;
  std::error_code ec;
  // With the error code given, status does not throw, and a marker that is missing or cannot be
  // examined reads as not idle.
  if (!std::filesystem::exists(std::filesystem::status(*perch / ".idle", ec))) return false;
  auto count = store::Spool::pending_count(*perch);
  return count && *count > 0;
}

}  // namespace kyt::daemon
