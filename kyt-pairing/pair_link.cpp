/*
 * Carries the pairing stream over QUIC or over in-memory pipes behind one read and write
 * interface. A QUIC link shares an optional early deadline with the streams it accepts, and
 * clearing it on admission lifts the bound from their later reads. A heard link accepts the stream
 * and reads the first frame while it is being constructed, then hands out a wrapper that replays
 * those bytes before reading on. The in-memory links meet in one mutex-guarded slot, which opening
 * fills and accepting empties.
 */
#include "kyt-pairing/pair_link.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "kyt-pairing/pair_frame.h"

namespace kyt::pairing {

namespace {

// Writes obey only the overall deadline, while reads may also be cut short by the early one. The
// early deadline's pointer is null for streams this side opened; otherwise it is shared with the
// link, so clearing the value there is seen here.
class QuicStreamIo final : public PairStreamIo {
 public:
  QuicStreamIo(std::shared_ptr<net::Stream> s, net::Deadline deadline,
               std::shared_ptr<std::optional<net::Deadline>> unheard)
      : s_(std::move(s)), deadline_(deadline), unheard_(std::move(unheard)) {}
  // A dropped stream ends: the peer reads its end after what was sent.
  ~QuicStreamIo() override { (void)s_->finish(); }
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
    if (auto w = s_->write(bytes, deadline_); !w) return std::unexpected(w.error().message());
    return {};
  }
  std::expected<void, std::string> finish() override {
    if (auto f = s_->finish(); !f) return std::unexpected(f.error().message());
    return {};
  }
  std::expected<void, std::string> read_exact(std::span<std::uint8_t> out) override {
    // The early bound is sampled once per call: if admission clears it while this read is waiting,
    // the read still ends by the old bound and only the next one gets the full deadline.
    const bool unheard = unheard_ && unheard_->has_value();
    const net::Deadline early = unheard ? **unheard_ : deadline_;
    // The early bound can shorten the wait but not extend it: with 10 s early and 60 s overall the
    // read ends by 10 s, with 90 s early by 60 s.
    const net::Deadline deadline = std::min(early, deadline_);
    std::size_t got = 0;
    // One read may return fewer bytes than asked: if 10 of 33 arrive, the next asks for the
    // remaining 23. An empty span succeeds without touching the stream.
    while (got < out.size()) {
      auto n = s_->read(out.subspan(got), deadline);
      // This must come before the general error: once the early deadline has passed, a failure is
      // reported with the fixed text, whatever the transport said, so that callers can recognise
      // it.
      if (!n && unheard && net::Clock::now() >= early) return std::unexpected(std::string(kNotHeardInTime));
      if (!n) return std::unexpected(n.error().message());
      // Zero bytes mean the peer finished its side. Without this exit the loop would repeat with
      // no progress.
      if (*n == 0) return std::unexpected(std::string("stream finished early"));
      got += *n;
    }
    return {};
  }

 private:
  std::shared_ptr<net::Stream> s_;
  net::Deadline deadline_;
  std::shared_ptr<std::optional<net::Deadline>> unheard_;
};

// One direction pipe per side: each side writes into the other's inbox.
class MemoryStreamIo final : public PairStreamIo {
 public:
  MemoryStreamIo(std::shared_ptr<MemoryPipe> in, std::shared_ptr<MemoryPipe> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  // A dropped stream ends: the peer reads its end.
  ~MemoryStreamIo() override { (void)out_->finish(); }
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
    return out_->write_all(bytes);
  }
  std::expected<void, std::string> finish() override { return out_->finish(); }
  std::expected<void, std::string> read_exact(std::span<std::uint8_t> out) override { return in_->read_exact(out); }

