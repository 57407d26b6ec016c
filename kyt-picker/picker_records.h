#pragma once
// The records the endpoint picker's model, loop, view and data share: its
// screens and actions, one endpoint row, what a confirmed choice launches,
// the tabs of the list screen and the rows of the project screen.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kyt-cli/endpoint_status.h"
#include "kyt-cli/listing_helpers.h"
#include "kyt-context/project_history.h"
#include "kyt-proto/attach_intent.h"

namespace kyt::cli {

using context::ProjectHistoryEntry;
using context::SessionLedgerRow;

enum class PickerScreen : std::uint8_t {
  Start,
  NewAdapter,
  NewId,
  NewSubnet,
  List,
  Actions,
  Projects,
  Resume,
  ChangeAdapter,
  PurgeConfirm,
};

// The actions offered for a selected entry; None stands for no action (the
// cursor is past the end of the offered list).
enum class PickerAction : std::uint8_t {
  Attach,
  Start,
  View,
  Take,
  ResumeHistory,
  Wake,
  ChangeAdapter,
  InstantiateLocally,
  Fork,
  SetShortcut,
  None,
};

// What `endpoint run` does once the session is up.
enum class RunAction : std::uint8_t { StartOnly, Attach, View };

struct RunRequest {
  std::string adapter;  // "name" or "name:profile"
  std::string id;
  std::optional<std::string> resume_session;
  std::optional<std::string> session_adapter;  // only for the resume adapter check
  std::optional<std::string> project;
  std::optional<std::string> subnet;
  RunAction action = RunAction::Attach;
  bool operator==(const RunRequest&) const = default;
};

struct ShortcutRequest {
  std::string adapter;
  std::string id;
  std::optional<std::string> resume_session;
  RunAction action = RunAction::Attach;
  bool operator==(const ShortcutRequest&) const = default;
};

// What a confirmed choice asks the loop to do.
struct PickerOutcome {
  struct Run {
    RunRequest request;
    bool operator==(const Run&) const = default;
  };
  struct Attach {
    std::string id;
    proto::AttachIntent intent = proto::AttachIntent::Control;
    bool operator==(const Attach&) const = default;
  };
  struct WriteShortcut {
    ShortcutRequest request;
    bool operator==(const WriteShortcut&) const = default;
  };
  struct SetAdapter {
    std::string id;
    std::string adapter;
    bool operator==(const SetAdapter&) const = default;
  };
  struct Wake {
    std::string id;
    std::string node_id;
    bool operator==(const Wake&) const = default;
  };
  struct Purge {
    std::string id;
    bool operator==(const Purge&) const = default;
  };
  struct Quit {
    bool operator==(const Quit&) const = default;
  };
  std::variant<Run, Attach, WriteShortcut, SetAdapter, Wake, Purge, Quit> value;
  bool operator==(const PickerOutcome&) const = default;
};

struct ProjectRow {
  std::string label;
  std::string path;  // may be empty
  bool operator==(const ProjectRow&) const = default;
};

// The tabs of the List screen.
enum class ListCategory : std::uint8_t { Project, Here, Subnets };

// The coarse state of an entry.
enum class EntryRest : std::uint8_t { Awake, Suspended, Offline };

// The adapter shown for a local perch that records none.
inline constexpr std::string_view kUnknownAdapter = "(unknown adapter)";

// One endpoint row of the picker, from a local perch or a registry instance.
// Texts from other nodes arrive here without control characters.
struct PickerEntry {
  std::string id;
  std::string group;         // "local", or the node's display text
  std::string node_display;  // "LOCAL", or the node's display text
  std::string node_id;       // empty for a local entry
  std::string adapter;
  std::vector<std::string> recent_projects;
  std::vector<ProjectHistoryEntry> project_history;
  std::string description;
  std::vector<SessionLedgerRow> sessions;  // newest first
  std::string state;
  std::vector<std::string> subnets;
  std::optional<std::string> controller;  // display text of the controlling node
  std::uint32_t viewer_count = 0;
  bool is_local = false;
  bool controlled = false;
  bool unbound = false;
  EntryRest rest = EntryRest::Offline;
  std::optional<bool> controllable;
  // Up and known to have no session kyt hosts (a `kyt ready` listener in a
  // terminal of its own): there is nothing to attach to.
  bool no_hosted_session = false;
  bool operator==(const PickerEntry&) const = default;
};

// The status an entry is shown with: Offline and Suspended by rest, then
// Unbound, then OnlineControlled (a controller or local control), then
// Online unless the state is "live_agent" without `controllable` true
// (OnlineHarnessOnly).
EndpointStatus entry_status(const PickerEntry& entry);

// "{project or trigger}{ [adapter]} - {time} (…{last five characters of the
// session id})", the time in local time as "%I:%M%p %m-%d-%Y" when `ts`
// reads as an RFC 3339 stamp, else `ts` as stored.
std::string format_session_row(const SessionLedgerRow& row);

}  // namespace kyt::cli
