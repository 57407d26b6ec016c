#include "kyt-cli/api_token.h"

#include <sodium.h>
#include <unistd.h>

#include <array>

#include "kyt-codec/utf8.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/constant_time.h"
#include "kyt-proto/node_key.h"
#include "kyt-store/read_text_file.h"

namespace kyt::cli {

std::optional<std::string> read_api_token(const std::filesystem::path& perch) {
  auto text = store::read_text_file(perch / "api.token", store::kSmallRecordBytes);
  if (!text || !proto::utf8_valid(*text)) return std::nullopt;
  const std::string_view token = proto::trim_white_space(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

void mark_session_taken(store::InfoJson& record) {
  const auto self = static_cast<platform::Pid>(::getpid());
  store::SessionTaker taker;
  taker.boot_id = platform::boot_id().value_or(std::string());
  taker.pid = static_cast<std::uint32_t>(self);
  taker.start_ticks = platform::process_start_ticks(self).value_or(0);
  taker.at_boot_ns = static_cast<std::uint64_t>(platform::boot_clock_ns());
  // Read after the clock: every process started before the time above has
  // an id up to this one.
  taker.last_pid = platform::last_allocated_pid();
  taker.pid_ns = platform::pid_namespace_id();
  record.taken_by = std::move(taker);
}

bool session_taken_since_this_process_started(const store::InfoJson& record) {
  if (!record.taken_by) return false;
  const store::SessionTaker& taker = *record.taken_by;
  const auto boot = platform::boot_id();
  if (!boot || taker.boot_id != *boot) return false;
  const auto at = static_cast<std::int64_t>(taker.at_boot_ns);
  if (at >= platform::program_began_boot_ns()) return true;
  // The creation is known to a clock tick: a take before that tick came
  // before it. Within the tick, process ids tell: this process started
  // before the take when the kernel had handed out its id by then. When
  // that cannot be told, the take counts as overlapping, so that of two
  // calls started together the second is always refused.
  const auto self = static_cast<platform::Pid>(::getpid());
  const auto started_from = platform::process_started_from_boot_ns(self);
  if (!started_from) return false;
  if (at < *started_from) return false;
  // Past the tick of the creation the take surely came after it, whatever
  // the ids: they wrap around on a busy machine.
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz > 0 && at >= *started_from + 1'000'000'000 / static_cast<std::int64_t>(hz)) return true;
  if (taker.last_pid && taker.pid_ns && taker.pid_ns == platform::pid_namespace_id())
    return static_cast<std::uint32_t>(self) <= *taker.last_pid;
  return true;
}

std::string mint_api_token() {
  std::array<std::uint8_t, 32> secret;
  {
    const proto::SigningKey key = proto::generate_signing_key();  // wiped when it goes
    secret = key.secret_bytes();
  }
  std::string token;
  token.reserve(64);
  append_hex(secret, token);
  sodium_memzero(secret.data(), secret.size());
  return token;
}

void append_hex(std::span<const std::uint8_t> bytes, std::string& out) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
}

bool api_token_matches(std::string_view presented, std::string_view stored) {
  // The length is not secret (every minted token has 64 digits); the bytes
  // are. No stored token admits nobody, an empty presented one included.
  if (stored.empty()) return false;
  return proto::constant_time_equal(presented, stored);
}

}  // namespace kyt::cli
