/*
 * Settles a node's label: the given text if usable, else the machine's name, with either one
 * refused when it is not UTF-8 or is blank.
 */
#include "kyt-store/computer_name.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "kyt-codec/utf8.h"

namespace kyt::store {
namespace {

std::optional<std::string> trimmed_text(std::string_view raw) {
  if (!proto::utf8_valid(raw)) return std::nullopt;
  std::string_view t = proto::trim_white_space(raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::string> computer_name() {
  if (const char* v = std::getenv("COMPUTERNAME")) return trimmed_text(v);
  // gethostname may leave a cut-off name without a terminator; the zeroed last byte, kept out of
  // its reach, still ends the string.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  return trimmed_text(host);
}

std::optional<std::string> node_label_or_default(std::optional<std::string_view> label) {
  if (label && proto::utf8_valid(*label)) {
    std::string_view t = proto::trim_white_space(*label);
    if (!t.empty()) return std::string(t);
  }
  return computer_name();
}

}  // namespace kyt::store
