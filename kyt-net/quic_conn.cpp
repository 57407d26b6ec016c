// One QUIC connection on the event loop: creation, the ngtcp2 callbacks,
// reading packets, the write pass, timers and closing.
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <cstring>

#include "kyt-net/quic_core.h"

namespace kyt::net {

std::uint64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

// A block grown past this is let go when its reader empties it: a stream
// that carried a burst does not keep its room while idle.
constexpr std::size_t kKeptRecvBlock = 256 << 10;

void RecvBlock::append(const std::uint8_t* data, std::size_t len) {
  if (empty()) {
    bytes_.clear();
    pos_ = 0;
  } else if (pos_ > 0 && bytes_.size() + len > bytes_.capacity() && pos_ >= size()) {
    // The read part is at least as large as the unread one: moving the
    // unread tail costs no more than the bytes read since the last move.
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  bytes_.insert(bytes_.end(), data, data + len);
}

std::size_t RecvBlock::take(std::uint8_t* out, std::size_t n) {
  n = std::min(n, size());
  if (n > 0) std::memcpy(out, bytes_.data() + pos_, n);
  pos_ += n;
  if (empty()) {
    if (bytes_.capacity() > kKeptRecvBlock) {
      clear();
    } else {
      bytes_.clear();
      pos_ = 0;
    }
  }
  return n;
}

void RecvBlock::clear() {
  std::vector<std::uint8_t>().swap(bytes_);
  pos_ = 0;
}

void wake_stream(ConnState& c, const std::shared_ptr<StreamState>& s, std::uint8_t which) {
  if (s->wake_pending == 0) c.woken.push_back(s);
  s->wake_pending |= which;
}

void notify_changes(const std::shared_ptr<ConnState>& cp, PendingWakes& wakes, bool everyone) {
  ConnState& c = *cp;
  const bool ended = c.phase != Phase::Handshaking && c.phase != Phase::Open;
  const bool phase_changed = c.phase != c.seen_phase || everyone;
  if (c.wake_conn || phase_changed) {
    c.wake_conn = false;
    c.seen_phase = c.phase;
    wakes.conns.push_back(cp);
  }
  if (ended && phase_changed) {
    {
      std::lock_guard io(c.io);
      c.io_ended = true;
      c.io_end_text = conn_end_text(c);
    }
    // Every stream's reader and writer learns of the end.
    for (auto& [id, s] : c.streams) wakes.streams.emplace_back(s, WAKE_BOTH);
    for (auto& s : c.incoming) wakes.streams.emplace_back(s, WAKE_BOTH);
  }
  for (auto& s : c.woken) wakes.streams.emplace_back(s, std::exchange(s->wake_pending, 0));
  c.woken.clear();
}

void PendingWakes::deliver() {
  for (auto& c : conns) c->cv.notify_all();
  for (auto& [s, which] : streams) {
    if (which & WAKE_READER) s->readable.notify_all();
    if (which & WAKE_WRITER) s->writable.notify_all();
  }
  conns.clear();
  streams.clear();
}

namespace {

ConnState& state(void* user_data) { return *static_cast<ConnState*>(user_data); }

const std::shared_ptr<StreamState>& stream_of(ConnState& c, std::int64_t id, bool create) {
  static const std::shared_ptr<StreamState> kNone;
  auto it = c.streams.find(id);
  if (it != c.streams.end()) return it->second;
  if (!create) return kNone;
  auto s = std::make_shared<StreamState>();
  s->id = id;
  // Streams the peer opened wait for accept_stream.
  bool client_initiated = (id & 1) == 0;
  if (client_initiated != c.client) {
    c.incoming.push_back(s);
    c.wake_conn = true;
  }
  return c.streams.emplace(id, std::move(s)).first->second;
}

std::string alert_text(std::uint64_t code) {
  if (code < 0x100 || code > 0x1ff) return "transport error " + std::to_string(code);
  unsigned alert = static_cast<unsigned>(code - 0x100);
  const char* name = alert == 42    ? "bad certificate"
                     : alert == 116 ? "certificate required"
                     : alert == 120 ? "no application protocol"
                     : alert == 40  ? "handshake failure"
                                    : "alert";
  return "TLS alert " + std::to_string(alert) + " (" + name + ")";
}

// Records a failure for a connect still waiting for its outcome.
void note_failure(ConnState& c, std::string text) {
  if (c.ready || c.failure) return;
  c.wake_conn = true;
  bool mismatch = c.link.check.failure == "node id mismatch";
  if (!c.link.check.failure.empty()) text = c.link.check.failure;
  c.failure = ConnectFailure{mismatch, std::move(text)};
}

void mark_ready(ConnState& c) {
  if (c.ready || c.phase != Phase::Handshaking) return;
  if (!c.link.check.peer_id || c.alpn.empty()) {
    // Closed on the next write pass, outside the callback.
    note_failure(c, c.link.check.peer_id ? "no application protocol" : "peer presented no key");
    c.close_wanted = true;
    c.close_transport = true;
    c.close_code = 0x100 + (c.link.check.peer_id ? 120 : 116);
    c.dirty = true;
    return;
  }
  c.ready = true;
  c.phase = Phase::Open;
  c.wake_conn = true;
  if (c.counted) {
    c.counted = false;
    --c.core->handshaking;
  }
  if (!c.client) {
    if (auto sp = c.core->find(&c)) {
      c.core->accept_queue.push_back(sp);
      c.core->accept_changed = true;
    }
  }
}

int on_handshake_completed(ngtcp2_conn*, void* ud) {
  ConnState& c = state(ud);
  c.alpn = c.tls->selected_alpn();
  // On the accepting side completion is confirmation.
  if (!c.client) mark_ready(c);
  return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* ud) {
  ConnState& c = state(ud);
  if (c.client) mark_ready(c);
  return 0;
}

int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  ConnState& c = state(ud);
  const auto& s = stream_of(c, id, true);  // no count taken per packet
  {
    std::lock_guard io(c.io);
    if (s->read_abandoned)
      c.orphan_credit += len;  // nobody reads it: hand the credit straight back
    else if (len)
      s->recv.append(data, len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  }
  wake_stream(c, s, WAKE_READER);
  return 0;
}

int on_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
  stream_of(state(ud), id, true);
  return 0;
}

int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  ConnState& c = state(ud);
  const auto& s = stream_of(c, id, false);
  if (!s) return 0;
  wake_stream(c, s, WAKE_WRITER);  // a writer may wait for room
  std::lock_guard io(c.io);
  s->acked = std::max(s->acked, offset + len);
  while (!s->send.empty() && s->send_base + s->send.front().size() <= s->acked) {
    s->send_base += s->send.front().size();
    s->send.pop_front();
  }
  return 0;
}

int on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
  ConnState& c = state(ud);
  // The peer may open one more stream for each of its streams that ends.
  bool client_initiated = (id & 1) == 0;
  if (client_initiated != c.client) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  auto s = stream_of(c, id, false);
  if (!s) return 0;
  wake_stream(c, s);
  {
    std::lock_guard io(c.io);
    s->closed = true;
    // The stream leaves `streams`: credit its reader has yet to return, and
    // returns from here on, goes back for the connection alone.
    c.orphan_credit += std::exchange(s->credit_to_give, 0);
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s->fin_received && !s->reset) {
      s->reset = true;
      s->reset_code = code;
    }
  }
  c.streams.erase(id);
  return 0;
}

