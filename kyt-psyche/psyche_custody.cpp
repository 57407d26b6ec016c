/*
 * Keeps one session id in a JSON file of an endpoint's folder and makes new random ids. Loading
 * folds each failure into "no id", so a caller cannot tell a missing file from a damaged one,
 * while saving and clearing hand back the OS error.
 */
#include "kyt-psyche/psyche_custody.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kyt-codec/utf8.h"
#include "kyt-json/json_codec.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/read_text_file.h"

namespace kyt::store {
namespace {

constexpr const char* kFileName = "psyche-custody.json";

}  // namespace

std::expected<PsycheCustody, json::Error> PsycheCustody::from_json(std::string_view text) {
  return json::from_str<PsycheCustody>(text);
}

std::string PsycheCustody::to_json() const { return json::to_string(*this); }

std::optional<std::string> PsycheCustody::load(const std::filesystem::path& folder) {
  auto text = read_text_file(folder / kFileName);
  if (!text || !proto::utf8_valid(*text)) return std::nullopt;
  auto record = from_json(*text);
  if (!record) return std::nullopt;
  // A view into `record`, so it is copied into a string before the record goes away.
  std::string_view id = proto::trim_white_space(record->session_id);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

StoreResult<void> PsycheCustody::save(const std::filesystem::path& folder,
                                      std::string_view session_id) {
  if (auto r = create_dir_all(folder); !r) return r;
  return replace_file_durable(folder / kFileName,
                              PsycheCustody{std::string(session_id)}.to_json());
}

StoreResult<void> PsycheCustody::clear(const std::filesystem::path& folder) {
  const auto file = folder / kFileName;
  // ENOTDIR means that part of the path is no folder, so the file cannot exist there either.
  if (::unlink(file.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return std::unexpected(StoreError::from_errno(errno, "remove " + file.string()));
}

std::string new_session_uuid() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    // getrandom may fill fewer bytes than asked; the offset keeps those already there and the loop
    // fetches the rest.
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("random source failed\n", stderr);
      std::abort();  // no safe id can be made without it
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  // The top two bits become 10, so the first digit is 8, 9, a or b: 0xff becomes 0xbf.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens go before these bytes, giving groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4
    // hyphens fill the reserved 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xf]);
  }
  return out;
}

}  // namespace kyt::store
