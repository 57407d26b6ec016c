// The broker's small operations: "sessions" (which also brings each perch's
// control marks in line with the session), "broker-image", "stall-evicts"
// and "brain-restart".
#include <fmt/format.h>

#include "kyt-broker/broker_ops.h"
#include "kyt-delivery/endpoint_perch.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_session_records.h"
#include "kyt-store/perch_store.h"

namespace kyt::daemon {
namespace {

struct SessionRow {
  std::uint64_t session_id = 0;
  std::string endpoint;
  std::uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;
  bool controlled = false;
  std::uint32_t viewers = 0;
  bool ended = false;  // the program has ended: its marks are already cleared
};

// Reads one session's row, first dropping a controller whose writer has
// ended or whose write is stalled (the caller rewrites the marks).
SessionRow sessions_row(std::uint64_t id, const std::string& endpoint, HostedSession& session) {
  auto state = lock_output_ring(session);
  if (state->controller && state->controller->writer_done->load()) {
    state->controller.reset();
  } else {
    evict_stalled_controller(*state, std::chrono::steady_clock::now(), PerchMarks::Skip);
  }
  SessionRow row;
  row.session_id = id;
  row.endpoint = endpoint;
  row.resume_seq = state->resume_counter->load();
  row.controlled = state->controller.has_value();
  if (state->controller) row.controller_by = state->controller->by;
  row.viewers = static_cast<std::uint32_t>(state->viewers.size());
  row.ended = state->ended;
  return row;
}

// Whether the session's controller or viewers are no longer those of `row`
// (read from it earlier).
bool marks_moved_on(const SessionRow& row, const SessionState& state) {
  std::optional<std::string> by;
  if (state.controller) by = state.controller->by;
  return row.controlled != state.controller.has_value() || row.controller_by != by ||
         row.viewers != static_cast<std::uint32_t>(state.viewers.size());
}

// Brings the perch's info.json in line with the row, writing only what
// differs. Holds no broker lock; errors are dropped.
void sync_perch_marks(const SessionRow& row) {
  if (row.ended) return;
  auto perch = endpoint_perch(row.endpoint);
  if (!perch) return;
  auto info = store::read_info_json(*perch);
  if (!info) return;
  const bool count_differs = info->viewer_count.value_or(0) != row.viewers;
  if (info->controlled == row.controlled && info->driven_by == row.controller_by) {
    if (count_differs) (void)store::set_info_viewer_count(*perch, row.viewers);
    return;
  }
  std::optional<std::string_view> by;
  if (row.controller_by) by = *row.controller_by;
  (void)store::set_info_driven_by(*perch, by);
  (void)store::set_info_controlled(*perch, row.controlled);
  if (count_differs) (void)store::set_info_viewer_count(*perch, row.viewers);
}

}  // namespace

void op_sessions(BrokerState& state, BrokerConn& conn) {
  struct Entry {
    std::uint64_t id;
    std::string endpoint;
    std::shared_ptr<HostedSession> session;
  };
  std::vector<Entry> snapshot;
  {
    std::lock_guard lock(state.sessions->mutex);
    snapshot.reserve(state.sessions->slots.size());
    for (const auto& [id, slot] : state.sessions->slots) snapshot.push_back({id, slot.endpoint, slot.session});
  }
  std::vector<SessionRow> rows;
  rows.reserve(snapshot.size());
  for (const Entry& e : snapshot) rows.push_back(sessions_row(e.id, e.endpoint, *e.session));
  proto::SessionsReply reply;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SessionRow& row = rows[i];
    if (!row.ended && !row.endpoint.empty()) {
      sync_perch_marks(row);
      // The program may have ended (and its marks been cleared) while the
      // row was written out: clear them again rather than leave it marked.
      // Or its controller or a viewer left (an attach ended) and wrote its
      // marks before this row's older ones landed: the session's marks as
      // they stand now go in again, so an attach that ended leaves none.
      auto state = lock_output_ring(*snapshot[i].session);
      if (state->ended) {
        clear_perch_control_marks(*state);
      } else if (marks_moved_on(row, *state)) {
        set_perch_control_marks(*state);
        set_perch_viewer_count(*state);
      }
    }
    reply.sessions.push_back(proto::SessionInfo{row.session_id, row.endpoint, row.resume_seq, row.controller_by,
                                                fmt::format("{:016x}-{}", state.run_id, row.session_id)});
  }
  send_envelope(*conn.writer, proto::record_envelope("sessions-reply", reply));
}

void op_broker_image(BrokerConn& conn) {
  const proto::BrokerImageReply reply{std::string(kBrokerImageVersion)};
  send_envelope(*conn.writer, proto::record_envelope("broker-image-reply", reply));
}

void op_stall_evicts(BrokerConn& conn) {
  const proto::StallEvictsReply reply{stall_evict_count(), stall_evict_last_ms()};
  send_envelope(*conn.writer, proto::record_envelope("stall-evicts-reply", reply));
}

void op_brain_restart(BrokerState& state, BrokerConn& conn) {
  bool honored = false;
  if (auto flag = state.brain_restart.flag()) {
    flag->exchange(true);
    honored = true;
  }
  send_envelope(*conn.writer, proto::record_envelope("brain-restarted", proto::BrainRestarted{honored}));
}

}  // namespace kyt::daemon