int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  ConnState& c = state(ud);
  auto s = stream_of(c, id, false);
  if (s) {
    {
      std::lock_guard io(c.io);
      s->reset = true;
      s->reset_code = code;
    }
    wake_stream(c, s);
  }
  return 0;
}

// Marks stream `id`'s sending side shut by the peer and wakes its writer.
void mark_stopped(ConnState& c, std::int64_t id) {
  const auto& s = stream_of(c, id, false);
  if (!s) return;
  {
    std::lock_guard io(c.io);
    s->stopped = true;
  }
  wake_stream(c, s, WAKE_WRITER);
}

int on_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  ConnState& c = state(ud);
  auto s = stream_of(c, id, false);
  if (!s) return 0;
  // Our own reader going away shuts the receiving side only: what this
  // side queued, and its end, still go out.
  std::unique_lock io(c.io);
  if (s->read_abandoned) return 0;
  s->stopped = true;
  io.unlock();
  wake_stream(c, s, WAKE_WRITER);
  return 0;
}

// The peer allows more streams: an open_stream may be waiting for one.
int on_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
  state(ud).wake_conn = true;
  return 0;
}

void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  ConnState& c = state(ud);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c.core->secret.data(), c.core->secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c.core->add_cid(*cid, &c);
  return 0;
}

