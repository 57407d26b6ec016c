/*
 * Builds the text of an endpoint's launch script and puts it in a folder without overwriting files
 * that lack the generated header. write_endpoint_shortcut drives the work: it checks the names,
 * looks at what is already at the path, has shortcut_script build the text, and then opens and
 * writes the file. The header links one run to the next, as shortcut_script writes it and
 * has_header looks for it before a later replacement. Each way out is a ShortcutOutcome, which
 * shortcut_notice turns into one line for the user.
 */
#include "kyt-picker/shortcut_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-platform/invoker_ownership.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::cli {

namespace {

namespace fs = std::filesystem;

// The name becomes part of a path, so a slash must not lead to another folder, and a NUL would cut
// the path short once it is passed on as a C string.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && !proto::has_control_chars(name);
}

// True when one of the first three lines of `text` holds the header.
bool has_header(std::string_view text) {
  std::size_t start = 0;
  for (int line = 0; line < 3 && start < text.size(); ++line) {
    std::size_t end = text.find('\n', start);
    // Taken before end is moved to the end of the text, because npos is what tells a last line
    // without a line feed from the others. For "l1\nl2\n# ..." the lines start at 0, 3 and 6.
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(start, end - start);
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.find(kShortcutHeader) != std::string_view::npos) return true;
    start = next;
  }
  return false;
}

std::string errno_text(int err) { return std::strerror(err); }

// Reads the regular file at `path` without following a link; nullopt when
// it is not a readable regular file.
std::optional<std::string> read_regular(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when a FIFO lies at the path. With
  // O_NOFOLLOW a link as the last part of the path makes the open fail.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // The type is asked of the open descriptor, so it belongs to the very file that is read. A
  // folder can be opened for reading and is turned away here.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    // Only a read that reached the end counts. After a read error the part already gathered is
    // dropped, and the caller refuses to overwrite.
    if (n == 0) out = std::move(text);
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string shortcut_basename_for(std::string_view adapter) {
  auto loaded = runtime::load_adapter(store::adapters_dir(), adapter);
  if (!loaded || !loaded->manifest.adapter.shortcut_basename) return "kyt";
  const std::string& name = *loaded->manifest.adapter.shortcut_basename;
  // Blank names need their own test, as a name of spaces alone would pass plain_file_name. The
  // trimmed text serves only for that test; the name is returned with its spaces.
  if (proto::trim_white_space(name).empty() || !plain_file_name(name)) return "kyt";
  return name;
}

std::string quote_shortcut_arg(std::string_view text) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  };
  // all_of is true for an empty range, so the empty text is sorted out first. Unquoted it would
  // vanish from the command line and the next word would be taken as the option's value.
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
      // added and the quoting opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string shortcut_file_name(std::string_view prefix, std::string_view id) {
  return fmt::format("{}-{}.sh", prefix, id);
}

// The stem and id go unquoted into comment lines, so they must hold no line break: the text after
// one would be run as a command. Only the arguments on the last line are quoted for the shell.
std::string shortcut_script(std::string_view stem, std::string_view id, std::string_view adapter,
                            const std::optional<std::string>& resume_session, RunAction action) {
  std::string args = adapter.empty() ? std::string()
                                     : fmt::format("--adapter {} ", quote_shortcut_arg(adapter));
  args += "--id " + quote_shortcut_arg(id);
  // Exactly one of --resume and --create is baked in. RunAction::Attach adds no flag of its own
  // below.
  args += resume_session ? " --resume " + quote_shortcut_arg(*resume_session) : std::string(" --create");
  if (action == RunAction::StartOnly) args += " --start";
  if (action == RunAction::View) args += " --view";
  // "$@" stays in double quotes in the script, so arguments given at launch follow the baked ones
  // and keep their spaces.
  return fmt::format(
      "#!/bin/sh\n"
      "# {}\n"
      "# {}: launch the `{}` endpoint with the baked selection.\n"
      "#   run from the project dir:  ./{}.sh\n"
      "kyt endpoint run {} \"$@\"\n",
      kShortcutHeader, stem, id, stem, args);
}

ShortcutOutcome write_endpoint_shortcut(const fs::path& folder, std::string_view prefix, std::string_view id,
                                        std::string_view adapter, const std::optional<std::string>& resume_session,
                                        RunAction action) {
  // Checked before the id is used in a file name, so a bad one touches nothing on disk.
  if (auto valid = proto::validate_endpoint_id(id); !valid)
    return {ShortcutOutcome::WriteFailed{valid.error().message()}};
  const std::string safe_prefix = plain_file_name(prefix) ? std::string(prefix) : std::string("kyt");
  const fs::path path = folder / shortcut_file_name(safe_prefix, id);
  struct stat st {};
  // lstat sees the link itself, so even a link that points nowhere counts as something present.
  // When lstat fails for another reason, the open below is left to report the error.
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  if (existed) {
    const auto text = read_regular(path);
    if (!text || !proto::utf8_valid(*text) || !has_header(*text)) return {ShortcutOutcome::Refused{path}};
  }
  const std::string stem = fmt::format("{}-{}", safe_prefix, id);
  const std::string content = shortcut_script(stem, id, adapter, resume_session, action);
  const int fd = platform::open_made(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) {
    // O_NOFOLLOW fails with ELOOP on a link, which catches one that appeared after the lstat; it
    // gets the same answer as a link seen earlier.
    if (errno == ELOOP) return {ShortcutOutcome::Refused{path}};
    return {ShortcutOutcome::WriteFailed{errno_text(errno)}};
  }
  std::string error;
  // The mode passed to an open counts only for a new file and is cut by the umask, so it is set
  // again for both cases.
  if (::fchmod(fd, 0755) != 0) error = errno_text(errno);
  std::size_t done = 0;
  // write may take fewer bytes than asked, so each turn goes on from done; an interrupted call is
  // tried again.
  while (error.empty() && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno_text(errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close. An earlier error is kept, being the
  // cause.
  if (::close(fd) != 0 && error.empty()) error = errno_text(errno);
  if (!error.empty()) return {ShortcutOutcome::WriteFailed{error}};
  if (existed) return {ShortcutOutcome::Updated{path}};
  return {ShortcutOutcome::Written{path}};
}

std::string shortcut_notice(const ShortcutOutcome& outcome) {
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, ShortcutOutcome::Written>) {
          return fmt::format("\u2713 shortcut written: {}", o.path.string());
        } else if constexpr (std::is_same_v<T, ShortcutOutcome::Updated>) {
          return fmt::format("\u2713 shortcut updated: {}", o.path.string());
        } else if constexpr (std::is_same_v<T, ShortcutOutcome::Refused>) {
          return fmt::format("! refused: {} exists and was not written by kyt (not overwritten)", o.path.string());
        } else {
          // The last branch reads o.error, so a new alternative without that field fails to
          // compile here until it gets a notice of its own.
          return fmt::format("! shortcut write failed: {}", o.error);
        }
      },
      outcome.value);
}

}  // namespace kyt::cli
