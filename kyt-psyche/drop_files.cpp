/*
 * Moves the texts an agent leaves in drop files into its live and project context files, and
 * commits them. A drop is read, split into sections, stripped of checkpoint markers and written
 * through write_routed_context, which decides from the header already in the target whether the
 * write may go ahead. The drop is deleted only after its writes and commits have succeeded, so a
 * failure leaves it in place for another call. Errors travel up as ContextError, while a
 * suppressed write is an ordinary result.
 */
#include "kyt-psyche/drop_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-context/context_store.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-psyche/psyche_context.h"
#include "kyt-psyche/psyche_roles.h"
#include "kyt-runtime/adapter_files.h"
#include "kyt-store/epoch_counter.h"

namespace kyt::psyche {
namespace fs = std::filesystem;
using context::ContextError;
using context::ContextErrc;
using context::ContextResult;

namespace {

std::string shown(const fs::path& path) { return proto::utf8_lossy(path.native()); }

ContextError io_error(const runtime::FileReadError& e, const fs::path& path) {
  return ContextError{ContextErrc::Io, e.os_error, fmt::format("read {}: {}", shown(path), e.text)};
}

// No text and text of nothing but white space count the same.
bool blank(const std::optional<std::string>& text) {
  return !text || proto::trim_white_space(*text).empty();
}

}  // namespace

std::optional<std::string> extract_tagged_section(std::string_view text, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  const auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto body = start + open.size();
  // The search starts behind the opening tag, so a stray closing tag before it is ignored.
  const auto end = text.find(close, body);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(proto::trim_white_space(text.substr(body, end - body)));
}

std::pair<std::optional<std::string>, std::optional<std::string>> split_commune_sections(std::string_view text) {
  auto live = extract_tagged_section(text, "live-context");
  auto project = extract_tagged_section(text, "project-context");
  // An empty tagged section is still a section: it comes back as an empty string, not as none, and
  // so keeps the whole text, tags included, from being taken as live.
  if (!live && !project) live = std::string(proto::trim_white_space(text));
  return {std::move(live), std::move(project)};
}

std::optional<store::RouteHeader> read_route_header_of(const fs::path& path) {
  auto text = runtime::read_utf8_file(path);
  // A file that cannot be read looks the same as one without a header, so neither holds back a
  // write.
  if (!text) return std::nullopt;
  return store::parse_route_header(*text);
}

ContextResult<RoutedWrite> write_routed_context(const fs::path& path, std::string_view text,
                                                store::RouteSource source, std::uint64_t now_ms,
                                                std::uint64_t window_ms, const std::optional<store::RouteVector>& merge) {
  const auto existing = read_route_header_of(path);
  // Only an llm write over a direct one can be held back; direct writes go through whatever the
  // file holds.
  if (source == store::RouteSource::Llm && existing && existing->source == store::RouteSource::Direct) {
    const std::uint64_t stamp = existing->routed_at_ms;
    // A stamp slightly ahead gives age 0 instead of wrapping. With a window of 1000 and now at
    // 10000, a stamp of 10500 still protects the file, while 11001 is 1001 ahead and does not. A
    // window of 0 suppresses nothing, since no age is below 0.
    const std::uint64_t age = now_ms > stamp ? now_ms - stamp : 0;
    // A stamp further ahead than the window (a peer's clock) protects
    // nothing: counted as fresh it would turn away every drop until then.
    const bool from_the_future = stamp > now_ms && stamp - now_ms > window_ms;
    if (age < window_ms && !from_the_future) {
      runtime::notice(fmt::format("PRECEDENCE_SUPPRESS:{} (llm write within {}ms of direct write @ {})", shown(path),
                                  window_ms, stamp));
      return RoutedWrite{RoutedWrite::Kind::Suppressed, stamp};
    }
  }
  store::RouteHeader header;
  header.source = source;
  header.routed_at_ms = now_ms;
  if (existing) header.vector = existing->vector;
  if (merge) header.vector = store::merge_route_vectors(header.vector, *merge);
  // Without a node key the header names no node and the vector gains no entry; the carried and
  // merged counters are still written.
  if (auto node = store::local_node_id_hex()) {
    auto counter = store::EpochCounter::open();
    auto epoch = counter.next();
    // Leaves before the file is touched, so the old text and header remain.
    if (!epoch) return std::unexpected(ContextError::from_store(epoch.error()));
    // Above what the replaced text holds for this node too: the write is
    // newer than that text even when identity/epoch went back (restored,
    // damaged and read as 0), and does not tie with it on a peer.
    const auto held = header.vector.find(*node);
    // One more than the held counter, or 0 when there is none or adding 1 would wrap. With a fresh
    // epoch of 42 and a held 100 the entry becomes 101; with an epoch of 501 and a held 102 it
    // becomes 501.
    const std::uint64_t above = held == header.vector.end() || held->second == UINT64_MAX ? 0 : held->second + 1;
    store::raise_route_vector(header.vector, *node, std::max(*epoch, above));
    // Moved last, because the lookup and the raise above still read the id.
    header.node = std::move(*node);
  }
  std::string contents = header.render();
  contents += '\n';
  contents += text;
  if (auto written = platform::replace_file(path, contents); !written) {
    return std::unexpected(ContextError{ContextErrc::Io, written.error().os_error,
                                        fmt::format("write {}: {}", shown(path), written.error().message())});
  }
  return RoutedWrite{RoutedWrite::Kind::Written, now_ms};
}

ContextResult<std::vector<std::pair<RoutedWrite, ContextTarget>>> apply_commune_drop(
    std::string_view id, std::string_view project_key, const std::optional<std::string>& live,
    const std::optional<std::string>& project, std::uint64_t now_ms, std::uint64_t window_ms) {
  auto store = context::context_store_root();
  if (!store) return std::unexpected(store.error());
  std::optional<std::string> live_text, project_text;
  // Stripped before the blank test, so a text made up of markers alone is skipped and does not
  // replace the context with nothing.
  if (live) live_text = strip_checkpoints(*live);
  if (project) project_text = strip_checkpoints(*project);

  std::vector<std::pair<RoutedWrite, ContextTarget>> writes;
  if (!blank(live_text)) {
    auto path = context::ensure_live_context(*store, id);
    if (!path) return std::unexpected(path.error());
    auto outcome = write_routed_context(*path, *live_text, store::RouteSource::Llm, now_ms, window_ms);
    if (!outcome) return std::unexpected(outcome.error());
    // A suppressed write changed no file, so there is nothing to commit, but it is still reported
    // to the caller.
    if (outcome->kind == RoutedWrite::Kind::Written) {
      auto commit = context::commit_agent_context(*store, id, fmt::format("commune: live ({})", id));
      if (!commit) return std::unexpected(commit.error());
    }
    writes.emplace_back(*outcome, ContextTarget::Live);
  }
  // An unusable key comes back empty and the project text is then passed over without an error.
  const std::string_view key = usable_project_key(project_key);
  if (!key.empty() && !blank(project_text)) {
    auto path = context::ensure_project_context(*store, key, id);
    if (!path) return std::unexpected(path.error());
    auto outcome = write_routed_context(*path, *project_text, store::RouteSource::Llm, now_ms, window_ms);
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->kind == RoutedWrite::Kind::Written) {
      auto commit = context::commit_project_context(*store, key, fmt::format("commune: project ({})", id));
      if (!commit) return std::unexpected(commit.error());
    }
    writes.emplace_back(*outcome, ContextTarget::Project);
  }
  return writes;
}

