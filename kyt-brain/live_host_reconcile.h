#pragma once
// The live-host reconcile: a brain thread that brings the perch tree and the
// broker's hosted sessions back into agreement. Once at its start it sweeps
// stranded legacy psyche processes, collects old live-binary folders and
// resumes the sessions the previous broker hosted; then every 5 s it clears
// control marks of sessions the broker no longer hosts, keeps the psyche
// hosts running, wakes live agents whose rest intent is active, reaps stale
// workers and drains pending spools. Every outcome line goes to standard
// error (the daemon log).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-brain/psyche_hosts.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-store/daemon_settings.h"
#include "kyt-store/perch_record.h"

namespace kyt::brain {

// Writes one outcome line; the sink adds the line feed.
using LineSink = std::function<void(std::string_view line)>;

// The broker the reconcile asks and hosts through, where its lines go and
// the pulse its psyche hosts run.
struct ReconcileTarget {
  std::string broker_socket;
  LineSink emit;
  PsychePulseFn pulse = run_psyche_pulse;
  // The wake skips said at the last pass, by endpoint id: a skip is said
  // once, and again only after the endpoint's state changed.
  std::shared_ptr<std::map<std::string, std::string>> wake_skips =
      std::make_shared<std::map<std::string, std::string>>();
};

// The perch root, the adapters folder and the registered adapters, loaded
// afresh for the start-up steps and for every pass.
struct ReconcileInputs {
  std::filesystem::path root;
  std::filesystem::path adapters_dir;
  std::vector<runtime::LoadedAdapter> adapters;
  // Why the adapters could not be read ("cannot read …"); nothing is then
  // resumed as if no adapter were registered.
  std::optional<std::string> adapters_unreadable;
  // The note of the endpoints hosted at the last stop (hosted_at_stop.h);
  // empty: none.
  std::filesystem::path hosted_at_stop;

  // The data home's perch root, adapters folder, registered adapters and
  // note of the last stop.
  static ReconcileInputs load();
};

// The custody pid in <perch>/resume.pid: decimal digits (an optional leading
// "+", blanks around trimmed) that fit 32 bits; none for 0, any other text
// or an unreadable file.
std::optional<std::uint32_t> read_resume_pid(const std::filesystem::path& perch);

// True for an "unbound" perch whose recorded process (the `endpoint run`
// that wrote it) still runs: its spawn is under way and the broker may not
// host it yet.
bool spawn_in_progress(const store::InfoJson& info);

// Whether the custody pid names a process that still runs and started no
// later than resume.pid was written (a reused id does not count).
bool custody_alive(const std::filesystem::path& perch);

// True for an "online" live agent the broker does not control (its own
// `kyt api listen` marked it online) when nothing behind that mark runs any
// more: neither the process that wrote the record nor its recorded anchor,
// nor a listener registered for the id in `root`. A record without an
// anchor is left as it is. Its session ended with no one
// to clear the mark (a program killed, a daemon stopped with --force).
bool online_mark_orphaned(const std::filesystem::path& root, std::string_view id, const store::InfoJson& info);

// Marks the perch offline while its record is still `read` (status, pid and
// start unchanged); false when it changed or could not be written.
bool mark_offline_as_read(const std::filesystem::path& perch, const store::InfoJson& read);

// The endpoint ids of the sessions the broker on `socket` hosts (empty ids
// left out); none when it cannot be reached or does not answer.
std::optional<std::set<std::string>> list_broker_sessions(std::string_view socket);

// Asks the broker again for its sessions; none when it does not answer.
using SessionRecheck = std::function<std::optional<std::set<std::string>>()>;

// Clears the control marks of controllable live agents the broker does not
// host, and marks offline the unbound or online-controllable ones it does
// not host, and those whose online mark is orphaned (a perch whose spawn is still under way is left alone, and so
// is one whose status, pid or start changed after it was read). With
// `recheck`, a perch about to change is first confirmed against a session
// list taken after its record was read, so a session spawned meanwhile is
// never taken for a dead one. One it hosts whose record no longer reads
// live (the session that bound it ended) and says neither offline nor
// unbound is marked unbound. The ids marked offline.
std::vector<std::string> clear_stale_control(const std::filesystem::path& root, const std::set<std::string>& hosted,
                                             const LineSink& emit, const SessionRecheck& recheck = {});

// Asks the broker to host the endpoint's session again (resumed when the id
// is one a harness reported, else a fresh one) under `adapter`; reports by
// a line, resume.pid and host_error. `label` is "WAKE" or "DAEMON_RESTART".
void resume_endpoint_session(const ReconcileTarget& target, const std::filesystem::path& perch,
                             std::string_view endpoint, std::string_view adapter, std::string_view session_id,
                             const std::optional<std::string>& cwd, const ReconcileInputs& inputs,
                             std::string_view label);

// Start-up: resumes each live agent that the previous broker hosted and no
// one hosts now. Does nothing when the broker does not answer.
void resume_after_restart(const ReconcileTarget& target, const ReconcileInputs& inputs);

// Start-up: removes old live-binary folders of every perch; a `.live-bin`
// that cannot be removed is moved aside to the first free old name.
void gc_live_binaries(const std::filesystem::path& root, const LineSink& emit);

// Start-up: ends stranded psyche wrapper processes of live agents, once the
// process image and command line confirm them.
void sweep_legacy_psyche(const ReconcileInputs& inputs, const LineSink& emit);

// One wake pass: the psyche hosts, the wake of offline live agents whose
// rest intent is active, the worker reap and the spool drain.
void wake_recorded_sessions(const ReconcileTarget& target, const ReconcileInputs& inputs, PsycheHostTable& table,
                            const store::DaemonConfig& settings, proto::BrainStartReason reason);

// The start-up steps in order: legacy sweep, live-binary collection,
// restart resume.
void run_reconcile_startup(const ReconcileTarget& target, const ReconcileInputs& inputs);

// One pass: broker sessions, control clearing when the broker answered,
// then the wake pass.
void run_reconcile_pass(const ReconcileTarget& target, const ReconcileInputs& inputs, PsycheHostTable& table,
                        const store::DaemonConfig& settings, proto::BrainStartReason reason);

// The thread body: the start-up steps, then a pass every 5 s (paused while
// KYT_LIVEHOST_RECONCILE_DISABLE is set) until `stop` is set.
void reconcile_live_hosts(const ReconcileTarget& target, const std::shared_ptr<std::atomic<bool>>& stop,
                          proto::BrainStartReason reason);

// Starts reconcile_live_hosts on its own thread against this data home's
// broker for the life of the brain process.
void start_live_host_reconcile(daemon::BrainStartReason reason);

}  // namespace kyt::brain
