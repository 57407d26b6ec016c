#pragma once
// The signed release documents and their bodies.
//
// The envelopes SignedRelease ("release.json", and a release staged from a
// peer) and SignedUpdateSet ("update-set.json") carry the signed body as a
// JSON text, kept byte for byte as received, and its signature in
// hexadecimal; neither is parsed or verified here. The body is read on its
// own, from that text: a ReleaseMetadata (release_metadata.h) or an
// UpdateSetMetadata with one UpdateArtifactMetadata per platform.
//
// All are read with json::from_str (the deserialize functions below): an
// object (unknown keys skipped, a known key twice refused) or an array of
// the fields in order, cut short only where the fields left off have a
// value when absent; more elements than fields fail with "trailing
// characters". Errors end in " at line L column C".
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-json/json_record.h"

namespace kyt::proto {

struct SignedUpdateSet {
  std::string metadata_json;
  std::string signature_hex;
  bool operator==(const SignedUpdateSet&) const = default;

  // The set held in `body` (one JSON value, white space around it allowed),
  // or the decode error: the reader's message and " at line L column C".
  static std::expected<SignedUpdateSet, json::Error> deserialize(std::string_view body);
};

inline auto json_schema(json::For<SignedUpdateSet>) {
  return json::record("SignedUpdateSet", json::req("metadata_json", &SignedUpdateSet::metadata_json),
                      json::req("signature_hex", &SignedUpdateSet::signature_hex));
}

struct SignedRelease {
  std::string metadata_json;  // the signed bytes: never re-serialised
  std::string signature_hex;
  bool operator==(const SignedRelease&) const = default;

  static std::expected<SignedRelease, json::Error> deserialize(std::string_view body);
};

inline auto json_schema(json::For<SignedRelease>) {
  return json::record("SignedRelease", json::req("metadata_json", &SignedRelease::metadata_json),
                      json::req("signature_hex", &SignedRelease::signature_hex));
}

// One platform's artifact of an update set.
struct UpdateArtifactMetadata {
  std::string artifact_sha256;
  std::uint32_t brain_ipc_version = 0;
  std::uint32_t broker_resource_abi = 0;
  std::optional<std::string> asset_name;
  bool operator==(const UpdateArtifactMetadata&) const = default;
};

inline auto json_schema(json::For<UpdateArtifactMetadata>) {
  using json::req;
  return json::record("UpdateArtifactMetadata", req("artifact_sha256", &UpdateArtifactMetadata::artifact_sha256),
                      req("brain_ipc_version", &UpdateArtifactMetadata::brain_ipc_version),
                      req("broker_resource_abi", &UpdateArtifactMetadata::broker_resource_abi),
                      json::def("asset_name", &UpdateArtifactMetadata::asset_name, json::skip_none));
}

// Whether `name` can stand as an asset name: a plain file name of the
// release's downloads, so not empty and without "/", "\\" or "..", which
// would make the download URL leave the release's folder.
bool is_plain_asset_name(std::string_view name);

// How an update set was built; informative only, every field optional.
struct UpdateSetProvenance {
  std::optional<std::string> git_commit;
  std::optional<bool> git_dirty;
  std::optional<std::string> build_host;
  std::optional<std::uint64_t> build_timestamp_ms;
  bool operator==(const UpdateSetProvenance&) const = default;
};

inline auto json_schema(json::For<UpdateSetProvenance>) {
  using json::def;
  using json::skip_none;
  return json::record("UpdateSetProvenance", def("git_commit", &UpdateSetProvenance::git_commit, skip_none),
                      def("git_dirty", &UpdateSetProvenance::git_dirty, skip_none),
                      def("build_host", &UpdateSetProvenance::build_host, skip_none),
                      def("build_timestamp_ms", &UpdateSetProvenance::build_timestamp_ms, skip_none));
}

// The signed body of an update set. A platform named twice in "artifacts"
// keeps its later entry.
struct UpdateSetMetadata {
  std::uint64_t version = 0;
  std::string channel;
  std::uint64_t expires_at_ms = 0;
  std::string key_id;
  std::map<std::string, UpdateArtifactMetadata> artifacts;  // by platform triple
  std::optional<UpdateSetProvenance> provenance;            // absent or null: none
  std::string product_version;                              // "" when absent; null refused
  bool operator==(const UpdateSetMetadata&) const = default;
};

inline auto json_schema(json::For<UpdateSetMetadata>) {
  using json::def;
  using json::req;
  return json::record("UpdateSetMetadata", req("version", &UpdateSetMetadata::version),
                      req("channel", &UpdateSetMetadata::channel),
                      req("expires_at_ms", &UpdateSetMetadata::expires_at_ms), req("key_id", &UpdateSetMetadata::key_id),
                      req("artifacts", &UpdateSetMetadata::artifacts),
                      def("provenance", &UpdateSetMetadata::provenance, json::skip_none),
                      def("product_version", &UpdateSetMetadata::product_version));
}

}  // namespace kyt::proto
