// The broker's shared state and its start.
#include "kyt-broker/broker_state.h"

#include <sodium.h>

#include <system_error>

#include "kyt-broker/broker_pair_ops.h"
#include "kyt-nethost/net_host.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/process_facts.h"
#include "kyt-store/hosted_now.h"

namespace kyt::daemon {

void note_hosted_sessions(const SessionTable& table) {
  // Only a missing record path ends the call early. An empty table still goes on to write zero
  // rows, so the end of the last session reaches the record too.
  if (table.record.empty()) return;
  std::vector<store::HostedNow> rows;
  for (const auto& [id, slot] : table.slots) {
    const std::optional<std::uint32_t> pid = slot.surface ? slot.surface->process_id() : std::nullopt;
    if (slot.endpoint.empty() || !pid) continue;
    // A process id can be reused after its program ends, so each row pairs it with the process's
    // start ticks. A session whose ticks cannot be read is left out.
    const auto ticks = platform::process_start_ticks(static_cast<platform::Pid>(*pid));
    if (ticks) rows.push_back(store::HostedNow{*pid, *ticks, slot.endpoint});
  }
  (void)store::note_hosted_now(table.record, rows);
}

namespace {

std::uint64_t random_run_id() {
  std::uint64_t value = 0;
  // sodium_init returns 0 on first use and 1 when already initialised, so both count as success;
  // on failure the id stays 0.
  if (::sodium_init() >= 0) ::randombytes_buf(&value, sizeof value);
  return value;
}

}  // namespace

bool BrainRestartSlot::fill(std::shared_ptr<std::atomic<bool>> flag) {
  std::lock_guard lock(mutex_);
  // A null flag is refused without using up the slot, so a later real flag can still fill it.
  if (flag_ || !flag) return false;
  flag_ = std::move(flag);
  return true;
}

std::shared_ptr<std::atomic<bool>> BrainRestartSlot::flag() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

// The gate is built from the member socket_name, as the parameter has been moved from by then.
// This relies on socket_name being declared before gate, because members are initialised in
// declaration order.
BrokerState::BrokerState(platform::LocalListener l, std::string name, std::shared_ptr<OpLedger> op_ledger,
                         std::shared_ptr<NetHost> net_host, std::uint64_t capacity)
    : listener(std::move(l)),
      socket_name(std::move(name)),
      gate(ConnGate::make(socket_name, connection_bound_for_open_files())),
      sessions(std::make_shared<SessionTable>()),
      ledger(std::move(op_ledger)),
      run_id(random_run_id()),
      ring_capacity(capacity),
      meets(std::make_shared<MeetTable>()),
      net_(std::move(net_host)) {}

bool BrokerState::attach_net_host(std::shared_ptr<NetHost> host) {
  std::shared_ptr<NetHost> empty;
  // The exchange succeeds only while net_ holds null, so of two racing callers with real hosts
  // just one wins. On failure the current host is loaded into the local pointer and released on
  // return.
  return net_.compare_exchange_strong(empty, std::move(host));
}

BrokerState::~BrokerState() = default;

bool BrokerState::any_controller_stalled() {
  // Read before the locks are taken, so a write may begin after this moment;
  // controller_write_stalled counts that as 0 ms elapsed.
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = brain_write_deadline();
  std::lock_guard lock(sessions->mutex);
  for (auto& [id, slot] : sessions->slots) {
    // Taken inside the table lock and released at the end of each pass, so this loop holds one
    // session's lock at a time.
    auto state = lock_output_ring(*slot.session);
    if (state->controller && !state->controller->by &&
        controller_write_stalled(&*state->controller, now, deadline)) {
      return true;
    }
  }
  return false;
}

std::size_t BrokerState::live_session_count() {
  std::lock_guard lock(sessions->mutex);
  return sessions->slots.size();
}

std::vector<std::string> BrokerState::hosted_endpoints() {
  std::vector<std::string> endpoints;
  std::lock_guard lock(sessions->mutex);
  for (const auto& [id, slot] : sessions->slots) {
    if (!slot.endpoint.empty()) endpoints.push_back(slot.endpoint);
  }
  return endpoints;
}

std::vector<std::uint32_t> BrokerState::kill_all_sessions() {
  std::vector<std::uint32_t> killed;
  // Held for the whole loop: exit watchers need this lock to remove their slots, so the map cannot
  // change under the iteration.
  std::lock_guard lock(sessions->mutex);
  for (auto& [id, slot] : sessions->slots) {
    // The process id is asked for before the kill. A surface without one is still killed but adds
    // nothing to the result.
    if (auto pid = slot.surface->process_id()) killed.push_back(*pid);
    // The program's own children go too, also those in groups or sessions
    // of their own (a shell's jobs, a program's daemons).
    (void)slot.surface->kill_tree();
  }
  return killed;
}

platform::PlatformResult<std::shared_ptr<BrokerState>> start_broker(std::string socket_name,
                                                                    std::filesystem::path journal,
                                                                    std::shared_ptr<NetHost> net,
                                                                    std::uint64_t ring_capacity) {
  // Binding comes first, so when another listener keeps the name past the wait, the call fails
  // before the journal or its folder is touched.
  auto listener = platform::listen_local_socket_within(socket_name, kBrokerNameWait);
  if (!listener) return std::unexpected(listener.error());
  // A bare file name such as "effects.log" has no parent path and needs no folder made.
  if (journal.has_parent_path()) {
    if (auto made = platform::create_private_dir_all(journal.parent_path()); !made) {
      return std::unexpected(platform::PlatformError::from_errno(
          made.error().os_error, "cannot create the journal folder " + journal.parent_path().string()));
    }
  }
  auto ledger = OpLedger::open(journal);
  if (!ledger) return std::unexpected(ledger.error());
  return std::make_shared<BrokerState>(std::move(*listener), std::move(socket_name),
                                       std::shared_ptr<OpLedger>(std::move(*ledger)), std::move(net), ring_capacity);
}

}  // namespace kyt::daemon
