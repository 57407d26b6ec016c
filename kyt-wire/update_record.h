#pragma once
// The records of a release pull between nodes and of an update status
// query, tagged by "kind"; every variant carries the puller's "upd_id".
//
// The puller writes "query" (its running version and channel); the server
// answers "offer" (the signed release body as a JSON text, kept byte for
// byte, and its signature), "up_to_date" or "err". After an offer the puller
// writes "fetch_artifact" naming its platform (or "fetch"), and the server
// sends "chunk" records of at most 65536 bytes and "done", or "err". A
// "status_query" is answered by one "status", whose absent fields are left
// out, never written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kyt-json/json_union.h"

namespace kyt::wire {

struct UpdQuery {
  std::string upd_id;
  std::uint64_t current_version = 0;
  std::string channel;
  bool operator==(const UpdQuery&) const = default;
};
struct UpdOffer {
  std::string upd_id;
  std::string metadata_json;  // the signed bytes: never re-serialised
  std::string signature_hex;
  bool operator==(const UpdOffer&) const = default;
};
struct UpdUpToDate {
  std::string upd_id;
  bool operator==(const UpdUpToDate&) const = default;
};
struct UpdFetch {
  std::string upd_id;
  bool operator==(const UpdFetch&) const = default;
};
struct UpdFetchArtifact {
  std::string upd_id;
  std::string platform;  // a target triple, e.g. proto::kPlatformTriple
  bool operator==(const UpdFetchArtifact&) const = default;
};
struct UpdStatusQuery {
  std::string upd_id;
  bool operator==(const UpdStatusQuery&) const = default;
};
struct UpdStatus {
  std::string upd_id;
  std::optional<std::string> channel;
  std::optional<std::uint64_t> staged_version;
  std::optional<std::uint64_t> applied_version;
  std::optional<std::string> last_outcome;
  bool operator==(const UpdStatus&) const = default;
};
struct UpdChunk {
  std::string upd_id;
  std::uint64_t offset = 0;
  std::string data_b64;
  bool operator==(const UpdChunk&) const = default;
};
struct UpdDone {
  std::string upd_id;
  std::uint64_t total = 0;
  bool operator==(const UpdDone&) const = default;
};
struct UpdErr {
  std::string upd_id;
  std::string message;
  bool operator==(const UpdErr&) const = default;
};

inline auto json_schema(json::For<UpdQuery>) {
  return json::record("UpdRecord::Query", json::req("upd_id", &UpdQuery::upd_id),
                      json::req("current_version", &UpdQuery::current_version),
                      json::req("channel", &UpdQuery::channel));
}
inline auto json_schema(json::For<UpdOffer>) {
  return json::record("UpdRecord::Offer", json::req("upd_id", &UpdOffer::upd_id),
                      json::req("metadata_json", &UpdOffer::metadata_json),
                      json::req("signature_hex", &UpdOffer::signature_hex));
}
inline auto json_schema(json::For<UpdUpToDate>) {
  return json::record("UpdRecord::UpToDate", json::req("upd_id", &UpdUpToDate::upd_id));
}
inline auto json_schema(json::For<UpdFetch>) {
  return json::record("UpdRecord::Fetch", json::req("upd_id", &UpdFetch::upd_id));
}
inline auto json_schema(json::For<UpdFetchArtifact>) {
  return json::record("UpdRecord::FetchArtifact", json::req("upd_id", &UpdFetchArtifact::upd_id),
                      json::req("platform", &UpdFetchArtifact::platform));
}
inline auto json_schema(json::For<UpdStatusQuery>) {
  return json::record("UpdRecord::StatusQuery", json::req("upd_id", &UpdStatusQuery::upd_id));
}
// The optional fields may also be cut off the end of the array form.
inline auto json_schema(json::For<UpdStatus>) {
  using json::def;
  using json::skip_none;
  return json::record("UpdRecord::Status", json::req("upd_id", &UpdStatus::upd_id),
                      def("channel", &UpdStatus::channel, skip_none),
                      def("staged_version", &UpdStatus::staged_version, skip_none),
                      def("applied_version", &UpdStatus::applied_version, skip_none),
                      def("last_outcome", &UpdStatus::last_outcome, skip_none));
}
inline auto json_schema(json::For<UpdChunk>) {
  return json::record("UpdRecord::Chunk", json::req("upd_id", &UpdChunk::upd_id), json::req("offset", &UpdChunk::offset),
                      json::req("data_b64", &UpdChunk::data_b64));
}
inline auto json_schema(json::For<UpdDone>) {
  return json::record("UpdRecord::Done", json::req("upd_id", &UpdDone::upd_id), json::req("total", &UpdDone::total));
}
inline auto json_schema(json::For<UpdErr>) {
  return json::record("UpdRecord::Err", json::req("upd_id", &UpdErr::upd_id), json::req("message", &UpdErr::message));
}

struct UpdRecord : std::variant<UpdQuery, UpdOffer, UpdUpToDate, UpdFetch, UpdFetchArtifact, UpdStatusQuery, UpdStatus,
                                UpdChunk, UpdDone, UpdErr> {
  using variant::variant;
};

inline auto json_schema(json::For<UpdRecord>) {
  return json::tagged<UpdRecord>("UpdRecord", "kind",
                                 {"query", "offer", "up_to_date", "fetch", "fetch_artifact", "status_query", "status",
                                  "chunk", "done", "err"});
}

}  // namespace kyt::wire
