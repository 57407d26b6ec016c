#pragma once
// HTTPS downloads of releases: libcurl (its GnuTLS build), loaded when the
// first client is built so that no other command pays for it at start-up.
// Certificates are always checked, only https is spoken (redirects too, at
// most 10), proxies come from the usual environment variables, a connection
// must open within 30 s and a transfer slower than 1 KiB/s for 60 s is cut.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kyt-brain/scratch_file.h"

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

// One request at a time per client (the requests share one connection).
class HttpClient {
 public:
  // A client with the user agent "kyt/<version>"; the error when libcurl
  // cannot be loaded or set up.
  static std::expected<HttpClient, std::string> build(const ReleaseOrigin& origin);

  // GETs `url`: the body, or the transport error's text, "HTTP <code>
  // <reason>" for a status outside 200..299, or "response larger than <n>
  // bytes" when the body passes `limit`.
  std::expected<std::string, std::string> get(std::string_view url, std::size_t limit) const;

  // Takes one piece of a body; an error ends the transfer with that text.
  using PieceWriter = std::function<std::expected<void, std::string>(std::string_view piece)>;
  // `get`, handing the body to `write` piece by piece as it arrives instead
  // of keeping it.
  std::expected<void, std::string> get_to(std::string_view url, std::size_t limit, const PieceWriter& write) const;

 private:
  std::expected<void, std::string> perform(std::string_view url, std::size_t limit, std::string* body,
                                           const PieceWriter* write) const;
  std::string ca_file_;
  std::shared_ptr<void> handle_;  // the libcurl handle; one request at a time
};

// `client.get` with the JSON limit, the body checked to be UTF-8 text.
std::expected<std::string, std::string> http_get_text(const HttpClient& client, std::string_view url);
// A body written to a scratch file as it arrived, with its SHA-256 (64
// lower-case hexadecimal digits). The file is removed when this goes, unless
// it was moved away first.
struct DownloadedFile {
  brain::ScratchFile file;
  std::string sha256_hex;
};
// GETs `url` into a new private file at `scratch`, hashing it on the way, so
// that a large artifact is never held in memory; on any failure (transfer,
// limit, write) the file is removed.
std::expected<DownloadedFile, std::string> http_get_file(const HttpClient& client, std::string_view url,
                                                         const std::filesystem::path& scratch,
                                                         std::size_t limit = kMaxArtifactBody);
// `client.get` with `limit` (the artifact limit by default).
std::expected<std::string, std::string> http_get_bytes(const HttpClient& client, std::string_view url,
                                                       std::size_t limit = kMaxArtifactBody);

}  // namespace kyt::cli
