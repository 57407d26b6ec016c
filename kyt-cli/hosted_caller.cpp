#include "kyt-cli/hosted_caller.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kyt-codec/utf8.h"
#include "kyt-delivery/harness_host.h"
#include "kyt-platform/process_facts.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/hosted_now.h"
#include "kyt-store/perch_store.h"

namespace kyt::cli {

namespace {

constexpr std::chrono::milliseconds kRecordPoll{50};

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !proto::utf8_valid(v)) return std::nullopt;
  return std::string(v);
}

// The pid of a live hosted program of `id` that is this process or one of
// its ancestors.
std::optional<std::uint32_t> hosted_ancestor(std::string_view id, const std::vector<platform::Pid>& lineage) {
  for (const store::HostedNow& row : store::live_hosted_rows(store::hosted_now_path())) {
    if (row.endpoint != id) continue;
    if (std::find(lineage.begin(), lineage.end(), static_cast<platform::Pid>(row.pid)) != lineage.end())
      return row.pid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<HostedCaller> hosted_caller(std::string_view id, std::chrono::milliseconds wait) {
  std::vector<platform::Pid> lineage = platform::ancestor_pids();
  lineage.insert(lineage.begin(), static_cast<platform::Pid>(::getpid()));
  std::optional<std::uint32_t> program = hosted_ancestor(id, lineage);
  // The broker records a program just after it started it: a program that
  // the hosting side started for `id` with a session it made (its
  // environment says so) may ask first, and asks again for a moment.
  // Anything else, a harness that names its own agent id included, does
  // not wait.
  const std::optional<std::string> session = env_text("ULK_SESSION_ID");
  const bool started_by_host = env_text("KYT_AGENT_ID") == std::optional<std::string>(std::string(id)) && session &&
                               daemon::is_provisional_session_id(*session);
  if (!program && started_by_host) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!program && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kRecordPoll);
      program = hosted_ancestor(id, lineage);
    }
  }
  if (!program) return std::nullopt;
  HostedCaller out;
  out.program_pid = *program;
  if (auto info = store::read_info_json(store::perch_dir(id)); info && info->adapter && !info->adapter->empty())
    out.adapter = info->adapter;
  out.session_id = session.value_or(daemon::new_provisional_session_id());
  return out;
}

}  // namespace kyt::cli
