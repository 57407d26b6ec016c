#pragma once
// The rotating 6-digit code of a subnet (HOTP per RFC 4226 over 30-second
// steps, i.e. TOTP per RFC 6238 with SHA-1) and the otpauth:// URI under
// which the same seed is enrolled in an authenticator application. Pure.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kyt::pairing {

inline constexpr std::uint32_t kTotpDigits = 6;
inline constexpr std::uint64_t kTotpPeriodSecs = 30;

// The HOTP value of `counter` under the 20-byte `seed`, modulo 10^digits
// (computed in 32-bit arithmetic; digits 0 gives 0).
std::uint32_t hotp_code(std::span<const std::uint8_t, 20> seed, std::uint64_t counter, std::uint32_t digits);

// The six-digit, zero-padded code of the step unix_secs / 30.
std::string totp_code(std::span<const std::uint8_t, 20> seed, std::uint64_t unix_secs);

// The six-digit, zero-padded code of `step`.
std::string code_for_step(std::span<const std::uint8_t, 20> seed, std::uint64_t step);

// "otpauth://totp/<issuer>:<subnet>?secret=<base32>&issuer=<issuer>&algorithm=SHA1&digits=6&period=30",
// issuer and subnet percent-encoded.
std::string otpauth_uri(std::span<const std::uint8_t, 20> seed, std::string_view issuer, std::string_view subnet);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace kyt::pairing
