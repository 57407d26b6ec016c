#pragma once
// The update message and post step of an adapter's [update] section, shown
// after an install or an update.
#include <filesystem>
#include <string_view>

#include "kyt-runtime/manifest.h"

namespace kyt::cli {

// Runs the [update.post] step (JSON facts on its standard input, 120 s) or
// shows the [update] message; returns false when the post step did not run
// or failed (its ADAPTER_UPDATE_POST_FAIL line is printed).
bool render_adapter_update_message(const runtime::Manifest& manifest, std::string_view name, bool applied,
                                   std::string_view previous_version, std::string_view version,
                                   const std::filesystem::path& adapter_dir);

}  // namespace kyt::cli
