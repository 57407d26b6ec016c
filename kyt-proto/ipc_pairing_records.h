#pragma once
// The broker's pairing operations on its local socket: meet a member of a
// subnet, prove the pairing code, join. Each record travels as the payload
// of an envelope whose kind is given beside it.
//
// Reading: object or array form; fields that are not required take their
// default when absent. Writing: keys in declaration order, optional fields
// left out when none. Every number is u64.
#include <cstdint>
#include <optional>
#include <string>

#include "kyt-json/json_record.h"

namespace kyt::proto {

// "pair-meet": find a member of a subnet.
struct PairMeetReq {
  std::string subnet;
  bool verbose = false;
  bool operator==(const PairMeetReq&) const = default;
};

inline auto json_schema(json::For<PairMeetReq>) {
  return json::record("PairMeetReq", json::req("subnet", &PairMeetReq::subnet),
                      json::def("verbose", &PairMeetReq::verbose));
}

// "met-member", the answer to "pair-meet".
struct MetMember {
  std::uint64_t session_id = 0;  // the meet session, quoted by "pair-code-submit"
  std::string member_hex;
  bool operator==(const MetMember&) const = default;
};

inline auto json_schema(json::For<MetMember>) {
  return json::record("MetMember", json::req("session_id", &MetMember::session_id),
                      json::req("member_hex", &MetMember::member_hex));
}

// "pair-join": join a subnet with its pairing code.
struct PairJoinReq {
  std::string subnet;
  std::string code;
  // The member's node address as the JSON that came; null reads as none.
  std::optional<json::Value> responder_addr;
  bool operator==(const PairJoinReq&) const = default;
};

inline auto json_schema(json::For<PairJoinReq>) {
  return json::record("PairJoinReq", json::req("subnet", &PairJoinReq::subnet), json::req("code", &PairJoinReq::code),
                      json::def("responder_addr", &PairJoinReq::responder_addr, json::skip_none));
}

// "pair-code-submit": prove the pairing code within a meet session.
struct PairCodeSubmit {
  std::uint64_t session_id = 0;
  std::string code;
  bool operator==(const PairCodeSubmit&) const = default;
};

inline auto json_schema(json::For<PairCodeSubmit>) {
  return json::record("PairCodeSubmit", json::req("session_id", &PairCodeSubmit::session_id),
                      json::req("code", &PairCodeSubmit::code));
}

// "pair-joined", the answer to "pair-join" and "pair-code-submit" (and to a
// "pair-meet" that fails).
struct PairJoinReply {
  bool ok = false;
  std::optional<std::string> klass;  // the key `class`: no-seed-holder, wrong-code, rate-limited, ...
  std::optional<std::uint64_t> retry_after_secs;
  std::string detail;  // absent reads as empty; null is refused
  bool operator==(const PairJoinReply&) const = default;
};

inline auto json_schema(json::For<PairJoinReply>) {
  return json::record("PairJoinReply", json::req("ok", &PairJoinReply::ok),
                      json::def("class", &PairJoinReply::klass, json::skip_none),
                      json::def("retry_after_secs", &PairJoinReply::retry_after_secs, json::skip_none),
                      json::def("detail", &PairJoinReply::detail));
}

}  // namespace kyt::proto
