/*
 * Types the pending rows of a shell's spool into its broker session, one at a time. Each row goes
 * through the same steps: send it as input, read events until the broker reports that very input
 * as applied, then mark the row delivered. The first error ends the run and is returned as text in
 * place of the count, even if earlier rows were already delivered.
 */
#include "kyt-delivery/shell_delivery.h"

#include <fmt/format.h>

#include "kyt-ipc/broker_client.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-platform/file_lock.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/spool.h"

namespace kyt::daemon {

std::expected<std::uint64_t, DeliveryError> deliver_shell_spool(std::string_view socket_name,
                                                              const std::filesystem::path& root, std::string_view owner,
                                                              std::string_view shell, std::chrono::milliseconds wait) {
  const auto folder = store::shell_dir(root, owner, shell);
  // One delivery per shell at a time: two could both type the same row.
  const auto turn = platform::FileLock::acquire_folder(folder);
  auto rows = store::Spool::peek_pending(folder);
  if (!rows) return std::unexpected(fmt::format("peek spool: {}", rows.error().message()));
  // An empty spool counts as success before any connection is made, so it needs neither a
  // reachable broker nor a session for the shell.
  if (rows->empty()) return 0;
  const std::string label = fmt::format("{}/shells/{}", owner, shell);

  auto client = BrokerClient::connect_with_reader(socket_name, wait);
  if (!client) return std::unexpected(fmt::format("broker connect: {}", client.error().message));
  auto sessions = client->sessions();
  if (!sessions) return std::unexpected(fmt::format("sessions: {}", sessions.error().message));
  std::optional<std::uint64_t> session;
  for (const auto& s : *sessions) {
    // Sessions are matched by the whole label: owner "ann" and shell "build" need the endpoint
    // "ann/shells/build".
    if (s.endpoint == label) {
      session = s.session_id;
      break;
    }
  }
  if (!session) return std::unexpected(fmt::format("no broker session for {} (shell offline?)", label));
  // Each input is confirmed by its own "applied" answer on this connection;
  // nothing here subscribes to the session's output, so whatever the
  // program writes to its terminal (its echo of the typed lines included)
  // cannot get in the way, and no one attached to the session is displaced.
  client->set_active_session(*session);

  std::uint64_t count = 0;
  for (const store::PendingRow& row : *rows) {
    std::string bytes = row.body + "\n";
    const auto op = static_cast<std::uint64_t>(row.id);
    auto sent = client->input(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                              OpTag{op, proto::Minter::Shell}, true);
    if (!sent) return std::unexpected(fmt::format("send row {}: {}", row.id, sent.error().message));
    // The deadline is set once per row, outside the loop, so unrelated events cannot extend it.
    // Every row gets a fresh one: with a wait of 30 seconds, three rows may spend up to 90 seconds
    // on answers.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto event = client->read_event(deadline);
      if (!event) return std::unexpected(fmt::format("read: {}", event.error().message));
      // An applied event with another op_id is skipped and reading goes on, whereas an error event
      // of any kind ends the delivery.
      if (auto* applied = std::get_if<proto::AppliedEvent>(&*event); applied && applied->op_id == op) break;
      if (auto* error = std::get_if<proto::ErrorEvent>(&*event)) {
        return std::unexpected(fmt::format("broker error: {}", error->message));
      }
    }
    // Marked only after the broker's answer, so a row that failed to send or timed out stays
    // pending for a later delivery. Marking row by row means an error at the third leaves the
    // first two delivered, and they are not typed again.
    if (auto marked = store::Spool::mark_delivered(folder, {row.id}); !marked) {
      return std::unexpected(fmt::format("mark delivered: {}", marked.error().message()));
    }
    ++count;
  }
  return count;
}

std::string stdin_delivery_text(std::uint64_t typed) {
  if (typed == 0) return "its frame already typed via stdin";
  return fmt::format("{} frame(s) via stdin", typed);
}

std::expected<std::uint64_t, DeliveryError> deliver_to_shell(const std::filesystem::path& root, std::string_view owner,
                                                           std::string_view shell) {
  // The daemon is brought up before the socket name is worked out and the spool is read, so a
  // failed start is reported even when no row is pending.
  if (auto up = ensure_daemon(); !up) return std::unexpected(fmt::format("daemon start: {}", up.error().message));
  auto name = proto::broker_socket_name();
  if (!name) return std::unexpected(fmt::format("broker connect: {}", name.error().message()));
  return deliver_shell_spool(*name, root, owner, shell);
}

}  // namespace kyt::daemon
