#pragma once
// The psyche hosts of this node: one pulse thread per online live agent whose
// adapter's manifest declares psyche_init, started and stopped by a pass
// over the perch tree that the brain repeats every few seconds.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kyt-brain/brain_main.h"
#include "kyt-proto/ipc_deadline_anchor.h"
#include "kyt-psyche/deadline_loop.h"
#include "kyt-psyche/psyche_host.h"
#include "kyt-runtime/adapter_load.h"

namespace kyt::brain {

// Runs one host's pulses until `stop` is set: the host, the live agent's
// session id, the brain's start reason and the stop flag.
using PsychePulseFn = std::function<void(psyche::PsycheHost, std::string, proto::BrainStartReason,
                                         const psyche::StopFlag&)>;

// The real pulse: the deadline loop running psyche turns on the system clock.
void run_psyche_pulse(psyche::PsycheHost host, std::string session_id, proto::BrainStartReason reason,
                      const psyche::StopFlag& stop);

// The running pulse threads by endpoint id. A stopped pulse keeps its entry
// until its thread has ended, so an endpoint that comes back online within a
// long turn never gets a second thread beside the first.
class PsycheHostTable {
 public:
  PsycheHostTable() = default;
  PsycheHostTable(const PsycheHostTable&) = delete;
  PsycheHostTable& operator=(const PsycheHostTable&) = delete;
  // Stops every pulse and waits for the threads.
  ~PsycheHostTable();

  std::vector<std::string> ids() const;
  // Sets the stop flag of the endpoint's pulse; the entry stays until the
  // thread ends.
  void stop(std::string_view id);
  // No entry: true. An entry whose thread has ended is removed (true);
  // one still running gives false.
  bool reap_if_ended(std::string_view id);
  void start(const std::string& id, std::function<void(const psyche::StopFlag&)> body);
  // Whether the endpoint has a pulse that has not been told to stop.
  bool running(std::string_view id) const;

 private:
  struct Entry {
    std::shared_ptr<psyche::StopFlag> stop;
    std::shared_ptr<std::atomic<bool>> ended;
    std::thread thread;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// One pass: stops the pulses of endpoints whose perch is gone or whose
// status is no longer "online" (an unreadable info.json keeps it), and starts
// one for every online live agent that has none and whose adapter gives a
// psyche host (an adapter that is not registered gets its host_error).
void wake_psyche_hosts(PsycheHostTable& table, const std::vector<runtime::LoadedAdapter>& adapters,
                       const std::filesystem::path& adapters_dir, const store::DaemonConfig& settings,
                       proto::BrainStartReason reason, const PsychePulseFn& pulse = run_psyche_pulse);

// The variable that pauses the live-host reconcile's passes while it is set.
inline constexpr const char* kReconcileDisableVariable = "KYT_LIVEHOST_RECONCILE_DISABLE";

// The anchor file's form of the brain's start reason.
proto::BrainStartReason anchor_reason(daemon::BrainStartReason reason);

}  // namespace kyt::brain