 private:
  std::shared_ptr<MemoryPipe> in_, out_;
};

// A stream whose first bytes were already read: it gives them again, then
// the failure that ended their reading (if one did), then reads on.
class HeardStreamIo final : public PairStreamIo {
 public:
  HeardStreamIo(std::shared_ptr<PairStreamIo> inner, std::vector<std::uint8_t> heard,
                std::optional<std::string> failure)
      : inner_(std::move(inner)), heard_(std::move(heard)), failure_(std::move(failure)) {}
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
    return inner_->write_all(bytes);
  }
  std::expected<void, std::string> finish() override { return inner_->finish(); }
  std::expected<void, std::string> read_exact(std::span<std::uint8_t> out) override {
    // With 10 bytes heard, reads of 4 and 8 are served as 4 from the buffer, then 6 from the
    // buffer and 2 from the inner stream.
    const std::size_t n = std::min(out.size(), heard_.size() - at_);
    std::copy_n(heard_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    // A read covered wholly by the buffer succeeds even if a failure is stored, so the failure
    // appears only at the point where it was first met.
    if (n == out.size()) return {};
    // The failure is kept, not consumed: each later read that needs more than the buffer gets it
    // again, and the inner stream is not read any more.
    if (failure_) return std::unexpected(*failure_);
    return inner_->read_exact(out.subspan(n));
  }

 private:
  std::shared_ptr<PairStreamIo> inner_;
  std::vector<std::uint8_t> heard_;
  std::size_t at_ = 0;
  std::optional<std::string> failure_;
};

// Keeps every byte read through it and the failure that ended its reading.
class RecordingSource final : public ByteSource {
 public:
  // Holds only a reference, so the stream must outlive the recorder.
  explicit RecordingSource(PairStreamIo& inner) : inner_(inner) {}
  std::expected<void, std::string> read_exact(std::span<std::uint8_t> out) override {
    auto r = inner_.read_exact(out);
    if (r) {
      bytes.insert(bytes.end(), out.begin(), out.end());
    } else {
      // Bytes that arrived before the failure are not kept, since the inner read does not say how
      // many there were. On replay the buffer therefore ends where the failed read began.
      failure = r.error();
    }
    return r;
  }
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> failure;

 private:
  PairStreamIo& inner_;
};

// State common to both ends of an in-memory link. The mutex guards it, and the condition variable
// is notified when a stream is opened or either end goes away.
struct MemoryShared {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<PairStreamIo> pending;  // opened, not yet accepted
  bool opened = false;
  bool closed = false;
};

class MemoryLink final : public PairLink {
 public:
  MemoryLink(std::shared_ptr<MemoryShared> shared, proto::KeyBytes peer, bool opener)
      : shared_(std::move(shared)), peer_(peer), opener_(opener) {}
  // Destroying either end closes the link for both and wakes a peer waiting in accept, which would
  // otherwise wait for ever.
  ~MemoryLink() override {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    shared_->cv.notify_all();
  }
  proto::KeyBytes peer_id() const override { return peer_; }
  std::expected<std::shared_ptr<PairStreamIo>, std::string> accept_stream() override {
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait(lock, [&] { return shared_->pending || shared_->closed; });
    // The slot is tested rather than the closed flag, so a stream opened just before the opener
    // went away is still delivered.
    if (!shared_->pending) return std::unexpected(std::string("connection closed"));
    // Emptying the slot makes a further accept wait for a new stream instead of returning this one
    // twice.
    return std::exchange(shared_->pending, nullptr);
  }
  std::expected<std::shared_ptr<PairStreamIo>, std::string> open_stream() override {
    if (!opener_) return std::unexpected(std::string("this side does not open streams"));
    // The two pipes are crossed: what this side writes into to_peer is the inbox of the stream
    // left for the other side.
    auto to_peer = std::make_shared<MemoryPipe>(), from_peer = std::make_shared<MemoryPipe>();
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return std::unexpected(std::string("connection closed"));
    shared_->pending = std::make_shared<MemoryStreamIo>(to_peer, from_peer);
    shared_->cv.notify_all();
    return std::make_shared<MemoryStreamIo>(from_peer, to_peer);
  }
  bool bound_expired() const override { return false; }