int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  state(ud).core->remove_cid(*cid);
  return 0;
}

ngtcp2_callbacks callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.stream_open = on_stream_open;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.stream_stop_sending = on_stop_sending;
  cb.extend_max_local_streams_bidi = on_extend_max_local_streams_bidi;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  return cb;
}

void base_settings(const TransportConfig& cfg, ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  if (cfg.initial_rtt.count() > 0) s.initial_rtt = static_cast<ngtcp2_duration>(cfg.initial_rtt.count()) * NGTCP2_MILLISECONDS;
  s.max_tx_udp_payload_size = MAX_UDP_PAYLOAD;
  // Congestion control by measured bandwidth and round trip (BBRv2). The
  // library's CUBIC stops growing its window at about three times the
  // highest delivery rate seen times the lowest round trip ever seen. On a
  // local network that lowest round trip is tens of microseconds, while
  // the smoothed one under a bulk load (both event loops busy, threads
  // waiting for a core) is several times more: the window stayed near 50
  // packets and a bulk stream between two daemons spent most of its time
  // waiting for acknowledgements. BBRv2 keeps at least three send quanta
  // in flight, paces by its bandwidth estimate and still cuts its window
  // on loss.
  s.cc_algo = NGTCP2_CC_ALGO_BBR2;
  s.max_window = 4 * CONN_WINDOW;
  s.max_stream_window = 4 * STREAM_WINDOW;
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = 128;
  p.initial_max_streams_uni = 0;
  p.initial_max_stream_data_bidi_local = STREAM_WINDOW;
  p.initial_max_stream_data_bidi_remote = STREAM_WINDOW;
  p.initial_max_data = CONN_WINDOW;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.idle_timeout.count()) * NGTCP2_MILLISECONDS;
}

struct PathStore {
  RawSockAddr local, remote;
  ngtcp2_path path{};
  PathStore(const proto::SocketAddr& l, const proto::SocketAddr& r) : local(to_raw(l)), remote(to_raw(r)) {
    path.local = {local.get(), local.len};
    path.remote = {remote.get(), remote.len};
  }
};

// The endpoint's keep-alive interval (0: none).
void set_keep_alive(ConnState& c) {
  auto ka = c.core->config.keep_alive.count();
  ngtcp2_conn_set_keep_alive_timeout(c.conn, ka > 0 ? static_cast<ngtcp2_duration>(ka) * NGTCP2_MILLISECONDS : 0);
}

void start_close(ConnState& c, const ngtcp2_connection_close_error& ccerr, CloseInfo info) {
  if (c.phase == Phase::Closing || c.phase == Phase::Draining || c.phase == Phase::Gone) return;
  if (!c.closed) c.closed = std::move(info);
  std::vector<std::uint8_t> buf(MAX_UDP_PAYLOAD);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto now = now_ns();
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now);
  if (n <= 0) {
    c.phase = Phase::Gone;
    return;
  }
  buf.resize(static_cast<std::size_t>(n));
  c.core->send_packet(c.sock, c.local, c.remote, buf.data(), buf.size());
  c.close_pkt = std::move(buf);
  c.phase = Phase::Closing;
  c.close_until = now + 3 * ngtcp2_conn_get_pto(c.conn);
  c.close_resend_at = now + ngtcp2_conn_get_pto(c.conn);
}

