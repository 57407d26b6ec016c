/*
 * Downloads release data over HTTPS through a libcurl opened at run time, and holds response
 * bodies to a byte limit. A ReleaseOrigin taken from the environment builds an HttpClient, whose
 * get and get_to both end in perform. There libcurl hands the body piece by piece to on_data,
 * which counts it in a Sink and either appends it to a string or passes it to the caller's writer.
 * http_get_file uses that writer to fill a scratch file and hash it in the same pass. Errors
 * travel back as text in std::expected.
 */
#include "kyt-cli/release_http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-codec/hex.h"
#include "kyt-proto/sha256.h"
#include "kyt-proto/program_version.h"

namespace kyt::cli {

namespace {

// The libcurl entry points used here, resolved from the shared library.
struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  // Variadic, so the compiler does not convert the value to what the option expects: numbers must
  // be passed as long or curl_off_t, hence the L suffixes and the cast in perform.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  const char* (*easy_strerror)(CURLcode);
};

// The first call loads the library and later calls share the same table. A failure is kept as
// well: call_once does not run again, so later calls return the same error.
std::expected<const Curl*, std::string> load_curl() {
  static std::once_flag once;
  static Curl curl;
  static std::string error;
  std::call_once(once, [] {
    // RTLD_NOW brings unresolved symbols to light here instead of in the middle of a transfer. The
    // library is not closed again, so the pointers stay valid.
    void* lib = ::dlopen("libcurl-gnutls.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      error = fmt::format("cannot load libcurl: {}", why ? why : "unknown error");
      return;
    }
    // A missing name does not stop the lookups; when several are missing, the error names the
    // last.
    auto sym = [&](const char* name) -> void* {
      void* p = ::dlsym(lib, name);
      if (p == nullptr) error = fmt::format("libcurl lacks {}", name);
      return p;
    };
    curl.global_init = reinterpret_cast<decltype(curl.global_init)>(sym("curl_global_init"));
    curl.easy_init = reinterpret_cast<decltype(curl.easy_init)>(sym("curl_easy_init"));
    curl.easy_setopt = reinterpret_cast<decltype(curl.easy_setopt)>(sym("curl_easy_setopt"));
    curl.easy_perform = reinterpret_cast<decltype(curl.easy_perform)>(sym("curl_easy_perform"));
    curl.easy_getinfo = reinterpret_cast<decltype(curl.easy_getinfo)>(sym("curl_easy_getinfo"));
    curl.easy_cleanup = reinterpret_cast<decltype(curl.easy_cleanup)>(sym("curl_easy_cleanup"));
    curl.easy_reset = reinterpret_cast<decltype(curl.easy_reset)>(sym("curl_easy_reset"));
    curl.easy_strerror = reinterpret_cast<decltype(curl.easy_strerror)>(sym("curl_easy_strerror"));
    // Reached with an empty error only when every lookup worked, so no null pointer is called.
    if (error.empty() && curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) error = "libcurl did not initialise";
  });
  if (!error.empty()) return std::unexpected(error);
  return &curl;
}

// State of one transfer, shared by perform and on_data. libcurl reports a stopped callback just as
// a write error, so the real reason is left here for perform to read.
struct Sink {
  const Curl* curl = nullptr;
  CURL* handle = nullptr;
  std::size_t limit = 0;
  std::size_t received = 0;
  bool too_large = false;
  bool sized = false;
  std::string* body = nullptr;  // the whole body is kept here, or
  const HttpClient::PieceWriter* write = nullptr;  // each piece goes here
  std::string write_error;  // why `write` ended the transfer
};

// The write callback libcurl calls for each piece of the body. Returning a count other than `n`
// ends the transfer.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // A body of exactly `limit` bytes passes: with a limit of 10 and 8 received, 2 more are taken,
  // while 3 end the transfer before any of them is stored.
  if (sink->received + n > sink->limit) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->received += n;
  if (sink->write != nullptr) {
    if (auto ok = (*sink->write)(std::string_view(data, n)); !ok) {
      sink->write_error = ok.error();
      return 0;
    }
    return n;
  }
  if (!sink->sized) {
    // One allocation of the announced size: growing a large body step by
    // step costs more in copies and page faults than the transfer itself.
    sink->sized = true;
    // Stays at -1 when the server announces no length. A length above the limit is not reserved
    // either, so a header alone cannot cause a large allocation; the string then grows as pieces
    // arrive.
    curl_off_t announced = -1;
    if (sink->curl->easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<std::uint64_t>(announced) <= sink->limit)
      sink->body->reserve(static_cast<std::size_t>(announced));
  }
  sink->body->append(data, n);
  return n;
}

