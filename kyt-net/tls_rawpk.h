#pragma once
// TLS 1.3 for QUIC with Ed25519 raw public keys on both sides: one
// credential per endpoint (the node key) and one session per connection.
// The peer check runs inside the handshake: the peer must present a raw
// Ed25519 key, and a dialing connection compares it with the pinned id in
// constant time. No session tickets, no early data.
#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kyt-net/net_error.h"
#include "kyt-proto/node_key.h"

struct ngtcp2_conn;
struct ngtcp2_crypto_conn_ref;

namespace kyt::net {

// How a dialing connection presents itself. Only RawKey is used by the
// system; the other two exist so tests can show that the acceptor refuses
// them.
enum class ClientIdentity { RawKey, X509, None };

// What ties a TLS session to its QUIC connection: ngtcp2's helper finds the
// connection through `ref` (the session pointer), and the peer check reads
// and writes `check` through the same pointer. Must not move once a session
// uses it.
struct TlsPeerCheck {
  std::optional<proto::KeyBytes> pinned;   // dialing side: the id dialed
  std::optional<proto::KeyBytes> peer_id;  // set once the peer's key passed
  std::string failure;                     // why the peer was refused
};
struct QuicTlsLink {
  QuicTlsLink();
  QuicTlsLink(const QuicTlsLink&) = delete;
  QuicTlsLink& operator=(const QuicTlsLink&) = delete;
  ngtcp2_crypto_conn_ref* ref();
  ngtcp2_conn* conn = nullptr;
  TlsPeerCheck check;

 private:
  alignas(void*) unsigned char ref_storage_[2 * sizeof(void*)];
};

class TlsCredentials {
 public:
  // Credentials holding the node key (seed) and its public key.
  static std::expected<TlsCredentials, NetError> make(const proto::KeyBytes& secret,
                                                         const proto::KeyBytes& public_key,
                                                         ClientIdentity identity = ClientIdentity::RawKey);
  TlsCredentials(TlsCredentials&& o) noexcept;
  TlsCredentials& operator=(TlsCredentials&& o) noexcept;
  TlsCredentials(const TlsCredentials&) = delete;
  ~TlsCredentials();

  gnutls_certificate_credentials_t get() const { return cred_; }
  ClientIdentity identity() const { return identity_; }

 private:
  TlsCredentials() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  ClientIdentity identity_ = ClientIdentity::RawKey;
};

// A TLS session configured for one QUIC connection and tied to `link`.
class TlsSession {
 public:
  static std::expected<TlsSession, NetError> client(const TlsCredentials& cred,
                                                       const std::string& alpn,
                                                       QuicTlsLink& link);
  static std::expected<TlsSession, NetError> server(const TlsCredentials& cred,
                                                       const std::vector<std::string>& alpns,
                                                       QuicTlsLink& link);
  TlsSession(TlsSession&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  TlsSession& operator=(TlsSession&& o) noexcept;
  TlsSession(const TlsSession&) = delete;
  ~TlsSession();

  gnutls_session_t get() const { return s_; }
  // The negotiated application protocol, empty when none.
  std::string selected_alpn() const;

 private:
  explicit TlsSession(gnutls_session_t s) : s_(s) {}
  gnutls_session_t s_ = nullptr;
};

}  // namespace kyt::net
