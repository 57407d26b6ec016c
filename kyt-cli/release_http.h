#pragma once
// HTTPS downloads of releases: libcurl (its GnuTLS build), loaded when the
// first client is built so that no other command pays for it at start-up.
// Certificates are always checked, only https is spoken (redirects too, at
// most 10), proxies come from the usual environment variables, a connection
// must open within 30 s and a transfer slower than 1 KiB/s for 60 s is cut.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kyt::cli {

// Body limits: an update set or release JSON, a detached signature, an
// artifact or archive.
inline constexpr std::size_t kMaxJsonBody = 1u << 20;
inline constexpr std::size_t kMaxSignatureBody = 4u << 10;
inline constexpr std::size_t kMaxArtifactBody = 512u << 20;

// Where releases come from: the web origin (downloads), the REST base
// (release lookups) and an extra CA file trusted beside the system's.
struct ReleaseOrigin {
  std::string web;
  std::string api;
  std::string ca_file;  // empty: the system's trust only
};

// KYT_RELEASE_ORIGIN, KYT_RELEASE_API (each an https base, a trailing '/'
// dropped), KYT_RELEASE_CA_FILE; by default the origin of the release page
// and its "api." host. An error names a variable that is not https.
std::expected<ReleaseOrigin, std::string> release_origin_from_env();

// The standard reason phrase of an HTTP status ("Not Found"), "" when none.
std::string_view http_reason_phrase(long status);

class HttpClient {
 public:
  // A client with the user agent "kyt/<version>"; the error when libcurl
  // cannot be loaded or set up.
  static std::expected<HttpClient, std::string> build(const ReleaseOrigin& origin);

  // GETs `url`: the body, or the transport error's text, "HTTP <code>
  // <reason>" for a status outside 200..299, or "response larger than <n>
  // bytes" when the body passes `limit`.
  std::expected<std::string, std::string> get(std::string_view url, std::size_t limit) const;

 private:
  std::string ca_file_;
};

// `client.get` with the JSON limit, the body checked to be UTF-8 text.
std::expected<std::string, std::string> http_get_text(const HttpClient& client, std::string_view url);
// `client.get` with `limit` (the artifact limit by default).
std::expected<std::string, std::string> http_get_bytes(const HttpClient& client, std::string_view url,
                                                       std::size_t limit = kMaxArtifactBody);

}  // namespace kyt::cli
