#pragma once
// Small helpers of the psyche turn and the echo commune: the subnet value of
// an endpoint, a path containment test, once-per-process lines, the
// ".more-done" marker and the offline mark of a perch.
#include <filesystem>
#include <string>
#include <string_view>

namespace kyt::psyche {

// The endpoint's non-empty home_subnet from its info.json, else "local".
std::string perch_field_or_local(std::string_view endpoint_id);

// Whether `path` is `base` or lies under it, comparing the texts byte for
// byte after turning every '\' into '/' and dropping trailing '/'. An empty
// base contains nothing.
bool path_is_within(std::string_view path, std::string_view base);

// Writes `line` and a line feed on standard error the first time `key` is
// seen in this process; later calls with that key print nothing.
void warn_once(std::string_view key, std::string_view line);
// Forgets every key warn_once saw, so each line can be written once more:
// for tests, which play many brain runs in one process.
void forget_warnings();

// Removes the endpoint's ".more-done" marker; true only when a marker was
// there and is gone now. A marker that cannot be removed (a folder, say)
// gives false, so it cannot buy a harness run on every pulse.
bool take_more_done_marker(std::string_view endpoint_id);

// Sets the status of <perch>/info.json to "offline"; errors are ignored.
void mark_perch_offline(const std::filesystem::path& perch);

}  // namespace kyt::psyche