void handle_error(ConnState& c, int rv) {
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_conn_get_connection_close_error(c.conn, &ccerr);
    CloseInfo info;
    info.by_peer = true;
    info.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    info.code = ccerr.error_code;
    if (ccerr.reason) info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    note_failure(c, info.application ? "peer closed the connection (code " + std::to_string(info.code) + ")"
                                     : "peer refused the handshake: " + alert_text(info.code));
    if (!c.closed) c.closed = std::move(info);
    c.phase = Phase::Draining;
    c.close_until = now_ns() + 3 * ngtcp2_conn_get_pto(c.conn);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    bool idle = rv != NGTCP2_ERR_DROP_CONN;
    note_failure(c, idle ? "timed out" : "connection dropped");
    if (!c.closed) c.closed = CloseInfo{false, 0, idle ? "idle timeout" : "dropped", false, idle};
    c.phase = Phase::Gone;
    return;
  }
  ngtcp2_connection_close_error ccerr{};
  std::string text;
  if (rv == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    text = "handshake failed: " + alert_text(0x100 + alert);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    text = std::string("transport error: ") + ngtcp2_strerror(rv);
  }
  note_failure(c, text);
  start_close(c, ccerr, CloseInfo{false, ccerr.error_code, text, false, false});
}

// Returns the credit of what readers took, and of what nobody will read,
// to the peer. What the handles left is collected under `io` and handed to
// ngtcp2 after it is let go.
void give_credit(ConnState& c) {
  std::uint64_t total = 0;
  auto& returns = c.credit_returns;
  returns.clear();
  {
    std::lock_guard io(c.io);
    total = std::exchange(c.orphan_credit, 0);
    for (auto& [id, s] : c.streams) {
      bool shut = false;
      if (s->read_abandoned && !s->fin_received && !s->reset && !s->closed) {
        shut = true;
        s->fin_received = true;  // asked once
      }
      if (shut || s->credit_to_give > 0) returns.push_back({id, std::exchange(s->credit_to_give, 0), shut});
    }
  }
  for (const auto& r : returns) {
    if (r.shut_read) ngtcp2_conn_shutdown_stream_read(c.conn, r.id, 0);
    if (r.credit == 0) continue;
    ngtcp2_conn_extend_max_stream_offset(c.conn, r.id, r.credit);
    total += r.credit;
  }
  if (total) ngtcp2_conn_extend_max_offset(c.conn, total);
}

// Whether `s` has bytes or its end to hand to ngtcp2; with c.io.
bool has_unsent(const StreamState& s) {
  return !s.blocked && !s.stopped && !s.closed && (s.send_next < s.send_end || (s.fin_wanted && !s.fin_sent));
}

}  // namespace

std::expected<void, NetError> conn_init_client(EndpointCore& core, ConnState& c, const proto::KeyBytes& pinned) {
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = scid.datalen = CID_LEN;
  randombytes_buf(dcid.data, CID_LEN);
  randombytes_buf(scid.data, CID_LEN);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  base_settings(core.config, s, p);
  PathStore path(c.local, c.remote);
  auto cb = callbacks(true);
  int rv = ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path.path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, &c);
  if (rv != 0) return std::unexpected(std::string("connection setup: ") + ngtcp2_strerror(rv));
  c.link.conn = c.conn;
  c.link.check.pinned = pinned;
  auto tls = TlsSession::client(*core.cred, c.alpn, c.link);
  if (!tls) return std::unexpected(tls.error());
  c.tls = std::make_unique<TlsSession>(std::move(*tls));
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls->get());
  set_keep_alive(c);
  core.add_cid(scid, &c);
  return {};
}

std::expected<void, NetError> conn_init_server(EndpointCore& core, ConnState& c, const ngtcp2_pkt_hd& hd,
                                                 const ngtcp2_cid* odcid, bool retried) {
  ngtcp2_cid scid{};
  scid.datalen = CID_LEN;
  randombytes_buf(scid.data, CID_LEN);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  base_settings(core.config, s, p);
  if (retried) {
    s.token = hd.token;
    p.original_dcid = *odcid;
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
  } else {
    p.original_dcid = hd.dcid;
  }
  p.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, core.secret.data(), core.secret.size(), &scid);
  PathStore path(c.local, c.remote);
  auto cb = callbacks(false);
  int rv = ngtcp2_conn_server_new(&c.conn, &hd.scid, &scid, &path.path, hd.version, &cb, &s, &p, nullptr, &c);
  if (rv != 0) return std::unexpected(std::string("connection setup: ") + ngtcp2_strerror(rv));
  c.link.conn = c.conn;
  auto tls = TlsSession::server(*core.cred, core.alpns, c.link);
  if (!tls) return std::unexpected(tls.error());
  c.tls = std::make_unique<TlsSession>(std::move(*tls));
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls->get());
  set_keep_alive(c);
  core.add_cid(scid, &c);
  c.extra_cids.push_back(cid_key(hd.dcid));
  core.by_cid[cid_key(hd.dcid)] = &c;
  return {};
}

