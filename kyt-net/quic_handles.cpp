// The connection, stream and connect handles: each call takes the endpoint
// lock (a stream's reads and writes: its connection's io lock) briefly,
// posts its request for the loop and waits on the loop's notifications
// until it can answer or its deadline passes.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "kyt-net/quic_core.h"

namespace kyt::net {

std::string conn_end_text(const ConnState& c) {
  if (!c.closed) return "connection closed";
  if (c.closed->idle) return "connection closed: idle timeout";
  std::string t = "connection closed";
  if (c.closed->application) t += " (code " + std::to_string(c.closed->code) + ")";
  if (!c.closed->reason.empty()) t += ": " + c.closed->reason;
  return t;
}

namespace {

bool ended(const ConnState& c) { return c.phase != Phase::Handshaking && c.phase != Phase::Open; }

void request(EndpointCore& core, ConnState& c) {
  c.dirty = true;
  core.request_pass();
}

// Waits (holding `lk` on the connection's io lock) until `s` can take
// `needed` more queued bytes or can take none at all; the error when it
// cannot.
std::optional<NetError> wait_send_room(std::unique_lock<std::mutex>& lk, const ConnState& c, StreamState& s,
                                       std::uint64_t needed, Deadline deadline) {
  const auto fits = [&] { return s.send_end - s.acked + needed <= STREAM_SEND_BUFFER; };
  s.writable.wait_until(lk, deadline, [&] { return c.io_ended || s.stopped || s.closed || s.fin_wanted || fits(); });
  if (c.io_ended) return NetError(c.io_end_text);
  if (s.stopped || s.closed) return NetError("stream closed by peer");
  if (s.fin_wanted) return NetError("stream already finished");
  if (!fits()) return NetError("timed out");
  return std::nullopt;
}

}  // namespace

// ---- ConnectAttempt

ConnectAttempt::ConnectAttempt(std::shared_ptr<EndpointCore> core, std::shared_ptr<ConnState> c)
    : core_(std::move(core)), c_(std::move(c)) {}

ConnectAttempt::~ConnectAttempt() {
  if (!taken_) cancel();
}

void ConnectAttempt::cancel() {
  std::lock_guard lk(core_->mu);
  if (taken_ || ended(*c_)) return;
  c_->close_wanted = true;
  c_->close_code = 0;
  c_->close_reason.clear();
  request(*core_, *c_);
}

std::optional<std::expected<std::shared_ptr<Connection>, ConnectFailure>> ConnectAttempt::wait(Deadline deadline) {
  std::unique_lock lk(core_->mu);
  if (taken_) return std::unexpected(ConnectFailure{false, "connection already taken"});
  c_->cv.wait_until(lk, deadline, [&] { return c_->ready || ended(*c_) || c_->failure || core_->stopping; });
  if (c_->ready && c_->phase == Phase::Open) {
    taken_ = true;
    ++c_->handles;
    c_->delivered = true;
    return std::make_shared<Connection>(core_, c_);
  }
  if (c_->failure) return std::unexpected(*c_->failure);
  if (ended(*c_) || core_->stopping) return std::unexpected(ConnectFailure{false, conn_end_text(*c_)});
  return std::nullopt;
}

// ---- Connection

Connection::Connection(std::shared_ptr<EndpointCore> core, std::shared_ptr<ConnState> c)
    : core_(std::move(core)), c_(std::move(c)) {}

Connection::~Connection() {
  std::lock_guard lk(core_->mu);
  if (--c_->handles > 0 || ended(*c_) || c_->close_wanted) return;
  c_->close_wanted = true;
  c_->close_code = 0;
  c_->close_reason.clear();
  request(*core_, *c_);
}

const proto::KeyBytes& Connection::peer_id() const { return *c_->link.check.peer_id; }
const std::string& Connection::alpn() const { return c_->alpn; }

proto::SocketAddr Connection::remote_addr() const {
  std::lock_guard lk(core_->mu);
  if (c_->conn) {
    if (auto a = from_raw(ngtcp2_conn_get_path(c_->conn)->remote.addr)) return *a;
  }
  return c_->remote;
}

std::expected<std::shared_ptr<Stream>, NetError> Connection::open_stream(Deadline deadline) {
  std::unique_lock lk(core_->mu);
  c_->cv.wait_until(lk, deadline,
                    [&] { return ended(*c_) || ngtcp2_conn_get_streams_bidi_left(c_->conn) > 0; });
  if (ended(*c_)) return std::unexpected(NetError(conn_end_text(*c_)));
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(c_->conn, &id, nullptr);
  if (rv != 0) {
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::unexpected(NetError("timed out waiting for stream credit"));
    return std::unexpected(NetError(std::string("open stream: ") + ngtcp2_strerror(rv)));
  }
  auto s = std::make_shared<StreamState>();
  s->id = id;
  c_->streams.emplace(id, s);
  return std::make_shared<Stream>(core_, c_, s);
}

std::expected<std::shared_ptr<Stream>, NetError> Connection::accept_stream(Deadline deadline) {
  std::unique_lock lk(core_->mu);
  c_->cv.wait_until(lk, deadline, [&] { return ended(*c_) || !c_->incoming.empty(); });
  if (!c_->incoming.empty()) {
    auto s = c_->incoming.front();
    c_->incoming.pop_front();
    return std::make_shared<Stream>(core_, c_, s);
  }
  if (ended(*c_)) return std::unexpected(NetError(conn_end_text(*c_)));
  return std::unexpected(NetError("timed out"));
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lk(core_->mu);
  if (ended(*c_) || c_->close_wanted) return;
  c_->close_wanted = true;
  c_->close_transport = false;
  c_->close_code = code;
  c_->close_reason.assign(reason);
  request(*core_, *c_);
}

std::optional<CloseInfo> Connection::wait_closed(Deadline deadline) {
  std::unique_lock lk(core_->mu);
  c_->cv.wait_until(lk, deadline, [&] { return c_->closed.has_value(); });
  return c_->closed;
}

bool Connection::is_closed() const {
  std::lock_guard lk(core_->mu);
  return c_->closed.has_value();
}

std::optional<Clock::time_point> Connection::last_heard() const {
  std::lock_guard lk(core_->mu);
  if (c_->closed || c_->close_wanted || c_->phase != Phase::Open) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(c_->last_rx));
}

