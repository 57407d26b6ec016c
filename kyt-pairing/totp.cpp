/*
 * Turns a 20-byte seed into one-time codes and into the URI that enrolls it. A time is divided
 * into a step, the step serves as the HOTP counter, and the number that comes out is padded to six
 * digits. The URI states the same digit and period constants the codes are computed with, so the
 * two stay in agreement.
 */
#include "kyt-pairing/totp.h"

#include <fmt/format.h>

#include "kyt-codec/base32.h"
#include "kyt-pairing/crypto_kit.h"

namespace kyt::pairing {

std::uint32_t hotp_code(std::span<const std::uint8_t, 20> seed, std::uint64_t counter, std::uint32_t digits) {
  Bytes message;
  put_u64(message, counter);
  const Digest20 mac = hmac_sha1(seed, message);
  // The low four bits give 0 to 15, so offset + 3 is at most 18 and stays inside the 20-byte MAC.
  const unsigned offset = mac[19] & 0x0F;
  const std::uint32_t p = (std::uint32_t(mac[offset] & 0x7F) << 24) | (std::uint32_t(mac[offset + 1]) << 16) |
                          (std::uint32_t(mac[offset + 2]) << 8) | std::uint32_t(mac[offset + 3]);
  if (digits == 0) return 0;
  std::uint32_t modulus = 1;
  for (std::uint32_t i = 0; i < digits; ++i) modulus *= 10;  // wraps like the 32-bit power it stands for
  // From 32 digits on the power wraps to 0, and p is returned whole instead of dividing by zero.
  return modulus == 0 ? p : p % modulus;
}

std::string code_for_step(std::span<const std::uint8_t, 20> seed, std::uint64_t step) {
  return fmt::format("{:06}", hotp_code(seed, step, kTotpDigits));
}

std::string totp_code(std::span<const std::uint8_t, 20> seed, std::uint64_t unix_secs) {
  return code_for_step(seed, unix_secs / kTotpPeriodSecs);
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that bytes from 0x80 up format as two hex digits and not as a negative number.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved)
      out.push_back(ch);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string otpauth_uri(std::span<const std::uint8_t, 20> seed, std::string_view issuer, std::string_view subnet) {
  const std::string label = percent_encode(issuer) + ":" + percent_encode(subnet);
  return fmt::format("otpauth://totp/{}?secret={}&issuer={}&algorithm=SHA1&digits={}&period={}", label,
                     proto::base32_encode(seed, true), percent_encode(issuer), kTotpDigits, kTotpPeriodSecs);
}

}  // namespace kyt::pairing
