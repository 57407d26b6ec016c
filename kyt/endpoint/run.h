#pragma once
// `kyt endpoint run`: bring a harness endpoint up in a broker-held terminal
// and hand over to the attach client.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyt-store/perch_record.h"
#include "kyt/command_table.h"

namespace kyt::cli {

// Where `endpoint run` goes: straight to the run, or to the picker with
// what is known preselected.
struct RunTarget {
  struct Direct {
    std::string adapter;
    std::string id;
    bool operator==(const Direct&) const = default;
  };
  struct Picker {
    std::optional<std::string> adapter;
    std::optional<std::string> id;
    bool operator==(const Picker&) const = default;
  };
  std::variant<Direct, Picker> target;
  bool operator==(const RunTarget&) const = default;
};

// Both given: Direct. Only the id: Direct with the adapter its info.json
// records, else the picker with the id. Otherwise the picker.
RunTarget resolve_run_target(const std::optional<std::string>& adapter, const std::optional<std::string>& id);

// The preferred names found among the candidates (in preference order),
// then the other candidates in their order; each name once.
std::vector<std::string> order_by_preference(std::vector<std::string> candidates,
                                             const std::vector<std::string>& preferences);

// Asks the broker up to 166 times, 150 ms apart, for a live session of the
// endpoint; false at once when the broker cannot be reached.
bool wait_for_live_session(std::string_view endpoint);

// What a run changes in an existing record before it spawns.
struct SpawnMark {
  std::optional<std::string> status;
  store::PidValue pid;
  std::string started;
  std::optional<std::string> rest_state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::string> adapter;
};

// Marks the existing record in `perch` as a spawn of this process, as a new
// record is written: "unbound" (no session of the new program has bound
// yet), by this process, now, active (a run brings back an endpoint
// that a shutdown left suspended), and under `adapter` ("<adapter>[:profile]",
// a recorded profile of that adapter kept), also when `kyt ready` made it. Left as it was, the record keeps what the end
// of an earlier program left ("offline", from the daemon's sweep of ended
// sessions) while the new program runs, and that sweep, finding an unbound
// record of a process that has ended, could mark it offline again before
// the broker hosts the new session. What was there, to put back when the
// spawn fails; nullopt when the record could not be changed.
std::optional<SpawnMark> mark_spawning(const std::filesystem::path& perch, std::string_view adapter);

// Puts back what mark_spawning changed, once the spawn failed; nothing when
// the record is no longer this process's mark (a harness bound, another run
// took it over).
void unmark_spawning(const std::filesystem::path& perch, const SpawnMark& before);

struct EndpointRunInputs {
  std::string adapter;  // "<adapter>[:profile]"
  std::string id;
  std::optional<std::string> resume;
  std::optional<std::string> cwd;
  bool start = false;
  bool attach = false;
  bool view = false;
  std::optional<std::string> subnet;
};

// The run itself; the exit code (outcome lines on standard error).
int cmd_endpoint_run(const EndpointRunInputs& in);

// The handler of `kyt endpoint run`: the id is checked, the target
// resolved, then the run or the picker.
int cmd_endpoint_run_action(const EndpointAction::Run& a);

}  // namespace kyt::cli
