#pragma once
// Test-only: a broker stand-in on a real local socket that plays the far
// node of the remote roads. It answers "net-dial" and "net-stream-open"
// (or fails them as told), records every "net-stream-send", and answers a
// "net-stream-subscribe" with the scripted data chunks and, unless told
// otherwise, the end of the stream.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kyt-codec/base64.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-ipc/broker_fake.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_kinds.h"
#include "kyt-proto/ipc_net_records.h"
#include "test-support/temp_dir.h"

namespace kyt::remote::testing {

struct NodeScript {
  std::uint64_t conn_id = 7;
  std::string remote_hex = std::string(64, 'b');
  std::deque<std::string> dial_errors;  // per dial, in order: non-empty answers "error" with it
  std::deque<std::string> open_errors;  // per open, in order: non-empty answers "error" with it
  std::deque<std::uint64_t> dial_conns;  // per dial, in order: the connection answered (then conn_id)
  std::size_t unanswered = 0;            // the first subscribed streams end with no data
  std::vector<std::string> chunks;      // data of the far side, one event each
  bool eof = true;                      // end the stream after the chunks
  bool noise = false;                   // first a "delivered" reply on another stream
  std::optional<std::string> error_event;  // sent after the chunks instead of the end
  bool hang_up = false;                    // close the connection instead of answering a subscribe
  std::vector<proto::SessionInfo> sessions;
};

// A script whose far side sends `chunks`, then the end when `eof`.
inline NodeScript replying(std::vector<std::string> chunks, bool eof = true) {
  NodeScript s;
  s.chunks = std::move(chunks);
  s.eof = eof;
  return s;
}

class ScriptedNode {
 public:
  explicit ScriptedNode(NodeScript script) : ScriptedNode(std::move(script), {}, "node.sock") {}
  // Listening as `name` in `dir` (a private folder when empty).
  ScriptedNode(NodeScript script, const std::filesystem::path& dir, const std::string& name)
      : name_(name),
        state_(std::make_shared<State>()),
        broker_(dir.empty() ? dir_.path() : dir, name,
                [state = state_](const proto::Envelope& req) { return answer(*state, req); }) {
    state_->script = std::move(script);
  }

  daemon::BrokerResult<daemon::BrokerClient> connect(std::chrono::milliseconds read_deadline = std::chrono::seconds(20)) {
    return daemon::BrokerClient::connect_with_reader_in(dir_.path(), "node.sock", read_deadline);
  }

  // A connected stream with the hello sent, for clients built by hand.
  platform::LocalStream connect_stream() { return std::move(*proto::connect_ipc_in(dir_.path(), "node.sock")); }

  // The requests of one kind, in order.
  std::vector<proto::Envelope> requests(std::string_view kind) {
    std::vector<proto::Envelope> out;
    for (auto& r : broker_.peer().requests())
      if (r.kind == kind) out.push_back(r);
    return out;
  }
  // The payloads of the requests of one kind, in order.
  template <class T>
  std::vector<T> payloads(std::string_view kind) {
    std::vector<T> out;
    for (auto& r : requests(kind)) out.push_back(*proto::read_payload<T>(r.payload));
    return out;
  }
  std::vector<proto::NetStreamSendReq> sends() {
    return payloads<proto::NetStreamSendReq>(proto::kind::net_stream_send);
  }
  // The bytes of every send, joined.
  std::string sent_text() {
    std::string out;
    for (auto& s : sends()) {
      auto bytes = proto::base64_decode(s.data_b64);
      out.append(bytes->begin(), bytes->end());
    }
    return out;
  }
  std::vector<proto::NetStreamOpenReq> opens() {
    return payloads<proto::NetStreamOpenReq>(proto::kind::net_stream_open);
  }

 private:
  struct State {
    std::mutex mutex;
    NodeScript script;
    std::uint64_t next_stream = 11;
  };

  static proto::Envelope error(const std::string& text) {
    return proto::record_envelope(std::string(proto::kind::error), proto::ErrorEvent{text});
  }

  // The connection the next dial answers.
  static std::uint64_t next_conn(NodeScript& script) {
    if (script.dial_conns.empty()) return script.conn_id;
    const std::uint64_t id = script.dial_conns.front();
    script.dial_conns.pop_front();
    return id;
  }

  // The next scripted error of `errors` (taken out), or empty.
  static std::string next_error(std::deque<std::string>& errors) {
    if (errors.empty()) return {};
    std::string err = std::move(errors.front());
    errors.pop_front();
    return err;
  }

  static daemon::testing::Answer answer(State& s, const proto::Envelope& req) {
    std::lock_guard lock(s.mutex);
    NodeScript& script = s.script;
    daemon::testing::Answer out;
    if (req.kind == proto::kind::net_dial) {
      const std::string err = next_error(script.dial_errors);
      if (!err.empty()) out.frames.push_back(error(err));
      else
        out.frames.push_back(proto::record_envelope(
            std::string(proto::kind::net_dialed), proto::NetDialed{next_conn(script), script.remote_hex, std::nullopt, true, {}}));
    } else if (req.kind == proto::kind::net_dial_loopback) {
      out.frames.push_back(proto::record_envelope(std::string(proto::kind::net_dialed),
                                                  proto::NetDialed{99, script.remote_hex, std::nullopt, true, {}}));
    } else if (req.kind == proto::kind::net_stream_open) {
      auto open = proto::read_payload<proto::NetStreamOpenReq>(req.payload);
      const std::string err = next_error(script.open_errors);
      if (!err.empty()) out.frames.push_back(error(err));
      else
        out.frames.push_back(proto::record_envelope(
            std::string(proto::kind::net_stream_opened),
            proto::NetStreamOpened{s.next_stream++, open->conn_id, open->op_id, true}));
    } else if (req.kind == proto::kind::net_stream_subscribe && script.hang_up) {
      out.close = true;
    } else if (req.kind == proto::kind::net_stream_subscribe) {
      auto sub = proto::read_payload<proto::NetStreamSubscribeReq>(req.payload);
      if (script.noise) {
        const std::string other = "{\"outcome\":\"delivered\"}\n";
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(other.data()), other.size());
        out.frames.push_back(proto::net_stream_data_envelope(999, 0, bytes));
      }
      std::uint64_t seq = 0;
      const bool unanswered = script.unanswered > 0;
      if (unanswered) --script.unanswered;
      for (const std::string& chunk : unanswered ? std::vector<std::string>{} : script.chunks) {
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
        out.frames.push_back(proto::net_stream_data_envelope(sub->stream_id, seq++, bytes));
      }
      if (script.error_event) out.frames.push_back(error(*script.error_event));
      else if (script.eof)
        out.frames.push_back(proto::record_envelope(std::string(proto::kind::net_stream_eof),
                                                    proto::NetStreamEof{sub->stream_id, seq}));
    } else if (req.kind == proto::kind::sessions) {
      out.frames.push_back(proto::record_envelope(std::string(proto::kind::sessions_reply),
                                                  proto::SessionsReply{script.sessions}));
    }
    return out;
  }

  kyt::testing::TempDir dir_;
  std::string name_;
  std::shared_ptr<State> state_;
  daemon::testing::FakeBroker broker_;
};

}  // namespace kyt::remote::testing
