#pragma once
// For black-box tests of the self-update and adapter releases: a release
// origin on 127.0.0.1 served over HTTPS with a certificate made for the test
// (only the test's environment trusts it), and a release signer whose key
// the test provisions in release-keys.json.
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kyt-codec/hex.h"
#include "kyt-proto/sha256.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::cli::test {

namespace fs = std::filesystem;

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const fs::path& path) {
  // Read through the stream buffer in one go: the tests read whole kyt
  // executables, and a character at a time that takes seconds each.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  return std::move(bytes).str();
}

// Takes a test's daemon down when the test ends, however it ends: `stop`
// runs `kyt daemon stop --force` in the data home, then a daemon that is
// still named in its daemon.pid is killed.
struct StopDaemonAtExit {
  std::function<void()> stop;
  fs::path kyt_home;
  ~StopDaemonAtExit() {
    stop();
    const std::string pid = read_bytes(kyt_home / "daemon.pid");
    if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
  }
};

// Writes a self-signed certificate for 127.0.0.1 and its key as PEM files.
inline void make_test_certificate(const fs::path& cert_file, const fs::path& key_file) {
  gnutls_global_init();
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  const unsigned char serial[] = {0x01, 0x42};
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  const time_t now = ::time(nullptr);
  gnutls_x509_crt_set_activation_time(crt, now - 3600);
  gnutls_x509_crt_set_expiration_time(crt, now + 86400);
  gnutls_x509_crt_set_dn(crt, "CN=127.0.0.1", nullptr);
  const unsigned char ip[] = {127, 0, 0, 1};
  gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip, sizeof ip, GNUTLS_FSAN_APPEND);
  gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_APPEND);
  gnutls_x509_crt_set_basic_constraints(crt, 1, -1);
  gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN);
  gnutls_x509_crt_set_key(crt, key);
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t pem{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &pem);
  write_bytes(cert_file, std::string_view(reinterpret_cast<const char*>(pem.data), pem.size));
  gnutls_free(pem.data);
  gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &pem);
  write_bytes(key_file, std::string_view(reinterpret_cast<const char*>(pem.data), pem.size));
  gnutls_free(pem.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
}

// The HTTPS origin: files under root() are served at origin() + their path.
class TestReleaseOrigin {
 public:
  TestReleaseOrigin() {
    fs::create_directories(root());
    make_test_certificate(ca_file(), dir_.path() / "key.pem");
    const fs::path port_file = dir_.path() / "port";
    std::vector<std::string> argv{"/usr/bin/env",
                                  "python3",
                                  (kyt::testing::kyt_source_dir() / "kyt-blackbox" / "https_origin.py").string(),
                                  root().string(),
                                  ca_file().string(),
                                  (dir_.path() / "key.pem").string(),
                                  port_file.string(),
                                  log_file().string()};
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    // The origin holds none of the test program's descriptors: a test run
    // waits for its output pipe to close, and an origin left behind by a
    // program that aborted would hold it open.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_file().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (::posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Python's start and its TLS set-up take seconds on a busy machine: wait
    // for the port (written at once by rename) or for the origin to end.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && !fs::exists(port_file) && std::chrono::steady_clock::now() < limit) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = read_bytes(port_file);
  }
  ~TestReleaseOrigin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TestReleaseOrigin(const TestReleaseOrigin&) = delete;
  TestReleaseOrigin& operator=(const TestReleaseOrigin&) = delete;

  bool up() const { return !port_.empty(); }
  fs::path root() const { return dir_.path() / "root"; }
  fs::path ca_file() const { return dir_.path() / "cert.pem"; }
  fs::path log_file() const { return dir_.path() / "requests.log"; }
  // What the origin wrote on its standard error.
  fs::path stderr_file() const { return dir_.path() / "origin.stderr"; }
  std::string port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + port_; }
  // The request paths served so far, one per line.
  std::string requests() const { return read_bytes(log_file()); }
  // Points kyt at this origin (downloads and REST lookups) and trusts its
  // certificate.
  kyt::testing::EnvOverrides env() const {
    return {{"KYT_RELEASE_ORIGIN", origin()}, {"KYT_RELEASE_API", origin()},
            {"KYT_RELEASE_CA_FILE", ca_file().string()}};
  }
  void put(const std::string& path, std::string_view bytes) const { write_bytes(root() / path, bytes); }

 private:
  kyt::testing::TempDir dir_;
  pid_t pid_ = -1;
  std::string port_;
};

// An Ed25519 key pair that signs releases in a test.
class TestSigner {
 public:
  TestSigner() { crypto_sign_keypair(pk_.data(), sk_.data()); }
  std::string public_hex() const { return proto::hex_encode(pk_); }
  // The detached signature of `message` as 128 hex digits.
  std::string sign_hex(std::string_view message) const {
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk_.data());
    return proto::hex_encode(sig);
  }
  // release-keys.json trusting this key as `key_id`.
  std::string keys_file(std::string_view key_id, std::string_view channel = "stable") const {
    return "{\"keys\":{\"" + std::string(key_id) + "\":\"" + public_hex() + "\"},\"channel\":\"" +
           std::string(channel) + "\"}";
  }

 private:
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk_{};
};

}  // namespace kyt::cli::test
