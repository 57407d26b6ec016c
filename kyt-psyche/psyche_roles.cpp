/*
 * Runs two adapter roles through a RoleLauncher and turns what they print into results or typed
 * errors. The output of psyche_resume goes back to the caller untouched, and scan_psyche_replies
 * can then split it into events. For echo_commune the history goes in, and the trimmed output
 * reaches the drop file first and the digest log after it. Both runs sort failures in the same
 * order: no launch, a bad exit, then the check or step particular to the role. No state is kept
 * between calls.
 */
#include "kyt-psyche/psyche_roles.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/child_process.h"
#include "kyt-platform/invoker_ownership.h"
#include "kyt-proto/event_markup.h"
#include "kyt-runtime/digest_source.h"

namespace kyt::psyche {

std::string PsycheTurnError::to_string() const {
  switch (kind) {
    case Kind::Runtime:
      return fmt::format("psyche turn runtime: {}", launch ? launch->to_string() : std::string());
    case Kind::Exited:
      return fmt::format("psyche turn {}: {}", platform::exit_words(exit_code),
                         proto::trim_white_space(err));
    case Kind::NullStdout:
      return "psyche turn produced no stdout (null-stdout shape \u2014 hazard 7.3)";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks its case.
  return {};
}

std::string EchoCommuneError::to_string() const {
  switch (kind) {
    case Kind::Spawn:
      return fmt::format("echo-commune spawn failed: {}", launch ? launch->to_string() : std::string());
    case Kind::Exited:
      return fmt::format("echo-commune {}: {}", platform::exit_words(exit_code),
                         proto::trim_white_space(text));
    case Kind::Write:
      return fmt::format("writing the commune drop-file failed: {}", text);
  }
  return {};
}

std::expected<std::string, PsycheTurnError> run_psyche_resume(const runtime::RoleLauncher& roles,
                                                              const runtime::SubstitutionMap& keys,
                                                              std::chrono::nanoseconds bound, std::string_view input) {
  auto run = roles.run_role_with_input("psyche_resume", keys, bound, std::string(input));
  if (!run) return std::unexpected(PsycheTurnError{PsycheTurnError::Kind::Runtime, run.error(), {}, {}});
  // A role ended by a signal lands here too. Whatever it had printed is dropped; only standard
  // error travels in the error.
  if (run->exit_code != 0) {
    return std::unexpected(PsycheTurnError{PsycheTurnError::Kind::Exited, std::nullopt, run->err, run->exit_code});
  }
  // A default PsycheTurnError already has kind NullStdout. The trimming serves this test alone, so
  // the caller still gets the surrounding white space.
  if (proto::trim_white_space(run->out).empty()) return std::unexpected(PsycheTurnError{});
  return std::move(run->out);
}

std::vector<PsycheReply> scan_psyche_replies(std::string_view text) {
  std::vector<PsycheReply> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Only a carriage return before a line feed belongs to the line ending: "a\r\nb\r" yields "a"
    // and "b\r".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    auto event = proto::parse_event(line);
    // Plain text and events without a type are passed over, so a role may print prose between its
    // events.
    if (!event || !event->event_type) continue;
    if (*event->event_type == "reply") {
      out.push_back({PsycheReply::Kind::Reply, std::move(event->body)});
    } else if (*event->event_type == "notify") {
      out.push_back({PsycheReply::Kind::Notify, std::move(event->body)});
    }
  }
  return out;
}

std::filesystem::path commune_drop_path(const std::filesystem::path& folder, std::string_view id) {
  return folder / (std::string(id) + "-commune.md");
}
std::filesystem::path signoff_drop_path(const std::filesystem::path& folder, std::string_view id) {
  return folder / (std::string(id) + "-signoff.md");
}

std::expected<EchoCommuneWrite, EchoCommuneError> run_echo_commune_role(
    const runtime::RoleLauncher& roles, std::string_view id, const runtime::SubstitutionMap& keys,
    const std::vector<std::string>& history, const std::filesystem::path& commune_dir,
    std::chrono::nanoseconds bound, const std::function<void(std::chrono::milliseconds)>& pause) {
  std::string input;
  // Each entry is closed by its own line feed, so an empty history gives empty input and not a
  // blank line.
  for (const std::string& line : history) {
    input += line;
    input += '\n';
  }
  auto run = roles.run_role_with_input("echo_commune", keys, bound, std::move(input));
  if (!run) return std::unexpected(EchoCommuneError{EchoCommuneError::Kind::Spawn, run.error(), {}, {}});
  if (run->exit_code != 0) {
    return std::unexpected(EchoCommuneError{EchoCommuneError::Kind::Exited, std::nullopt, run->err, run->exit_code});
  }
  const std::string output(proto::trim_white_space_end(run->out));
  const std::string text = "Source: echo-commune\n" + output + "\n";
  const std::filesystem::path path = commune_drop_path(commune_dir, id);

  constexpr int kAttempts = 3;
  // Leaves only by the break or a return. The last attempt returns before the pause, so there are
  // at most two pauses.
  for (int attempt = 1;; ++attempt) {
    std::optional<platform::PlatformError> failed;
    std::error_code ec;
    // Inside the loop, so a denied directory creation is retried like a denied file write.
    platform::make_dirs(commune_dir, ec);
    if (ec) {
      failed = platform::PlatformError::from_errno(ec.value());
    } else if (auto written = platform::replace_file(path, text); !written) {
      failed = written.error();
    }
    if (!failed) break;
    // Any error but a denied permission, such as a parent that is a regular file, ends the run at
    // the first attempt.
    if (failed->code != platform::PlatformErrc::PermissionDenied || attempt == kAttempts) {
      return std::unexpected(EchoCommuneError{EchoCommuneError::Kind::Write, std::nullopt, failed->message(), {}});
    }
    constexpr std::chrono::milliseconds kPause{100};
    if (pause) {
      pause(kPause);
    } else {
      std::this_thread::sleep_for(kPause);
    }
  }
  // Comes after the loop, so a drop that could not be written leaves no log entry.
  runtime::append_digest_log_entry(id, "echo_mirror", output);
  return EchoCommuneWrite{path, output};
}

}  // namespace kyt::psyche
