/*
 * Makes, stores and checks the secret that ties a running program to its shell folder. There is no
 * index of tokens: authenticate_shell_link walks the shells of each perch and compares the parked
 * text, so replacing the file is enough to retire a token. resolve_shell_for_api builds on that
 * search and also records the shell as online.
 */
#include "kyt-shell/link_token.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kyt-codec/hex.h"
#include "kyt-codec/utf8.h"
#include "kyt-proto/sha256.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/home_door.h"
#include "kyt-store/read_text_file.h"
#include "kyt-store/perch_tree.h"
#include "kyt-store/shell_info_store.h"

namespace kyt::shell {
namespace fs = std::filesystem;

std::string mint_link_token() {
  std::array<std::uint8_t, 16> bytes{};
  // sodium_init returns 1 when the library is already set up, so repeated calls pass and only a
  // negative result is a failure.
  if (sodium_init() < 0) std::abort();  // no random source: nothing safe to hand out
  randombytes_buf(bytes.data(), bytes.size());
  std::string token = proto::hex_encode(bytes);
  // Unlike a plain memset, this wipe is not optimised away for a buffer about to go out of scope.
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

std::expected<void, ShellLinkError> write_link_token(const fs::path& folder, std::string_view token) {
  if (auto written = store::write_home_file(folder / kLinkTokenFile, token, false, 0600); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

std::optional<std::string> read_link_token(const fs::path& folder) {
  // A read error is folded into "no token"; callers cannot tell the two apart.
  auto text = store::read_home_file(folder / kLinkTokenFile, store::kSmallRecordBytes).value_or(std::nullopt);
  if (!text) return std::nullopt;
  // A token is text: bytes that are not UTF-8 give none, and white space
  // as Unicode defines it is trimmed from both ends.
  if (!proto::utf8_valid(*text)) return std::nullopt;
  const std::string_view trimmed = proto::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with no early exit: a bit once set in `diff` stays set, so zero at
  // the end means that all bytes matched.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<ShellRef> authenticate_shell_link(const fs::path& root, std::string_view presented) {
  // read_link_token never yields an empty text, so nothing could match; returning here spares the
  // walk.
  if (presented.empty()) return std::nullopt;
  // A token is accepted only where it is found: a folder that cannot be
  // read accepts none.
  for (const std::string& owner : store::list_perch_names(root).value_or(std::vector<std::string>{})) {
    for (const auto& [name, info] : store::list_shells(root, owner).value_or(std::vector<store::ShellInstance>{})) {
      auto parked = read_link_token(store::shell_dir(root, owner, name));
      if (parked && tokens_equal(*parked, presented)) return ShellRef{owner, name};
    }
  }
  return std::nullopt;
}

std::optional<ShellRef> resolve_shell_for_api(const fs::path& root, std::string_view presented) {
  auto found = authenticate_shell_link(root, presented);
  if (!found) return std::nullopt;
  const fs::path folder = store::shell_dir(root, found->first, found->second);
  auto info = store::ShellInfo::read(folder);
  if (!info) return std::nullopt;
  info->status = "online";
  // A failed write gives nullopt even though the token matched, so a returned shell has had its
  // status saved.
  if (!store::ShellInfo::write(folder, *info)) return std::nullopt;
  return found;
}

std::array<std::uint8_t, 32> shell_message_key(std::string_view token) {
  return proto::sha256(token);
}

}  // namespace kyt::shell
