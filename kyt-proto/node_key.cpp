/*
 * Makes Ed25519 signing and verifying keys and converts public keys and node ids to and from text.
 * Seed derivation and both text parsers end in verifying_key_from_bytes, which uses the small
 * field arithmetic at the top to test whether 32 bytes name a curve point. Generation takes a seed
 * from the operating system, lets libsodium derive the public key, and zeroes the working copies
 * once the key object holds the seed. Plain hex keys and node ids have separate error types and
 * differ in the text they accept.
 */
#include "kyt-proto/node_key.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kyt-codec/base32.h"

namespace kyt::proto {
namespace {

// --- Arithmetic modulo p = 2^255 - 19, only what point decompression needs.
struct Fe {
  // Four limbs, least significant first. Field values are kept below p between operations; only
  // intermediate results may lie between p and 2^256.
  std::uint64_t v[4];
};

constexpr Fe kP{
    {0xFFFFFFFFFFFFFFEDull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull}};
// The curve constant d = -121665/121666.
constexpr Fe kD{
    {0x75eb4dca135978a3ull, 0x00700a4d4141d8abull, 0x8cc740797779e898ull, 0x52036cee2b6ffe73ull}};
constexpr Fe kOne{{1, 0, 0, 0}};

bool geq(const Fe& a, const Fe& b) {
  for (int i = 3; i >= 0; --i) {
    if (a.v[i] != b.v[i]) return a.v[i] > b.v[i];
  }
  // Equal counts as greater or equal, so reduce_once turns p itself into 0.
  return true;
}

// a - b modulo 2^256; returns the borrow.
bool sub_raw(Fe& r, const Fe& a, const Fe& b) {
  unsigned borrow = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned __int128 d = static_cast<unsigned __int128>(a.v[i]) - b.v[i] - borrow;
    r.v[i] = static_cast<std::uint64_t>(d);
    // A negative difference wraps and fills the upper half with ones, so bit 64 is the borrow: 0 -
    // 1 leaves a limb of all ones and borrows 1. Each limb of `a` is read before `r` is written,
    // so `r` may be `a`, as in reduce_once.
    borrow = static_cast<unsigned>((d >> 64) & 1);
  }
  return borrow != 0;
}

void reduce_once(Fe& a) {
  // Subtracts p at most once, so the result is fully reduced only for inputs below 2p.
  if (geq(a, kP)) sub_raw(a, a, kP);
}

// (a - b) mod p for a, b < p.
Fe fe_sub(const Fe& a, const Fe& b) {
  Fe r;
  // On a borrow `r` holds a - b + 2^256. Adding p and dropping the last carry leaves a - b + p;
  // for 0 - 1 that is p - 1.
  if (sub_raw(r, a, b)) {
    unsigned __int128 carry = 0;
    for (int i = 0; i < 4; ++i) {
      carry += static_cast<unsigned __int128>(r.v[i]) + kP.v[i];
      r.v[i] = static_cast<std::uint64_t>(carry);
      carry >>= 64;
    }
  }
  return r;
}

// (a + b) mod p for a, b < p.
Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  unsigned __int128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    carry += static_cast<unsigned __int128>(a.v[i]) + b.v[i];
    r.v[i] = static_cast<std::uint64_t>(carry);
    carry >>= 64;
  }
  // Both inputs are below 2^255, so the sum has no carry out of the top limb, and being below 2p
  // it needs only one subtraction.
  reduce_once(r);
  return r;
}

// (a * b) mod p, using 2^256 = 38 (mod p).
Fe fe_mul(const Fe& a, const Fe& b) {
  std::uint64_t t[8] = {};
  for (int i = 0; i < 4; ++i) {
    unsigned __int128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      // Cannot overflow: the largest product plus the two largest 64-bit addends is exactly 2^128
      // - 1.
      carry += static_cast<unsigned __int128>(a.v[i]) * b.v[j] + t[i + j];
      t[i + j] = static_cast<std::uint64_t>(carry);
      carry >>= 64;
    }
    t[i + 4] = static_cast<std::uint64_t>(carry);
  }
  Fe r;
  unsigned __int128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    // Folds the upper four limbs onto the lower four, since each unit of 2^256 is worth 38. The
    // carry left over is at most 38.
    carry += static_cast<unsigned __int128>(t[i + 4]) * 38 + t[i];
    r.v[i] = static_cast<std::uint64_t>(carry);
    carry >>= 64;
  }
  // Folds the leftover carry in the same way. If that addition wraps, what remains is tiny, so the
  // next round ends the loop.
  while (carry != 0) {
    unsigned __int128 c = carry * 38;
    carry = 0;
    for (int i = 0; i < 4; ++i) {
      c += r.v[i];
      r.v[i] = static_cast<std::uint64_t>(c);
      c >>= 64;
    }
    carry = c;
  }
  // The value may be anything below 2^256 = 2p + 38, so one subtraction may not be enough: 2p + 5
  // becomes p + 5, then 5.
  reduce_once(r);
  reduce_once(r);
  return r;
}

