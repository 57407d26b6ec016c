#pragma once
// Pushes a file into a peer's transfers folder over a node's broker, the way
// a sending node's brain does: one stream, a push record, base64 chunks of
// 64 KiB and a done record. A send acknowledged by the broker every
// megabyte keeps the client from running ahead of the network. Used by the
// end-to-end transfer scenario and the transfer benchmark. Header-only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kyt-codec/base64.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-json/json_reader.h"
#include "kyt-json/ndjson.h"
#include "kyt-remote/stream_read.h"
#include "kyt-wire/bulk_records.h"

namespace kyt::e2e {

class XferPusher {
 public:
  // `connect` gives a fresh client of the sending node's broker; `peer` is
  // the receiving node's dial address (its id and IPv4 address).
  XferPusher(std::function<daemon::BrokerClient()> connect, json::Value peer)
      : connect_(std::move(connect)), peer_(std::move(peer)) {}

  // Opens a new stream to the peer (dialling it first) and sends the push
  // record for `path` (in the peer's transfers folder) to its endpoint
  // `endpoint`; false when the peer cannot be reached.
  bool open(const std::string& path, std::uint64_t total, const std::string& xfer_id,
            const std::string& endpoint = "inbox") {
    client_.emplace(connect_());
    auto dialed = client_->net_dial(peer_);
    if (!dialed) return false;
    auto opened = client_->net_stream_open(dialed->conn_id);
    if (!opened) return false;
    stream_ = opened->stream_id;
    return send(json::ndjson_encode(wire::XferRecord{wire::XferPush{path, total, xfer_id, endpoint}}), false);
  }
  // Sends the bytes of `data` from `offset` on, 64 KiB a chunk; stops at the
  // first failed send (false) or when `keep_going` says so.
  bool send_from(const std::string& xfer_id, std::string_view data, std::uint64_t offset,
                 const std::function<bool(std::uint64_t)>& keep_going) {
    constexpr std::size_t kChunk = 65536;
    std::string batch;
    while (offset < data.size()) {
      const std::size_t n = std::min<std::size_t>(kChunk, data.size() - offset);
      batch += json::ndjson_encode(
          wire::XferRecord{wire::XferChunk{xfer_id, offset, proto::base64_encode(data.substr(offset, n))}});
      offset += n;
      if (offset % (16 * kChunk) == 0 || offset == data.size()) {
        if (!send(batch, true)) return false;
        batch.clear();
        if (!keep_going(offset)) return true;
      }
    }
    return true;
  }
  // Sends done and reads the peer's answer to the end of the stream.
  std::string finish(const std::string& xfer_id, std::uint64_t total) {
    using namespace std::chrono_literals;
    if (!send(json::ndjson_encode(wire::XferRecord{wire::XferDone{xfer_id, total}}), false, true)) return "<send>";
    if (!client_->net_stream_subscribe(stream_, 0)) return "<subscribe>";
    std::string answer;
    auto end = remote::read_stream_answer(*client_, stream_, 60s, [&](std::string_view chunk) {
      answer.append(chunk);
      return false;
    });
    return end && *end == remote::StreamEnd::Eof ? answer : "<no end>" + answer;
  }

 private:
  bool send(const std::string& bytes, bool acknowledged, bool finish = false) {
    std::optional<daemon::OpTag> op;
    if (acknowledged) op = daemon::OpTag{next_op_id(), proto::Minter::Cli};
    auto sent = client_->net_stream_send(
        stream_, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), op, finish);
    return sent.has_value() && (!acknowledged || sent->has_value());
  }

  // The broker applies an operation id once and answers a repeat from its
  // record without sending: every acknowledged send of every pusher in this
  // program takes a fresh one, from a start that differs per run.
  static std::uint64_t next_op_id() {
    static std::atomic<std::uint64_t> next{
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
    return ++next;
  }

  std::function<daemon::BrokerClient()> connect_;
  json::Value peer_;
  std::optional<daemon::BrokerClient> client_;
  std::uint64_t stream_ = 0;
};

}  // namespace kyt::e2e
