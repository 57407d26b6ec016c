#pragma once
// The durable context of a live agent in one text, for its psyche and for
// the agent after a restart: role, live context, project context and the
// drop files not applied yet, each inside its own tag. Only reads files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kyt::psyche {

// The marker harnesses may leave in drop files; no reader ever sees it.
inline constexpr std::string_view kCheckpointMarker = "!!checkpoint!!";

// `text` unchanged when it holds no marker; else every marker removed and
// then, in one pass, each pair of blanks made one blank.
std::string strip_checkpoints(std::string_view text);

// The project key as used for context paths: a key that fails the
// endpoint-id rule names no project and counts as empty.
std::string_view usable_project_key(std::string_view key);

// Appends "<tag>\n" + the file's text (markers stripped, trimmed at both
// ends) + "\n</tag>\n" to `out` when `path` is given, reads as UTF-8 and is
// not blank after stripping.
void append_pending_block(std::string& out, std::string_view tag, const std::optional<std::filesystem::path>& path);

// Role, live context and project context of agent `id` from the context
// store, then the pending commune and signoff drops; none when every
// section is absent. A non-empty result is noted in the agent's digest log
// ("psyche_download").
std::optional<std::string> assemble_psyche_context(std::string_view id, std::string_view project_key,
                                                   const std::optional<std::filesystem::path>& commune_drop,
                                                   const std::optional<std::filesystem::path>& signoff_drop);

}  // namespace kyt::psyche