Fe fe_pow(const Fe& a, const Fe& exponent) {
  Fe r = kOne;
  // Square and multiply from the top bit; leading zero bits only square 1. For exponent 5 (binary
  // 101) `r` goes a, a^2, then a^4 * a.
  for (int bit = 255; bit >= 0; --bit) {
    r = fe_mul(r, r);
    if ((exponent.v[bit / 64] >> (bit % 64)) & 1) r = fe_mul(r, a);
  }
  return r;
}

// True when the encoding names a point: x^2 = (y^2 - 1) / (d y^2 + 1) has a
// solution for the y of the low 255 bits (taken modulo p).
bool decompresses(std::span<const std::uint8_t, 32> bytes) {
  Fe y{};
  // The encoding is little-endian: byte 0 is the lowest byte of v[0], byte 31 the highest of v[3].
  for (int i = 0; i < 32; ++i) y.v[i / 8] |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i % 8));
  // The top bit is the sign of x, which has no bearing on whether an x exists.
  y.v[3] &= 0x7FFFFFFFFFFFFFFFull;
  // What is left is below 2^255 = p + 19, so one subtraction is enough. An encoding of p + 1 is
  // read as y = 1 and not refused.
  reduce_once(y);
  Fe y2 = fe_mul(y, y);
  Fe u = fe_sub(y2, kOne);
  Fe v = fe_add(fe_mul(kD, y2), kOne);
  // u/v is a square (or zero) exactly when u*v is; Euler's criterion.
  Fe half{{0xFFFFFFFFFFFFFFF6ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull,
           0x3FFFFFFFFFFFFFFFull}};  // (p - 1) / 2
  // u*v is u/v times v^2, so it gives the same answer without a division. The power is 1 for a
  // nonzero square, 0 for zero and p - 1 otherwise.
  Fe chi = fe_pow(fe_mul(u, v), half);
  return chi.v[0] <= 1 && chi.v[1] == 0 && chi.v[2] == 0 && chi.v[3] == 0;
}

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) {
      std::fputs("Error: libsodium could not be initialised\n", stderr);
      std::abort();
    }
  });
}

[[noreturn]] void random_failed(int code) {
  std::string msg = fmt::format("Error: OS Error: {}\n", code);
  std::fputs(msg.c_str(), stderr);
  std::abort();
}

// Fills `out` from getrandom(2), falling back to /dev/urandom when the call
// fails; aborts when neither works.
void os_random(std::span<std::uint8_t> out) {
  // Shared by both loops: the fallback fills only the bytes getrandom did not deliver.
  std::size_t done = 0;
  int first_error = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A return of zero sets no errno, so EIO stands in. This code is also the one reported if
      // the fallback fails.
      first_error = n < 0 ? errno : EIO;
      break;
    }
  }
  if (done == out.size()) return;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) random_failed(first_error);
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (!(n < 0 && errno == EINTR)) {
      ::close(fd);
      random_failed(first_error);
    }
  }
  ::close(fd);
}

// Takes both cases; a caller that wants lower case only has to test for it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Relies on the default value of the type being the BadHex kind.
KeyTextError KeyTextError::bad_hex() { return {}; }

// `got` counts decoded bytes, not characters of text.
KeyTextError KeyTextError::bad_length(std::uint64_t got) { return {Kind::BadLength, 32, got}; }

KeyTextError KeyTextError::bad_public_key() { return {Kind::BadPublicKey, 0, 0}; }

std::string KeyTextError::message() const {
  switch (kind) {
    case Kind::BadHex:
      return "invalid hex";
    case Kind::BadLength:
      return fmt::format("bad length: expected {} bytes, got {}", expected, got);
    case Kind::BadPublicKey:
      break;
  }
  return "invalid ed25519 public key";
}

std::string KeyTextError::debug() const {
  switch (kind) {
    case Kind::BadHex:
      return "BadHex";
    case Kind::BadLength:
      // Doubled braces print as single ones: "BadLength { expected: 32, got: 3 }".
      return fmt::format("BadLength {{ expected: {}, got: {} }}", expected, got);
    case Kind::BadPublicKey:
      break;
  }
  return "BadPublicKey";
}

SigningKey::SigningKey(const KeyBytes& secret, const VerifyingKey& public_key)
    : secret_(secret), public_(public_key) {}

SigningKey::SigningKey(const SigningKey& other) = default;

