/*
 * Builds the paths of the data home by joining fixed names onto the folder that data_home()
 * resolves. Nothing is cached, so a changed environment shows in the next call. Perch paths also
 * pass through the naming rule: child_kind sorts a name, child_parent_name cuts out its parent,
 * and nest_perch_path puts a child into the parent's nested folder. perch_dir applies that rule
 * under ulkery, and the perch's file paths build on perch_dir.
 */
#include "kyt-store/data_home_paths.h"

#include <cstdlib>

#include "kyt-platform/broken_pipe.h"
#include "kyt-platform/data_home.h"

namespace kyt::store {
namespace {

// The hyphen belongs to the suffix. A name must be longer than these 7 bytes, or no parent would
// be left in front of it.
constexpr std::string_view kPsycheSuffix = "-psyche";

// Appends one name as a single component. Unlike operator/, a name that
// begins with '/' stays below `base` instead of replacing it.
fs::path join(const fs::path& base, std::string_view name) {
  std::string s = base.native();
  // A slash is added only where one is missing, so "/" and "u" give "/u". An empty base gets none,
  // because a relative name would otherwise turn absolute.
  if (!s.empty() && s.back() != '/') s.push_back('/');
  s.append(name);
  return fs::path(std::move(s));
}

bool all_ascii_digits(std::string_view s) {
  // Empty text fails here, which keeps a name such as "scout-w" plain.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

fs::path data_home() {
  auto home = platform::data_home();
  if (!home) {
    platform::write_stderr(home.error().message() + "\n");
    // std::exit does not return, so the dereference below is reached only with a resolved home.
    // Errors other than Unresolved exit with 1.
    std::exit(home.error().code == platform::PlatformErrc::Unresolved ? platform::kNoDataHomeExitCode : 1);
  }
  return *home;
}

fs::path identity_dir() { return join(data_home(), "identity"); }
fs::path node_key_path() { return join(identity_dir(), "node.key"); }
fs::path subnet_json_path() { return join(identity_dir(), "subnet.json"); }
fs::path roster_path() { return join(identity_dir(), "roster.json"); }
fs::path notifs_db_path() { return join(identity_dir(), "notifs.db"); }
fs::path epoch_path() { return join(identity_dir(), "epoch"); }
fs::path psyche_ops_path() { return join(identity_dir(), "psyche-ops"); }
fs::path cli_ops_path() { return join(identity_dir(), "cli-ops.json"); }
fs::path pump_ops_path() { return join(identity_dir(), "pump-ops.json"); }
fs::path visibility_path() { return join(identity_dir(), "visibility.json"); }
fs::path rotation_pending_path() { return join(identity_dir(), "rotation-pending.json"); }
fs::path attachment_path() { return join(identity_dir(), "attachment.json"); }
fs::path peer_addrs_path() { return join(identity_dir(), "peer-addrs.json"); }
fs::path trust_dir() { return join(identity_dir(), "trust"); }

fs::path ulkery_dir() { return join(data_home(), "ulkery"); }
fs::path tracked_dir() { return join(data_home(), "tracked"); }
fs::path adapters_dir() { return join(data_home(), "adapters"); }
fs::path transfers_dir() { return join(data_home(), "transfers"); }

std::string session_key(std::string_view session_id) {
  std::string key(session_id);
  // Separators and colons are replaced so that the id stays one path component: "C:\work/a:b"
  // becomes "C__work_a_b".
  for (char& c : key)
    if (c == '/' || c == ':' || c == '\\') c = '_';
  // "", "." and ".." would name the sessions folder or its parent.
  if (key.empty()) return "_";
  // One underscore for each dot, so "." gives "_" and ".." gives "__".
  if (key == "." || key == "..") return std::string(key.size(), '_');
  return key;
}

fs::path session_scratch_dir(std::string_view session_id) {
  return join(join(data_home(), "sessions"), session_key(session_id));
}

// Asks child_parent_name for each form in turn. No name has both forms, since a worker name ends
// in a digit and a psyche name in "psyche".
ChildKind child_kind(std::string_view name) {
  if (child_parent_name(name, ChildKind::Worker)) return ChildKind::Worker;
  if (child_parent_name(name, ChildKind::Psyche)) return ChildKind::Psyche;
  return ChildKind::Plain;
}

std::optional<std::string> child_parent_name(std::string_view name, ChildKind kind) {
  switch (kind) {
    case ChildKind::Worker: {
      // The last "-w" counts, so "a-w1-w2" splits at position 4 and its parent is "a-w1", itself a
      // worker name.
      auto pos = name.rfind("-w");
      if (pos == std::string_view::npos || pos == 0) return std::nullopt;
      if (!all_ascii_digits(name.substr(pos + 2))) return std::nullopt;
      return std::string(name.substr(0, pos));
    }
    case ChildKind::Psyche:
      if (name.size() <= kPsycheSuffix.size() || !name.ends_with(kPsycheSuffix)) return std::nullopt;
      return std::string(name.substr(0, name.size() - kPsycheSuffix.size()));
    case ChildKind::Plain:
      return std::nullopt;
  }
  return std::nullopt;
}

fs::path nest_perch_path(const fs::path& base, std::string_view name,
                         std::optional<std::string_view> parent) {
  ChildKind kind = child_kind(name);
  if (kind == ChildKind::Plain) return join(base, name);
  // A given parent wins over the derived one. The dereference holds because child_kind returns
  // Worker or Psyche only after child_parent_name gave a value for that same kind.
  std::string p = parent ? std::string(*parent) : *child_parent_name(name, kind);
  // The parent is joined as it stands and not nested in turn: "x-w3-psyche" lands in
  // base/x-w3/nested, not below the perch of "x".
  return join(join(join(base, p), "nested"), name);
}

fs::path perch_dir(std::string_view name, std::optional<std::string_view> parent) {
  return nest_perch_path(ulkery_dir(), name, parent);
}

fs::path info_json_path(std::string_view name, std::optional<std::string_view> parent) {
  return join(perch_dir(name, parent), "info.json");
}
fs::path spool_db_path(std::string_view name, std::optional<std::string_view> parent) {
  return join(perch_dir(name, parent), "spool.db");
}
fs::path ready_marker_path(std::string_view name, std::optional<std::string_view> parent) {
  return join(perch_dir(name, parent), "ready");
}
fs::path idle_marker_path(std::string_view name, std::optional<std::string_view> parent) {
  return join(perch_dir(name, parent), ".idle");
}
fs::path more_done_marker_path(std::string_view name, std::optional<std::string_view> parent) {
  return join(perch_dir(name, parent), ".more-done");
}

fs::path live_elsewhere_marker_path(std::string_view name, std::optional<std::string_view> parent) {
  return join(perch_dir(name, parent), ".live-elsewhere");
}

fs::path shell_dir(const fs::path& root, std::string_view owner, std::string_view name) {
  return join(join(join(root, owner), "shells"), name);
}

}  // namespace kyt::store
