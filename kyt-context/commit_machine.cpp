#include "kyt-context/commit_machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "kyt-store/read_text_file.h"

namespace kyt::context {

namespace {

bool is_tag(std::string_view text) {
  return text.size() == 32 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> read_tag(const fs::path& file) {
  auto text = store::read_text_file(file);
  if (!text) return std::nullopt;
  std::string tag = text->substr(0, text->find('\n'));
  if (!is_tag(tag)) return std::nullopt;
  return tag;
}

}  // namespace

ContextResult<std::string> machine_tag(const ContextStore& store) {
  const fs::path file = store.seed / "kyt-machine";
  if (auto tag = read_tag(file)) return *tag;
  std::random_device random;
  std::string tag;
  for (int i = 0; i < 4; ++i) tag += fmt::format("{:08x}", static_cast<std::uint32_t>(random()));
  // Written whole under a name of this process's own, then linked into
  // place: a reader never sees half a tag, and the first link wins.
  const fs::path temp = store.seed / fmt::format("kyt-machine.{}.tmp", ::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(ContextError::from_errno(errno, "create " + temp.string()));
  const std::string line = tag + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const int write_errno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(ContextError::from_errno(write_errno, "write " + temp.string()));
  }
  const int linked = ::link(temp.c_str(), file.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_errno != EEXIST)
    return std::unexpected(ContextError::from_errno(link_errno, "create " + file.string()));
  if (auto kept = read_tag(file)) return *kept;
  return std::unexpected(ContextError::make(ContextErrc::Other, file.string() + " holds no machine tag"));
}

std::string with_machine_trailer(std::string_view message, std::string_view tag) {
  std::string out(message);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return fmt::format("{}\n\n{}: {}\n", out, kMachineTrailer, tag);
}

}  // namespace kyt::context