void conn_read(ConnState& c, const proto::SocketAddr& local, const proto::SocketAddr& remote,
               const std::uint8_t* data, std::size_t len) {
  auto now = now_ns();
  if (c.phase == Phase::Closing) {
    // Answer late packets with the close packet, at most once per PTO.
    if (now >= c.close_resend_at && !c.close_pkt.empty()) {
      c.core->send_packet(c.sock, c.local, c.remote, c.close_pkt.data(), c.close_pkt.size());
      c.close_resend_at = now + ngtcp2_conn_get_pto(c.conn);
    }
    return;
  }
  if (c.phase == Phase::Draining || c.phase == Phase::Gone) return;
  PathStore path(local, remote);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path.path, &pi, data, len, now);
  c.dirty = true;
  if (rv != 0) {
    handle_error(c, rv);
    return;
  }
  c.last_rx = now;
  c.unreachable_at = 0;
  c.probe_at = 0;
}

std::uint64_t unreachable_grace(const ConnState& c) {
  constexpr std::uint64_t kFloor = 500'000'000ULL;  // ns
  return std::max<std::uint64_t>(kFloor, 3 * ngtcp2_conn_get_pto(c.conn));
}

std::uint64_t probe_grace(const ConnState& c) {
  constexpr std::uint64_t kFloor = 1'500'000'000ULL;  // ns
  return std::max<std::uint64_t>(kFloor, 3 * ngtcp2_conn_get_pto(c.conn));
}

void conn_peer_unreachable(ConnState& c, std::uint64_t now) {
  if (c.phase != Phase::Open || c.unreachable_at != 0) return;
  c.unreachable_at = now;
  c.dirty = true;
}

void conn_probe(ConnState& c, std::uint64_t now) {
  if (c.phase != Phase::Open || c.probe_at != 0) return;
  c.probe_at = now;
  c.ping_wanted = true;
  c.dirty = true;
}

bool conn_take_reset(ConnState& c, const proto::SocketAddr& local, const proto::SocketAddr& remote,
                     const std::uint8_t* data, std::size_t len) {
  if (c.phase != Phase::Open && c.phase != Phase::Handshaking) return false;
  if (c.local != local || c.remote != remote) return false;
  // ngtcp2 drops a packet it cannot decrypt, but first compares its tail
  // with the reset tokens the peer gave for this path; a match drains.
  PathStore path(local, remote);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path.path, &pi, data, len, now_ns());
  c.dirty = true;
  if (rv != NGTCP2_ERR_DRAINING) return false;
  note_failure(c, "connection reset by peer");
  if (!c.closed) c.closed = CloseInfo{false, 0, std::string(kStatelessResetReason), true, false};
  c.phase = Phase::Draining;
  c.close_until = now_ns() + 3 * ngtcp2_conn_get_pto(c.conn);
  return true;
}

namespace {

// When an unadmitted incoming connection is closed; none for the others.
std::optional<std::uint64_t> unproven_expiry(const ConnState& c) {
  const auto limit = c.core->config.unproven_deadline;
  if (!c.unproven || c.close_wanted || limit.count() <= 0) return std::nullopt;
  return c.born + static_cast<std::uint64_t>(limit.count()) * 1'000'000ULL;
}

}  // namespace

