#pragma once
// The chunked records of context sync and of file transfer, both tagged by
// "kind". Payload bytes travel in "data_b64" as standard padded base64; the
// readers keep that text as received and check no field's meaning (ids,
// paths, offsets, totals): the services that act on a record do.
//
// SyncRecord: the puller writes "request" (refs wanted, tips already held);
// the server answers an optional "deny" for the refs the requester may not
// see, then "chunk" records at running offsets and "done" with the total and
// the refs, or "err".
//
// XferRecord: the pushing side writes "push" (or names a file with "fetch"),
// "chunk" records and "done"; the receiving node answers "done" with the
// committed total or "err". "endpoint" reads as "" when absent; null is
// refused.
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "kyt-json/json_union.h"

namespace kyt::wire {

struct SyncRequest {
  std::string sync_id;
  std::vector<std::string> refs;
  std::map<std::string, std::string> have_tips;  // ref -> tip held; written in key order, last repeat wins
  // Further commits the puller holds, for the server to leave out of the
  // bundle; absent when none (a puller that does not name them is served
  // the history before its tips only).
  std::vector<std::string> have_commits;
  bool operator==(const SyncRequest&) const = default;
};
struct SyncDeny {
  std::string sync_id;
  std::vector<std::string> refs;
  std::string message;
  bool operator==(const SyncDeny&) const = default;
};
struct SyncChunk {
  std::string sync_id;
  std::uint64_t offset = 0;
  std::string data_b64;
  bool operator==(const SyncChunk&) const = default;
};
struct SyncDone {
  std::string sync_id;
  std::uint64_t total = 0;
  std::vector<std::string> refs;
  bool operator==(const SyncDone&) const = default;
};
struct SyncErr {
  std::string sync_id;
  std::string message;
  bool operator==(const SyncErr&) const = default;
};

inline auto json_schema(json::For<SyncRequest>) {
  return json::record("SyncRecord::Request", json::req("sync_id", &SyncRequest::sync_id),
                      json::req("refs", &SyncRequest::refs), json::req("have_tips", &SyncRequest::have_tips),
                      json::ext("have_commits", &SyncRequest::have_commits));
}
inline auto json_schema(json::For<SyncDeny>) {
  return json::record("SyncRecord::Deny", json::req("sync_id", &SyncDeny::sync_id), json::req("refs", &SyncDeny::refs),
                      json::req("message", &SyncDeny::message));
}
inline auto json_schema(json::For<SyncChunk>) {
  return json::record("SyncRecord::Chunk", json::req("sync_id", &SyncChunk::sync_id),
                      json::req("offset", &SyncChunk::offset), json::req("data_b64", &SyncChunk::data_b64));
}
inline auto json_schema(json::For<SyncDone>) {
  return json::record("SyncRecord::Done", json::req("sync_id", &SyncDone::sync_id), json::req("total", &SyncDone::total),
                      json::req("refs", &SyncDone::refs));
}
inline auto json_schema(json::For<SyncErr>) {
  return json::record("SyncRecord::Err", json::req("sync_id", &SyncErr::sync_id),
                      json::req("message", &SyncErr::message));
}

struct SyncRecord : std::variant<SyncRequest, SyncDeny, SyncChunk, SyncDone, SyncErr> {
  using variant::variant;
};

inline auto json_schema(json::For<SyncRecord>) {
  return json::tagged<SyncRecord>("SyncRecord", "kind", {"request", "deny", "chunk", "done", "err"});
}

struct XferFetch {
  std::string path;  // relative to the endpoint's area
  std::string xfer_id;
  std::string endpoint;
  bool operator==(const XferFetch&) const = default;
};
struct XferPush {
  std::string path;
  std::uint64_t total = 0;
  std::string xfer_id;
  std::string endpoint;
  bool operator==(const XferPush&) const = default;
};
struct XferChunk {
  std::string xfer_id;
  std::uint64_t offset = 0;
  std::string data_b64;
  bool operator==(const XferChunk&) const = default;
};
struct XferDone {
  std::string xfer_id;
  std::uint64_t total = 0;
  bool operator==(const XferDone&) const = default;
};
struct XferErr {
  std::string xfer_id;
  std::string message;
  bool operator==(const XferErr&) const = default;
};

inline auto json_schema(json::For<XferFetch>) {
  return json::record("XferRecord::Fetch", json::req("path", &XferFetch::path), json::req("xfer_id", &XferFetch::xfer_id),
                      json::def("endpoint", &XferFetch::endpoint));
}
inline auto json_schema(json::For<XferPush>) {
  return json::record("XferRecord::Push", json::req("path", &XferPush::path), json::req("total", &XferPush::total),
                      json::req("xfer_id", &XferPush::xfer_id), json::def("endpoint", &XferPush::endpoint));
}
inline auto json_schema(json::For<XferChunk>) {
  return json::record("XferRecord::Chunk", json::req("xfer_id", &XferChunk::xfer_id),
                      json::req("offset", &XferChunk::offset), json::req("data_b64", &XferChunk::data_b64));
}
inline auto json_schema(json::For<XferDone>) {
  return json::record("XferRecord::Done", json::req("xfer_id", &XferDone::xfer_id), json::req("total", &XferDone::total));
}
inline auto json_schema(json::For<XferErr>) {
  return json::record("XferRecord::Err", json::req("xfer_id", &XferErr::xfer_id),
                      json::req("message", &XferErr::message));
}

struct XferRecord : std::variant<XferFetch, XferPush, XferChunk, XferDone, XferErr> {
  using variant::variant;
};

inline auto json_schema(json::For<XferRecord>) {
  return json::tagged<XferRecord>("XferRecord", "kind", {"fetch", "push", "chunk", "done", "err"});
}

}  // namespace kyt::wire