std::chrono::milliseconds Connection::keep_alive() const { return core_->config.keep_alive; }

void Connection::probe() {
  std::lock_guard lk(core_->mu);
  conn_probe(*c_, now_ns());
  request(*core_, *c_);
}

bool Connection::answers_ping(Deadline deadline) {
  const auto asked = Clock::now();
  const auto ask = [&] {
    std::lock_guard lk(core_->mu);
    if (c_->phase == Phase::Open) c_->ping_wanted = true;
    request(*core_, *c_);
  };
  ask();
  // The packet that answers it wakes no waiter: it is looked for in short
  // turns. A write pass that sent nothing (the pacer held it, or the
  // transport had no packet to make then) leaves the ping for a later
  // pass, which nothing else may start soon: it is asked for again.
  constexpr auto kLook = std::chrono::milliseconds(2);
  constexpr auto kAskAgain = std::chrono::milliseconds(50);
  auto asked_last = asked;
  for (;;) {
    const auto heard = last_heard();
    if (!heard) return false;
    if (*heard >= asked) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    if (now - asked_last >= kAskAgain) {
      ask();
      asked_last = now;
    }
    std::this_thread::sleep_for(kLook);
  }
}

void Connection::admit() {
  std::lock_guard lk(core_->mu);
  core_->settle_unproven(*c_);
  request(*core_, *c_);  // the loop recomputes its next timer
}

// ---- Stream

Stream::Stream(std::shared_ptr<EndpointCore> core, std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> s)
    : core_(std::move(core)), conn_(std::move(conn)), s_(std::move(s)) {}

Stream::~Stream() {
  // A reader that goes away returns the credit of what it left unread, so
  // the connection's window does not shrink for good.
  std::lock_guard lk(conn_->io);
  const std::uint64_t unread = s_->recv.size() + s_->taken.size();
  s_->recv.clear();
  s_->taken.clear();
  s_->read_abandoned = true;
  conn_->orphan_credit += unread;
  if (!conn_->io_ended) core_->request_io(*conn_);
}

std::int64_t Stream::id() const { return s_->id; }

