#include "kyt-platform/executable_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

namespace kyt::platform {

namespace {

// ELF identification (class, byte order) and e_machine sit in the first 20
// bytes of every ELF image.
constexpr std::size_t kElfHead = 20;

bool own_elf_head(std::array<char, kElfHead>& head) {
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = ::read(fd, head.data(), head.size());
  ::close(fd);
  return got == static_cast<ssize_t>(head.size());
}

}  // namespace

bool runs_on_this_machine(std::string_view bytes) {
  if (bytes.starts_with("#!")) {
    std::size_t at = 2;
    while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t')) ++at;
    const std::size_t end = bytes.find_first_of(" \t\n", at);
    const std::string interpreter(bytes.substr(at, end == std::string_view::npos ? end : end - at));
    return !interpreter.empty() && interpreter.front() == '/' && ::access(interpreter.c_str(), X_OK) == 0;
  }
  if (bytes.size() < kElfHead || !bytes.starts_with("\x7f" "ELF")) return false;
  std::array<char, kElfHead> own{};
  if (!own_elf_head(own)) return true;  // nothing to compare with: the kernel decides
  // EI_CLASS (4), EI_DATA (5), and e_machine (18, 19).
  return bytes[4] == own[4] && bytes[5] == own[5] && bytes[18] == own[18] && bytes[19] == own[19];
}

}  // namespace kyt::platform