// `base` without a trailing '/', or an error when it is not https.
std::expected<std::string, std::string> https_base(const char* variable, std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  if (!value.starts_with("https://") || value.size() == 8)
    return std::unexpected(fmt::format("{} must be an https:// address, not {}", variable, value));
  return value;
}

// A variable that is empty or not valid UTF-8 counts as unset, so the caller's default applies.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !proto::utf8_valid(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::expected<ReleaseOrigin, std::string> release_origin_from_env() {
  ReleaseOrigin origin;
  auto web = https_base("KYT_RELEASE_ORIGIN", env_text("KYT_RELEASE_ORIGIN").value_or(std::string(proto::kReleaseOrigin)));
  if (!web) return std::unexpected(web.error());
  origin.web = *web;
  const std::string default_api = "https://api." + std::string(proto::kReleaseOrigin.substr(8));
  auto api = https_base("KYT_RELEASE_API", env_text("KYT_RELEASE_API").value_or(default_api));
  if (!api) return std::unexpected(api.error());
  origin.api = *api;
  origin.ca_file = env_text("KYT_RELEASE_CA_FILE").value_or("");
  return origin;
}

// Looked up here because HTTP/2 responses carry no reason phrase. A status not listed gives an
// empty text, and perform then reports the bare number, such as "HTTP 418".
std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::expected<HttpClient, std::string> HttpClient::build(const ReleaseOrigin& origin) {
  auto curl = load_curl();
  if (!curl) return std::unexpected(curl.error());
  HttpClient client;
  client.ca_file_ = origin.ca_file;
  // One handle for all of the client's requests: its open connection and
  // TLS session serve the next request to the same origin.
  const Curl* c = *curl;
  CURL* h = c->easy_init();
  if (h == nullptr) return std::unexpected(std::string("libcurl could not make a request"));
  // The deleter keeps a pointer to the function table, which is static in load_curl and so
  // outlives the handle.
  client.handle_ = std::shared_ptr<void>(h, [c](void* p) { c->easy_cleanup(static_cast<CURL*>(p)); });
  return client;
}

