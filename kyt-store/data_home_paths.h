#pragma once
// Every folder and file of the data home that the stores use, and the naming
// rule of the perch tree (child agents nest inside their parent's perch).
// These functions only compute paths; they create, check and open nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kyt::store {

namespace fs = std::filesystem;

// The data home, resolved anew on every call (KYT_HOME, else XDG_DATA_HOME,
// else HOME; see kyt-platform/data_home.h). When it cannot be resolved the
// process prints the reason on standard error and exits with code 101.
fs::path data_home();

// <home>/identity and the files in it.
fs::path identity_dir();
fs::path node_key_path();          // identity/node.key
fs::path subnet_json_path();       // identity/subnet.json
fs::path roster_path();            // identity/roster.json
fs::path notifs_db_path();         // identity/notifs.db
fs::path epoch_path();             // identity/epoch
fs::path psyche_ops_path();        // identity/psyche-ops
fs::path cli_ops_path();           // identity/cli-ops.json (decimal text, not JSON)
fs::path pump_ops_path();          // identity/pump-ops.json (decimal text, not JSON)
fs::path visibility_path();        // identity/visibility.json
fs::path rotation_pending_path();  // identity/rotation-pending.json
fs::path attachment_path();        // identity/attachment.json
fs::path peer_addrs_path();        // identity/peer-addrs.json
fs::path trust_dir();              // identity/trust

fs::path ulkery_dir();    // <home>/ulkery: the perch tree and its .registry
fs::path tracked_dir();   // <home>/tracked
fs::path adapters_dir();  // <home>/adapters
fs::path transfers_dir(); // <home>/transfers

// <home>/sessions/<key>, the key being the session id with every '/', ':'
// and '\' replaced by '_'. A key that would be "", "." or ".." has its dots
// (or its emptiness) replaced by '_' too, so it always names a sub-folder.
fs::path session_scratch_dir(std::string_view session_id);
// The session key used by session_scratch_dir.
std::string session_key(std::string_view session_id);

// The three kinds of agent names.
enum class ChildKind {
  Worker,  // "<parent>-w<digits>", "-w" after the first byte
  Psyche,  // "<parent>-psyche", longer than 7 bytes
  Plain,
};

// The kind of `name`: worker first, then psyche, else plain.
ChildKind child_kind(std::string_view name);

// The parent part of `name` for the worker or psyche kind; nullopt for the
// plain kind or when the name does not have that kind's form.
std::optional<std::string> child_parent_name(std::string_view name, ChildKind kind);

// The folder of agent `name` under `base`: base/name for a plain name (a
// given parent is ignored), else base/<parent>/nested/name with the given
// parent or the one derived from the name.
fs::path nest_perch_path(const fs::path& base, std::string_view name,
                         std::optional<std::string_view> parent = std::nullopt);

// nest_perch_path under the ulkery folder.
fs::path perch_dir(std::string_view name, std::optional<std::string_view> parent = std::nullopt);

// Files of a perch (perch_dir joined with the file name).
fs::path info_json_path(std::string_view name, std::optional<std::string_view> parent = std::nullopt);
fs::path spool_db_path(std::string_view name, std::optional<std::string_view> parent = std::nullopt);
fs::path ready_marker_path(std::string_view name,
                           std::optional<std::string_view> parent = std::nullopt);
fs::path idle_marker_path(std::string_view name,
                          std::optional<std::string_view> parent = std::nullopt);
fs::path more_done_marker_path(std::string_view name,
                               std::optional<std::string_view> parent = std::nullopt);
// ".live-elsewhere": written by the daemon when this machine's endpoint
// yielded its id to another machine's (two took it while apart); its
// listener says so and removes it.
fs::path live_elsewhere_marker_path(std::string_view name,
                                    std::optional<std::string_view> parent = std::nullopt);

// root/owner/shells/name; the owner is joined as given (no nesting rule).
fs::path shell_dir(const fs::path& root, std::string_view owner, std::string_view name);

}  // namespace kyt::store
