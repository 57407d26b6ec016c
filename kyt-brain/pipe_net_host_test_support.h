#pragma once
// A broker network host for exchange tests inside one process: every stream
// opened on it has a twin that stands for the peer's end, and what one end
// sends reaches the other end's subscriber at once. A test runs the puller
// on the opened stream and the server on its twin.
#include <chrono>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "kyt-nethost/net_host_fake.h"

namespace kyt::brain::testing {

class PipeNetHost : public daemon::FakeNetHost {
 public:
  static constexpr std::uint64_t kTwinOffset = 1'000'000;

  daemon::NetHostResult<std::uint64_t> open_stream(std::uint64_t conn_id) override {
    std::lock_guard lock(mutex);
    auto id = FakeNetHost::open_stream(conn_id);
    if (!id) return id;
    const std::uint64_t twin = *id + kTwinOffset;
    streams[twin].conn_id = conn_id;
    streams[*id].peer = twin;
    streams[twin].peer = *id;
    last_twin_ = twin;
    return id;
  }
  daemon::NetHostResult<void> send_on_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes,
                                             bool finish) override {
    std::lock_guard lock(mutex);
    return send_locked(stream_id, bytes, finish);
  }
  // Ends what every opened stream sends, as the opener's connection closing
  // would: a twin still waiting for its first record sees the end instead.
  void end_opened_streams() {
    std::lock_guard lock(mutex);
    for (auto& [id, s] : streams)
      if (id < kTwinOffset && s.peer && !s.send_finished) (void)send_locked(id, {}, true);
  }

 private:
  // send_on_stream with the lock held.
  daemon::NetHostResult<void> send_locked(std::uint64_t stream_id, std::span<const std::uint8_t> bytes, bool finish) {
    auto it = streams.find(stream_id);
    if (it == streams.end() || !it->second.peer)
      return std::unexpected(daemon::NetHostError{daemon::NetHostError::Kind::NotFound, "no such stream"});
    it->second.sent.insert(it->second.sent.end(), bytes.begin(), bytes.end());
    it->second.send_finished = it->second.send_finished || finish;
    const std::uint64_t far_id = *it->second.peer;
    Stream& far = streams[far_id];
    if (!bytes.empty()) {
      far.chunks.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (far.subscriber)
        daemon::send_envelope(*far.subscriber,
                              proto::net_stream_data_envelope(far_id, far.chunks.size() - 1, bytes));
    }
    if (finish && !far.finished) {
      far.finished = true;
      if (far.subscriber)
        daemon::send_envelope(*far.subscriber,
                              proto::record_envelope("net-stream-eof", proto::NetStreamEof{far_id, far.chunks.size()}));
    }
    return {};
  }

 public:
  daemon::NetHostResult<void> subscribe_stream(std::uint64_t id, const daemon::ConnWriterPtr& writer,
                                               std::uint64_t from_seq) override {
    std::lock_guard lock(mutex);
    auto it = streams.find(id);
    if (!hold_ends_until_listed || it == streams.end() || !it->second.finished)
      return FakeNetHost::subscribe_stream(id, writer, from_seq);
    it->second.finished = false;
    auto subscribed = FakeNetHost::subscribe_stream(id, writer, from_seq);
    it->second.finished = true;
    held_ends_.push_back(id);
    return subscribed;
  }
  // Set: a stream subscribed to after its end came gets that end only once
  // the streams were listed, as a subscriber may read an end later than the
  // host's listing shows it.
  bool hold_ends_until_listed = false;
  std::vector<proto::NetStreamInfo> stream_infos() override {
    std::lock_guard lock(mutex);
    auto rows = FakeNetHost::stream_infos();
    release_held_ends();
    return rows;
  }
  // Delivers the ends held back.
  void release_held_ends() {
    std::lock_guard lock(mutex);
    for (std::uint64_t id : std::exchange(held_ends_, {})) {
      const Stream& s = streams[id];
      if (s.subscriber)
        daemon::send_envelope(*s.subscriber,
                              proto::record_envelope("net-stream-eof", proto::NetStreamEof{id, s.chunks.size()}));
    }
  }
  // The twin of the stream opened last; waits up to 10 s for one.
  std::uint64_t wait_twin() {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (last_twin_ != 0) return std::exchange(last_twin_, 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  // What end `stream_id` sent once it finished (the broker takes sends that
  // wait for no answer a moment later); what it sent so far after 10 s.
  std::string finished_text(std::uint64_t stream_id) {
    for (int i = 0; i < 1000; ++i) {
      auto [text, finished] = sent_on(stream_id);
      if (finished) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return sent_on(stream_id).first;
  }
  // What end `stream_id` sent, and whether it finished.
  std::pair<std::string, bool> sent_on(std::uint64_t stream_id) {
    std::lock_guard lock(mutex);
    const Stream& s = streams[stream_id];
    return {std::string(s.sent.begin(), s.sent.end()), s.send_finished};
  }

 private:
  std::uint64_t last_twin_ = 0;
  std::vector<std::uint64_t> held_ends_;
};

}  // namespace kyt::brain::testing
