/*
 * Joins what is on disk for a live agent into one tagged text: sections from the context store
 * first, then the pending commune and signoff drops. Both append helpers add nothing when their
 * file cannot be used, so an empty text means that there was nothing to hand over. Store sections
 * pass a folder check before they are read; drops are instead stripped of markers and left out
 * when blank. The digest log is written after the text is known not to be empty.
 */
#include "kyt-psyche/psyche_context.h"

#include "kyt-codec/utf8.h"
#include "kyt-context/context_store.h"
#include "kyt-context/worktree_folder.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-runtime/adapter_files.h"
#include "kyt-runtime/digest_source.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::psyche {

std::string strip_checkpoints(std::string_view text) {
  if (text.find(kCheckpointMarker) == std::string_view::npos) return std::string(text);
  std::string removed;
  for (std::size_t at = 0;;) {
    const std::size_t hit = text.find(kCheckpointMarker, at);
    // After a marker at the very end `at` equals text.size(), which substr accepts, so the last
    // round appends an empty tail.
    removed.append(text.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
    if (hit == std::string_view::npos) break;
    at = hit + kCheckpointMarker.size();
  }
  std::string out;
  out.reserve(removed.size());
  for (std::size_t i = 0; i < removed.size(); ++i) {
    out += removed[i];
    // The second blank is skipped without being compared again, so longer runs shrink by half:
    // three blanks become two, and four become two.
    if (removed[i] == ' ' && i + 1 < removed.size() && removed[i + 1] == ' ') ++i;
  }
  return out;
}

// The result points into the caller's `key`, which must outlive it.
std::string_view usable_project_key(std::string_view key) {
  return proto::validate_endpoint_id(key) ? key : std::string_view{};
}

void append_pending_block(std::string& out, std::string_view tag, const std::optional<std::filesystem::path>& path) {
  if (!path) return;
  auto text = runtime::read_utf8_file(*path);
  if (!text) return;
  const std::string stripped = strip_checkpoints(*text);
  const std::string_view body = proto::trim_white_space(stripped);
  if (body.empty()) return;
  out += "<";
  out += tag;
  out += ">\n";
  out += body;
  out += "\n</";
  out += tag;
  out += ">\n";
}

namespace {

// Read only from the folder the store set up for the branch: through a
// link or another tree there, one agent would be handed another's context.
void append_context_section(std::string& out, std::string_view tag, const std::filesystem::path& root,
                            std::string_view branch, const std::filesystem::path& worktree,
                            const std::filesystem::path& path) {
  const context::ContextStore store{context::seed_git_dir(root), root};
  if (!context::check_worktree_folder(store, branch, worktree)) return;
  auto text = runtime::read_utf8_file(path);
  if (!text) return;
  out += "<";
  out += tag;
  out += ">\n";
  // Trimmed at the end alone, so leading blanks survive, and a file of white space still yields
  // its tags around an empty line.
  out += proto::trim_white_space_end(*text);
  out += "\n</";
  out += tag;
  out += ">\n";
}

}  // namespace

std::optional<std::string> assemble_psyche_context(std::string_view id, std::string_view project_key,
                                                   const std::optional<std::filesystem::path>& commune_drop,
                                                   const std::optional<std::filesystem::path>& signoff_drop) {
  const std::filesystem::path root = store::tracked_dir();
  std::string out;
  const std::string agent = context::agent_branch(id);
  const std::filesystem::path own = context::agent_worktree(root, id);
  // The same checked key goes into branch, worktree and file path; with differing keys the folder
  // check would cover another folder than the one read.
  const std::string_view key = usable_project_key(project_key);
  append_context_section(out, "live-role", root, agent, own, context::live_role_path(root, id));
  append_context_section(out, "live-context", root, agent, own, context::live_context_path(root, id));
  append_context_section(out, "project-context", root, context::project_branch(key),
                         context::project_worktree(root, key), context::project_context_path(root, key, id));
  append_pending_block(out, "pending-commune", commune_drop);
  append_pending_block(out, "pending-signoff", signoff_drop);
  if (out.empty()) return std::nullopt;
  runtime::append_digest_log_entry(id, "psyche_download", "downloaded Psyche context (role/live/project)");
  return out;
}

}  // namespace kyt::psyche
