/*
 * Keeps a text record of hosted sessions and checks it against running processes when it is read
 * back. Writing replaces the whole file with the rows given; the readers share one parser, which
 * yields no rows for an unreadable file and skips malformed lines. The live readers then compare
 * pid and start ticks with the system, while the recorded one skips that check.
 */
#include "kyt-store/hosted_now.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "kyt-platform/process_facts.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/read_text_file.h"

namespace kyt::store {

std::filesystem::path hosted_now_path() { return data_home() / "hosted-now"; }

StoreResult<void> note_hosted_now(const std::filesystem::path& file, const std::vector<HostedNow>& rows) {
  std::string text;
  for (const HostedNow& row : rows) {
    if (row.endpoint.empty() || row.endpoint.find('\n') != std::string::npos) continue;
    // The endpoint goes last because the reader takes the whole remainder of the line as the id,
    // spaces included.
    text += fmt::format("{} {} {}\n", row.pid, row.start_ticks, row.endpoint);
  }
  return write_file_atomic(file, text, false);
}

namespace {

// Takes the number before the first space off `line`, so calls follow field order: "12 345 ep1"
// leaves "345 ep1", then "ep1". On false `line` is unchanged.
template <class T>
bool read_number(std::string_view& line, T& out) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return false;
  const auto [end, err] = std::from_chars(line.data(), line.data() + space, out);
  if (err != std::errc{} || end != line.data() + space) return false;
  line.remove_prefix(space + 1);
  return true;
}

// Each row of `file` that reads, in file order.
std::vector<HostedNow> read_rows(const std::filesystem::path& file) {
  std::vector<HostedNow> rows;
  auto text = read_text_file(file);
  if (!text) return rows;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // With no final newline the remainder is the last line; npos + 1 would wrap to 0 and loop
    // forever.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    HostedNow row;
    if (!read_number(line, row.pid) || !read_number(line, row.start_ticks) || line.empty() || row.pid == 0) continue;
    row.endpoint = std::string(line);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::vector<std::string> live_hosted_now(const std::filesystem::path& file) {
  std::vector<std::string> live;
  for (HostedNow& row : live_hosted_rows(file)) live.push_back(std::move(row.endpoint));
  return live;
}

std::vector<HostedNow> live_hosted_rows(const std::filesystem::path& file) {
  std::vector<HostedNow> live;
  for (HostedNow& row : read_rows(file)) {
    const auto pid = static_cast<platform::Pid>(row.pid);
    // A start time that cannot be had compares unequal, which drops the row.
    if (platform::pid_alive(pid) && platform::process_start_ticks(pid) == row.start_ticks)
      live.push_back(std::move(row));
  }
  return live;
}

std::vector<std::string> recorded_hosted_now(const std::filesystem::path& file) {
  std::vector<std::string> endpoints;
  for (HostedNow& row : read_rows(file)) endpoints.push_back(std::move(row.endpoint));
  return endpoints;
}

}  // namespace kyt::store