SigningKey::SigningKey(SigningKey&& other) noexcept
    : secret_(other.secret_), public_(other.public_) {
  // Moving an array copies it, so the source would keep the secret if it were not cleared here.
  // Its public key stays.
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

SigningKey& SigningKey::operator=(const SigningKey& other) = default;

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // Without this test a self-move would zero the key's own secret.
  if (this != &other) {
    secret_ = other.secret_;
    public_ = other.public_;
    sodium_memzero(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

// sodium_memzero is used because a compiler may drop an ordinary memset on memory that is about to
// die.
SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

SigningKey generate_signing_key() {
  KeyBytes secret;
  os_random(secret);
  SigningKey key = signing_key_from_secret(secret);
  sodium_memzero(secret.data(), secret.size());
  return key;
}

SigningKey signing_key_from_secret(std::span<const std::uint8_t, 32> secret) {
  ensure_sodium();
  KeyBytes seed;
  std::copy(secret.begin(), secret.end(), seed.begin());
  // libsodium expands the seed with SHA-512 inside `expanded` and then
  // overwrites it with seed || public key; wipe it either way.
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded;
  KeyBytes pk;
  crypto_sign_seed_keypair(pk.data(), expanded.data(), seed.data());
  sodium_memzero(expanded.data(), expanded.size());
  // Read without a test because a public key derived from a seed is always a curve point.
  VerifyingKey vk = *verifying_key_from_bytes(pk);
  SigningKey key(seed, vk);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

std::expected<VerifyingKey, KeyTextError> verifying_key_from_bytes(
    std::span<const std::uint8_t, 32> bytes) {
  if (!decompresses(bytes)) return std::unexpected(KeyTextError::bad_public_key());
  VerifyingKey key;
  // The bytes are kept as given, even when their y is not below p.
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  return key;
}

std::expected<VerifyingKey, KeyTextError> verifying_key_from_hex(std::string_view text) {
  // An odd count is BadHex whatever the length, so "abc" never reaches the length check.
  if (text.size() % 2 != 0) return std::unexpected(KeyTextError::bad_hex());
  // Decode the whole text before looking at its length, so a bad digit
  // anywhere is BadHex and not BadLength.
  std::size_t count = text.size() / 2;
  KeyBytes bytes{};
  for (std::size_t i = 0; i < count; ++i) {
    int hi = hex_digit(text[2 * i]);
    int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(KeyTextError::bad_hex());
    // Digits past the 32nd byte are checked but not stored: 66 good digits give BadLength with got
    // 33.
    if (i < bytes.size()) bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (count != bytes.size()) return std::unexpected(KeyTextError::bad_length(count));
  return verifying_key_from_bytes(bytes);
}

std::string key_to_hex(std::span<const std::uint8_t, 32> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

// Looks at the form only. A text accepted here can still fail in node_id_from_text as
// BadPublicKey.
bool is_node_id_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string_view message(NodeIdTextError error) {
  switch (error) {
    case NodeIdTextError::BadHex:
      return "failed to decode hex string";
    case NodeIdTextError::BadLength:
      return "invalid length";
    case NodeIdTextError::BadBase32:
      return "failed to decode base32 string";
    case NodeIdTextError::BadPublicKey:
      break;
  }
  return "data is not a valid public key";
}

std::expected<VerifyingKey, NodeIdTextError> node_id_from_text(std::string_view text) {
  KeyBytes bytes{};
  // The length alone picks the form: 64 characters are hex, 52 are base32 (256 bits at 5 per
  // character, rounded up). A text of 64 characters is never tried as base32.
  if (text.size() == 64) {
    for (std::size_t i = 0; i < 32; ++i) {
      char h = text[2 * i];
      char l = text[2 * i + 1];
      // hex_digit would take capitals, but node ids in hex are lower case only, unlike the text
      // verifying_key_from_hex reads.
      bool upper = (h >= 'A' && h <= 'F') || (l >= 'A' && l <= 'F');
      int hi = hex_digit(h);
      int lo = hex_digit(l);
      if (upper || hi < 0 || lo < 0) return std::unexpected(NodeIdTextError::BadHex);
      bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
  } else if (text.size() == 52) {
    auto decoded = base32_decode(text);
    // A wrong decoded size is reported as BadBase32, not BadLength; the test also keeps the copy
    // below within `bytes`.
    if (!decoded || decoded->size() != bytes.size()) {
      return std::unexpected(NodeIdTextError::BadBase32);
    }
    std::copy(decoded->begin(), decoded->end(), bytes.begin());
  } else {
    return std::unexpected(NodeIdTextError::BadLength);
  }
  auto key = verifying_key_from_bytes(bytes);
  if (!key) return std::unexpected(NodeIdTextError::BadPublicKey);
  return *key;
}

}  // namespace kyt::proto
