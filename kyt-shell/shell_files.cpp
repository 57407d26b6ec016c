/*
 * Turns the small process files in a shell's folder into decisions about live processes. Reading a
 * file gives an id together with the file's modification time, and the liveness check takes that
 * pair, so a later process that got the same id is left alone. Both kill paths read the file,
 * check the pair and then end the whole tree.
 */
#include "kyt-shell/shell_files.h"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "kyt-platform/process_facts.h"
#include "kyt-platform/record_file.h"
#include "kyt-store/home_door.h"
#include "kyt-store/read_text_file.h"

namespace kyt::shell {
namespace fs = std::filesystem;

std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return std::nullopt;
  // The search for the last character cannot fail here, since `first` found one: " +42\n" is cut
  // to "+42".
  text = text.substr(first, text.find_last_not_of(ws) - first + 1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "4294967296" is one past the 32-bit maximum; from_chars reports it as out of range, so it is
  // refused and does not wrap to 0.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<RecordedPid> read_pid_file(const fs::path& folder, std::string_view file) {
  const fs::path path = folder / file;
  auto parent = store::open_home_folder(folder);
  if (!parent || !*parent) return std::nullopt;
  auto fd = platform::open_record_at((*parent)->get(), std::string(file).c_str());
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  auto text = platform::read_open_record(fd->get(), store::kSmallRecordBytes);
  if (!text) return std::nullopt;
  auto pid = parse_pid_text(*text);
  if (!pid || *pid == 0) return std::nullopt;
  // A time before 1970 would become a huge unsigned number that any start time comes before, so it
  // is clamped to 0.
  return RecordedPid{*pid, static_cast<std::uint64_t>(st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec)};
}

bool recorded_pid_alive(const RecordedPid& recorded) {
  return platform::pid_alive_since(recorded.pid, recorded.written_s);
}

std::expected<void, ShellLinkError> write_pid_file(const fs::path& folder, std::string_view file, std::uint32_t pid) {
  if (auto written = store::write_home_file(folder / file, std::to_string(pid), false, 0600); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

void remove_shell_file(const fs::path& folder, std::string_view file) {
  (void)store::remove_home_file(folder / file);
}

void kill_shell_process_tree(const fs::path& folder) {
  auto recorded = read_pid_file(folder, kShellPidFile);
  if (recorded && recorded_pid_alive(*recorded)) platform::kill_process_tree(recorded->pid);
}

void stop_waker_process(const fs::path& folder) {
  auto recorded = read_pid_file(folder, kWakerPidFile);
  if (recorded && recorded_pid_alive(*recorded)) platform::kill_process_tree(recorded->pid);
  // The file goes last because the id is read from it, and it goes even when it held junk or a
  // stale id.
  remove_shell_file(folder, kWakerPidFile);
}

void clear_waker_gaveup(const fs::path& folder) { remove_shell_file(folder, kWakerGaveUpFile); }

std::optional<platform::FileLock> lock_shell_folder(const fs::path& folder) {
  if (auto there = store::home_entry_kind(folder); !there || *there != store::EntryKind::Folder) return std::nullopt;
  auto lock = platform::FileLock::acquire(folder / ".shell.lock");
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

}  // namespace kyt::shell
