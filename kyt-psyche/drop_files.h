#pragma once
// Commune and signoff drop files: what a harness leaves for the system to
// write into the context store. Every context write here carries a route
// header (source, time, node, version vector); a write made on a harness's
// behalf (source llm) gives way to a recent direct edit.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyt-context/context_error.h"
#include "kyt-store/route_header.h"

namespace kyt::psyche {

enum class DropKind { Commune, Signoff };
enum class ContextTarget { Live, Project };

struct RoutedWrite {
  enum class Kind { Written, Suppressed };
  Kind kind = Kind::Written;
  std::uint64_t routed_at_ms = 0;  // Written: the stamp written; Suppressed: the direct write's stamp
  bool operator==(const RoutedWrite&) const = default;
};

struct ConsumedDrop {
  DropKind kind = DropKind::Commune;
  std::filesystem::path path;  // deleted by now
  std::vector<std::pair<RoutedWrite, ContextTarget>> writes;  // live first, then project
};

// The text between the first "<tag>" and the first "</tag>" after it,
// trimmed; none when either is missing.
std::optional<std::string> extract_tagged_section(std::string_view text, std::string_view tag);

// The live and project texts of a drop: its tagged sections, or, when it
// has neither, the whole text trimmed as the live text.
std::pair<std::optional<std::string>, std::optional<std::string>> split_commune_sections(std::string_view text);

// The route header on the first line of the file; none when the file is
// missing, unreadable or starts otherwise.
std::optional<store::RouteHeader> read_route_header_of(const std::filesystem::path& path);

// Writes header + "\n" + text to `path`, atomically. An llm write less than
// `window_ms` after a direct write is suppressed (with a PRECEDENCE_SUPPRESS
// line on stderr) and leaves the file alone. The previous header's vector,
// merged with `merge`, is carried over, and this node's entry is raised to
// a fresh node-wide epoch when the node has a key.
context::ContextResult<RoutedWrite> write_routed_context(const std::filesystem::path& path, std::string_view text,
                                                        store::RouteSource source, std::uint64_t now_ms,
                                                        std::uint64_t window_ms,
                                                        const std::optional<store::RouteVector>& merge = {});

// Writes a drop's live and project texts (markers stripped; blank texts
// skipped; the project half only for a usable project key) as llm writes and
// commits each written file ("commune: live (<id>)", "commune: project
// (<id>)").
context::ContextResult<std::vector<std::pair<RoutedWrite, ContextTarget>>> apply_commune_drop(
    std::string_view id, std::string_view project_key, const std::optional<std::string>& live,
    const std::optional<std::string>& project, std::uint64_t now_ms, std::uint64_t window_ms);

// Applies and deletes the agent's commune drop, then its signoff drop, from
// `folder`. A drop that cannot be read or applied stays for the next turn.
context::ContextResult<std::vector<ConsumedDrop>> consume_drop_files(const std::filesystem::path& folder,
                                                                    std::string_view id,
                                                                    std::string_view project_key,
                                                                    std::uint64_t now_ms, std::uint64_t window_ms);

// Deletes a signoff drop left from an earlier run (SIGNOFF_SWEEP line on
// stderr); false when there was none.
context::ContextResult<bool> sweep_signoff_sentinel(const std::filesystem::path& folder, std::string_view id);

}  // namespace kyt::psyche