std::expected<std::size_t, NetError> Stream::read(std::span<std::uint8_t> buf, Deadline deadline) {
  std::lock_guard reading(s_->read_mu);
  std::unique_lock lk(conn_->io);
  if (s_->taken.empty()) {
    s_->readable.wait_until(lk, deadline,
                            [&] { return !s_->recv.empty() || s_->fin_received || s_->reset || conn_->io_ended; });
    s_->recv.swap(s_->taken);  // all that came, in one move; the loop appends to the emptied block
  }
  if (!s_->taken.empty() && !buf.empty()) {
    lk.unlock();
    const std::size_t got = s_->taken.take(buf.data(), buf.size());
    lk.lock();
    // Credit returns to the peer only as the reader consumes; once the
    // stream closed, only the connection's.
    (s_->closed ? conn_->orphan_credit : s_->credit_to_give) += got;
    if (!conn_->io_ended) core_->request_io(*conn_);
    return got;
  }
  if (s_->fin_received) return 0;
  if (s_->reset) return std::unexpected(NetError("stream reset by peer (code " + std::to_string(s_->reset_code) + ")"));
  if (conn_->io_ended) return std::unexpected(NetError(conn_->io_end_text));
  return std::unexpected(NetError("timed out"));
}

std::expected<void, NetError> Stream::write(std::span<const std::uint8_t> bytes, Deadline deadline) {
  return queue_copied(bytes, deadline, false);
}

std::expected<void, NetError> Stream::write(std::vector<std::uint8_t>&& bytes, Deadline deadline) {
  return queue_owned(std::move(bytes), deadline, false);
}

std::expected<void, NetError> Stream::write_last(std::span<const std::uint8_t> bytes, Deadline deadline) {
  return queue_copied(bytes, deadline, true);
}

std::expected<void, NetError> Stream::write_last(std::vector<std::uint8_t>&& bytes, Deadline deadline) {
  return queue_owned(std::move(bytes), deadline, true);
}

// With `last`, the end is wanted under the same lock as the last piece is
// queued, so the loop never sees that piece without it.
std::expected<void, NetError> Stream::queue_copied(std::span<const std::uint8_t> bytes, Deadline deadline, bool last) {
  std::unique_lock lk(conn_->io);
  while (!bytes.empty() || last) {
    if (auto blocked = wait_send_room(lk, *conn_, *s_, bytes.empty() ? 0 : 1, deadline))
      return std::unexpected(std::move(*blocked));
    std::uint64_t room = STREAM_SEND_BUFFER - (s_->send_end - s_->acked);
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({room, bytes.size(), STREAM_SEND_CHUNK}));
    if (n > 0) {
      s_->send.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      s_->send_end += n;
      bytes = bytes.subspan(n);
    }
    if (last && bytes.empty()) {
      s_->fin_wanted = true;
      s_->writable.notify_all();
      last = false;
    }
    core_->request_io(*conn_);
  }
  return {};
}

std::expected<void, NetError> Stream::queue_owned(std::vector<std::uint8_t>&& bytes, Deadline deadline, bool last) {
  const std::size_t size = bytes.size();
  if (size == 0 || size > STREAM_SEND_CHUNK) return queue_copied(std::span<const std::uint8_t>(bytes), deadline, last);
  std::unique_lock lk(conn_->io);
  if (auto blocked = wait_send_room(lk, *conn_, *s_, size, deadline)) return std::unexpected(std::move(*blocked));
  s_->send.push_back(std::move(bytes));
  s_->send_end += size;
  if (last) {
    s_->fin_wanted = true;
    s_->writable.notify_all();
  }
  core_->request_io(*conn_);
  return {};
}

std::expected<void, NetError> Stream::finish() {
  std::lock_guard lk(conn_->io);
  if (conn_->io_ended) return std::unexpected(NetError(conn_->io_end_text));
  if (s_->fin_wanted) return std::unexpected(NetError("stream already finished"));
  if (s_->stopped || s_->closed) return std::unexpected(NetError("stream closed by peer"));
  s_->fin_wanted = true;
  s_->writable.notify_all();  // a writer waiting for room now fails
  core_->request_io(*conn_);
  return {};
}

}  // namespace kyt::net