// Runs one request to its end. Exactly one of `body` and `write` is set: get passes the string,
// get_to the writer. The handle serves one transfer at a time, so requests of one client must not
// overlap.
std::expected<void, std::string> HttpClient::perform(std::string_view url, std::size_t limit, std::string* body,
                                                      const PieceWriter* write) const {
  auto loaded = load_curl();
  if (!loaded) return std::unexpected(loaded.error());
  const Curl& c = **loaded;
  CURL* h = static_cast<CURL*>(handle_.get());
  c.easy_reset(h);  // the options of the last request go; its connection stays
  const std::string url_text(url);
  const std::string agent = fmt::format("kyt/{}", proto::kProgramVersion);
  char error_text[CURL_ERROR_SIZE] = {};
  Sink sink;
  sink.curl = &c;
  sink.handle = h;
  sink.limit = limit;
  sink.body = body;
  sink.write = write;
  c.easy_setopt(h, CURLOPT_URL, url_text.c_str());
  c.easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, so they need the same restriction as the first address; a redirect to
  // plain http fails.
  c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) {
    // The extra authority beside the system's own.
    c.easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
    // CAINFO takes the place of libcurl's default bundle, so the system's certificates are named
    // again through their directory.
    c.easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // The whole transfer has no time limit. A large download may take as long as it needs, but one
  // that stays below 1024 bytes a second for 60 seconds is ended.
  c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  // Keeps libcurl from using signals for its timeouts, which would touch the whole process.
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A status of 400 or above becomes an error code, and its error page does not reach on_data.
  c.easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // Refuses a body whose announced length is over the limit before it is read; the count in
  // on_data covers bodies without an announced length.
  c.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  // Larger pieces for a body streamed to a file: fewer writes and hash calls.
  if (write != nullptr) c.easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = c.easy_perform(h);
  long status = 0;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);  // the buffer and sink end with this call
  c.easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  // Checked before `rc`, because a stop by the writer or by the limit would otherwise show up as
  // libcurl's general write error.
  if (!sink.write_error.empty()) return std::unexpected(sink.write_error);
  if (rc == CURLE_FILESIZE_EXCEEDED || sink.too_large)
    return std::unexpected(fmt::format("response larger than {} bytes", limit));
  // FAILONERROR leaves statuses below 400 alone, so a 304, for example, arrives with CURLE_OK and
  // is turned into an error here.
  if (rc == CURLE_HTTP_RETURNED_ERROR || (rc == CURLE_OK && (status < 200 || status > 299))) {
    const std::string_view reason = http_reason_phrase(status);
    return std::unexpected(reason.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {} {}", status, reason));
  }
  // libcurl does not fill the buffer for every failure; the general text for the code stands in
  // when it is empty.
  if (rc != CURLE_OK) return std::unexpected(std::string(error_text[0] != '\0' ? error_text : c.easy_strerror(rc)));
  return {};
}

// On failure the part of the body already received is dropped with the local string.
std::expected<std::string, std::string> HttpClient::get(std::string_view url, std::size_t limit) const {
  std::string body;
  if (auto done = perform(url, limit, &body, nullptr); !done) return std::unexpected(done.error());
  return body;
}

std::expected<void, std::string> HttpClient::get_to(std::string_view url, std::size_t limit,
                                                    const PieceWriter& write) const {
  return perform(url, limit, nullptr, &write);
}

// For JSON answers: the size is capped at kMaxJsonBody and the text is checked here, so callers
// can rely on valid UTF-8.
std::expected<std::string, std::string> http_get_text(const HttpClient& client, std::string_view url) {
  auto body = client.get(url, kMaxJsonBody);
  if (!body) return body;
  if (!proto::utf8_valid(*body)) return std::unexpected(std::string("response body is not valid UTF-8"));
  return body;
}

std::expected<std::string, std::string> http_get_bytes(const HttpClient& client, std::string_view url,
                                                       std::size_t limit) {
  return client.get(url, limit);
}

}  // namespace kyt::cli

namespace kyt::cli {

// Streams the body to disk, so memory use does not grow with the size of the download. The digest
// is returned as hex; comparing it with an expected value is left to the caller.
std::expected<DownloadedFile, std::string> http_get_file(const HttpClient& client, std::string_view url,
                                                         const std::filesystem::path& scratch, std::size_t limit) {
  auto file = brain::ScratchFile::create(scratch, limit);
  if (!file) return std::unexpected(file.error());
  proto::Sha256 hash;
  std::uint64_t offset = 0;
  // Pieces come in order, so `offset` is always the number of bytes written so far. A failed write
  // returns before the hash is updated, and its error text becomes the result of get_to.
  const HttpClient::PieceWriter write = [&](std::string_view piece) -> std::expected<void, std::string> {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    if (auto ok = file->write_at(offset, bytes); !ok) return ok;
    offset += piece.size();
    hash.update(bytes);
    return {};
  };
  if (auto done = client.get_to(url, limit, write); !done) return std::unexpected(done.error());  // the file goes
  const proto::Sha256Digest digest = hash.finish();
  // The file is moved out only after the transfer has ended, since the writer holds a reference to
  // it until then.
  return DownloadedFile{std::move(*file), proto::hex_encode(digest)};
}

}  // namespace kyt::cli