std::uint64_t conn_expiry(const ConnState& c) {
  if (c.phase == Phase::Gone) return 0;
  if (c.phase == Phase::Closing || c.phase == Phase::Draining) return c.close_until;
  std::uint64_t quic = ngtcp2_conn_get_expiry(c.conn);
  if (c.unreachable_at != 0) quic = std::min(quic, c.unreachable_at + unreachable_grace(c));
  if (c.probe_at != 0) quic = std::min(quic, c.probe_at + probe_grace(c));
  if (auto ends = unproven_expiry(c)) return std::min(quic, *ends);
  return quic;
}

void conn_on_timer(ConnState& c, std::uint64_t now) {
  if (c.phase == Phase::Gone) return;
  if (c.phase == Phase::Closing || c.phase == Phase::Draining) {
    if (now >= c.close_until) c.phase = Phase::Gone;
    return;
  }
  if (auto ends = unproven_expiry(c); ends && now >= *ends) {
    // Nobody vouched for the peer in time: it gives its place back.
    c.close_wanted = true;
    c.close_transport = false;
    c.close_code = 0;
    c.close_reason = "not admitted in time";
    c.dirty = true;
    return;
  }
  if (c.phase == Phase::Open && c.unreachable_at != 0 && now >= c.unreachable_at + unreachable_grace(c)) {
    // Nothing listens on the peer's port and the peer said nothing since:
    // its process is gone, and waiting out the idle timer would only hold
    // what is sent on the connection.
    note_failure(c, "peer unreachable: nothing listens on its port");
    if (!c.closed) c.closed = CloseInfo{false, 0, std::string(kPeerUnreachableReason), false, false};
    c.phase = Phase::Gone;
    return;
  }
  if (c.phase == Phase::Open && c.probe_at != 0 && now >= c.probe_at + probe_grace(c)) {
    // The peer answered nothing to a ping (its port answered for a
    // connection it does not know, or a newer connection from it came):
    // the process that held this connection is gone, and what is sent on
    // it would wait for the idle timer.
    note_failure(c, "the peer lost the connection: no answer to a probe");
    if (!c.closed) c.closed = CloseInfo{false, 0, std::string(kPeerLostReason), false, false};
    c.phase = Phase::Gone;
    return;
  }
  if (ngtcp2_conn_get_expiry(c.conn) > now) return;
  int rv = ngtcp2_conn_handle_expiry(c.conn, now);
  c.dirty = true;
  if (rv != 0) handle_error(c, rv);
}

void conn_fail(ConnState& c, std::string text) {
  note_failure(c, text);
  if (!c.closed) c.closed = CloseInfo{false, 0, std::move(text), false, false};
  c.phase = Phase::Gone;
}