ContextResult<std::vector<ConsumedDrop>> consume_drop_files(const fs::path& folder, std::string_view id,
                                                            std::string_view project_key, std::uint64_t now_ms,
                                                            std::uint64_t window_ms) {
  std::vector<ConsumedDrop> consumed;
  // The order matters: both drops are llm writes, which do not block each other, so when both
  // carry live text the signoff's is what remains.
  for (const DropKind kind : {DropKind::Commune, DropKind::Signoff}) {
    const fs::path path = kind == DropKind::Commune ? commune_drop_path(folder, id) : signoff_drop_path(folder, id);
    std::error_code ec;
    // The link itself is examined, so a dangling symlink is not taken for an absent drop; reading
    // it then fails and is reported.
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    auto text = runtime::read_utf8_file(path);
    if (!text) return std::unexpected(io_error(text.error(), path));
    auto [live, project] = split_commune_sections(*text);
    auto writes = apply_commune_drop(id, project_key, live, project, now_ms, window_ms);
    if (!writes) return std::unexpected(writes.error());
    // Follows the apply step so that a failed write or commit keeps the drop. A suppressed write
    // counts as applied, so its drop is deleted too. If the removal fails, the texts are already
    // stored and a later call applies them again. A false result without an error code means the
    // file was already gone, reported as ENOENT.
    if (!fs::remove(path, ec) || ec) {
      const int err = ec ? ec.value() : ENOENT;
      return std::unexpected(ContextError::from_errno(err, "remove " + shown(path)));
    }
    consumed.push_back(ConsumedDrop{kind, path, std::move(*writes)});
  }
  return consumed;
}

ContextResult<bool> sweep_signoff_sentinel(const fs::path& folder, std::string_view id) {
  const fs::path path = signoff_drop_path(folder, id);
  std::error_code ec;
  if (fs::remove(path, ec)) {
    runtime::notice(fmt::format("SIGNOFF_SWEEP:{} (removed stale sentinel)", id));
    return true;
  }
  // Nothing to remove is the ordinary case and gives false; other failures go back to the caller.
  if (!ec || ec == std::errc::no_such_file_or_directory) return false;
  return std::unexpected(ContextError::from_errno(ec.value(), "remove " + shown(path)));
}

}  // namespace kyt::psyche