 private:
  std::shared_ptr<MemoryShared> shared_;
  proto::KeyBytes peer_;
  bool opener_;
};

}  // namespace

// The optional is wrapped even when it is empty, so the link can dereference the pointer without a
// null check.
QuicPairLink::QuicPairLink(std::shared_ptr<net::Connection> conn, net::Deadline deadline,
                           std::optional<net::Deadline> unheard)
    : conn_(std::move(conn)),
      deadline_(deadline),
      unheard_(std::make_shared<std::optional<net::Deadline>>(unheard)) {}

std::expected<std::shared_ptr<PairStreamIo>, std::string> QuicPairLink::accept_stream() {
  const bool unheard = unheard_->has_value();
  const net::Deadline early = unheard ? **unheard_ : deadline_;
  // The earlier of the two deadlines ends the wait; without an early one both operands are the
  // overall deadline.
  auto s = conn_->accept_stream(std::min(early, deadline_));
  if (!s) {
    if (unheard && net::Clock::now() >= early) return std::unexpected(std::string("no stream in time"));
    return std::unexpected(s.error().message());
  }
  return std::make_shared<QuicStreamIo>(std::move(*s), deadline_, unheard_);
}

std::expected<std::shared_ptr<PairStreamIo>, std::string> QuicPairLink::open_stream() {
  auto s = conn_->open_stream(deadline_);
  if (!s) return std::unexpected(s.error().message());
  // The null pointer exempts the opener's reads from the early bound, which concerns only the
  // accepting side.
  return std::make_shared<QuicStreamIo>(std::move(*s), deadline_, nullptr);
}

// Clears the shared value, not the pointer, so streams already handed out drop the early bound at
// their next read.
void QuicPairLink::admitted() { unheard_->reset(); }

bool QuicPairLink::unheard_expired() const { return *unheard_ && net::Clock::now() >= **unheard_; }

// Construction blocks until a stream arrives and its first frame is read or fails. If the accept
// fails, its error stays in stream_ and is what the first accept_stream call returns.
HeardPairLink::HeardPairLink(QuicPairLink& link) : link_(link), stream_(link.accept_stream()) {
  if (!stream_) return;
  opened_ = true;
  // The recorder refers to the stream object itself, so it stays valid while stream_ still owns
  // that object; the wrapper below then takes the ownership over.
  RecordingSource recorder(**stream_);
  auto first = read_pair_frame(recorder);
  // A failed read or another kind of frame leaves hello_ empty, but the bytes are still replayed,
  // so the ceremony meets the same input.
  if (first && std::holds_alternative<PairHello>(*first)) hello_ = std::get<PairHello>(std::move(*first));
  stream_ = std::make_shared<HeardStreamIo>(std::move(*stream_), std::move(recorder.bytes), std::move(recorder.failure));
}

// The stream is handed over, not kept: once the responder drops it, its
// side ends and the joiner reads that end at once, while the connection
// may stay open a while longer for the joiner to close it.
std::expected<std::shared_ptr<PairStreamIo>, std::string> HeardPairLink::accept_stream() {
  if (std::exchange(taken_, true)) return std::unexpected(std::string("stream already accepted"));
  // The swap leaves an error behind and drops the link's own reference, so the caller decides when
  // the stream ends.
  return std::exchange(stream_, std::unexpected(std::string("stream already accepted")));
}

MemoryLinkPair memory_link_pair(const proto::KeyBytes& joiner_id, const proto::KeyBytes& responder_id) {
  auto shared = std::make_shared<MemoryShared>();
  // The ids are crossed because each link reports its peer: the joiner's end carries the
  // responder's id, and it alone may open streams.
  return {std::make_shared<MemoryLink>(shared, responder_id, true),
          std::make_shared<MemoryLink>(shared, joiner_id, false)};
}

}  // namespace kyt::pairing