void conn_flush(ConnState& c) {
  if (c.phase != Phase::Handshaking && c.phase != Phase::Open) return;
  if (c.close_wanted) {
    ngtcp2_connection_close_error ccerr{};
    bool transport = c.close_transport;
    if (transport) {
      ccerr.type = NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT;
      ccerr.error_code = c.close_code;
    } else {
      ngtcp2_connection_close_error_set_application_error(
          &ccerr, c.close_code, reinterpret_cast<const std::uint8_t*>(c.close_reason.data()), c.close_reason.size());
    }
    note_failure(c, "connect cancelled");
    start_close(c, ccerr, CloseInfo{!transport, c.close_code, c.close_reason, false, false});
    return;
  }
  give_credit(c);
  for (auto& [id, s] : c.streams) s->blocked = false;
  // Packets are written one after another into `batch` and go out together
  // while they share a path and a size (only the last may be shorter). The
  // buffer lives on the endpoint loop's stack: a thread-local array would be
  // zeroed in every process start-up, network or not, and the same buffer
  // on the heap measured at well under half the bulk throughput.
  std::uint8_t batch[MAX_UDP_PAYLOAD * GSO_MAX_SEGMENTS];
  std::size_t batch_len = 0, batch_segment = 0;
  proto::SocketAddr batch_local, batch_remote;
  const auto send_batch = [&] {
    if (batch_len > 0) c.core->send_packets(c.sock, batch_local, batch_remote, batch, batch_len, batch_segment);
    batch_len = 0;
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto now = now_ns();
  std::size_t max_pkts = std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(c.conn) / MAX_UDP_PAYLOAD);
  std::size_t sent = 0;
  // A ping out of turn: the keep-alive is due at once for this pass (a
  // packet with nothing else to carry then carries a ping), and back to
  // its interval after it.
  const bool ping = std::exchange(c.ping_wanted, false);
  if (ping) ngtcp2_conn_set_keep_alive_timeout(c.conn, 1);
  for (;;) {
    StreamState* s = nullptr;
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    std::uint64_t covered = 0;  // the stream offset where what `vec` holds ends
    {
      // The queue is looked at under `io`; the chunks `vec` points into
      // stay put after it is let go (see StreamState::send), while ngtcp2
      // protects and writes the packet.
      std::lock_guard io(c.io);
      for (auto& [id, st] : c.streams)
        if (has_unsent(*st)) {
          s = st.get();
          break;
        }
      if (s) {
        sid = s->id;
        std::uint64_t off = s->send_base;
        covered = s->send_next;
        for (auto& chunk : s->send) {
          std::uint64_t end = off + chunk.size();
          if (end > s->send_next && nvec < 16) {
            std::size_t skip = s->send_next > off ? static_cast<std::size_t>(s->send_next - off) : 0;
            vec[nvec++] = {chunk.data() + skip, chunk.size() - skip};
            covered = end;
          }
          off = end;
        }
        // The end goes out only with the last queued byte: with more chunks
        // queued than one write takes, an earlier end would cut the stream.
        if (s->fin_wanted && covered == s->send_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize ndata = -1;
    std::uint8_t* buf = batch + batch_len;
    auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf, MAX_UDP_PAYLOAD, &ndata, flags, sid, vec, nvec, now);
    auto advance = [&] {
      if (!s || ndata < 0) return;
      s->send_next += static_cast<std::uint64_t>(ndata);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->send_next == covered) s->fin_sent = true;
    };
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_SHUT_WR && s) {
        // The peer asked us to stop sending (ngtcp2 answered it with a
        // reset): nothing queued will go out, and a writer waiting for
        // room is told rather than left to its deadline.
        mark_stopped(c, sid);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s) s->blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        advance();
        continue;
      }
      send_batch();
      handle_error(c, static_cast<int>(n));
      return;
    }
    advance();
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    auto local = from_raw(ps.path.local.addr), remote = from_raw(ps.path.remote.addr);
    const proto::SocketAddr& to_local = local ? *local : c.local;
    const proto::SocketAddr& to_remote = remote ? *remote : c.remote;
    if (batch_len > 0 && (len > batch_segment || to_local != batch_local || to_remote != batch_remote)) {
      // This packet cannot join the batch: the batch goes, the packet
      // starts the next one.
      std::uint8_t packet[MAX_UDP_PAYLOAD];
      std::memcpy(packet, buf, len);
      send_batch();
      std::memcpy(batch, packet, len);
    }
    if (batch_len == 0) {
      batch_segment = len;
      batch_local = to_local;
      batch_remote = to_remote;
    }
    batch_len += len;
    if (len < batch_segment || batch_len + MAX_UDP_PAYLOAD > sizeof batch) send_batch();
    if (++sent >= max_pkts) {
      c.dirty = true;  // more to send after the pacer allows
      break;
    }
  }
  send_batch();
  if (ping) {
    set_keep_alive(c);
    // Nothing went out this pass (the pacer held it): the ping goes with
    // the next one.
    if (sent == 0) c.ping_wanted = true;
  }
  ngtcp2_conn_update_pkt_tx_time(c.conn, now);
}

void conn_free(ConnState& c) {
  if (!c.conn) return;
  std::vector<ngtcp2_cid> scids(ngtcp2_conn_get_num_scid(c.conn));
  ngtcp2_conn_get_scid(c.conn, scids.data());
  for (const auto& id : scids) c.core->remove_cid(id);
  for (const auto& k : c.extra_cids) c.core->by_cid.erase(k);
  ngtcp2_conn_del(c.conn);
  c.conn = nullptr;
  c.link.conn = nullptr;
  c.tls.reset();
  c.close_pkt.clear();
  c.close_pkt.shrink_to_fit();
}

}  // namespace kyt::net
