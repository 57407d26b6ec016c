/*
 * Builds TLS 1.3 sessions for QUIC in which a node is known by its raw Ed25519 key instead of a
 * certificate chain. TlsCredentials::make loads the key pair and installs verify_peer; new_session
 * configures a session with those credentials and points it at a QuicTlsLink, and client and
 * server then add their protocol names. During the handshake verify_peer finds the link through
 * the session pointer and leaves there the peer's id or the reason for refusing it. Credentials
 * and link must therefore outlive the session.
 */
#include "kyt-net/tls_rawpk.h"

#include "kyt-net/tls_library.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>
#include <ctime>

#include "kyt-proto/constant_time.h"

namespace kyt::net {

namespace {

// TLS 1.3 only, raw public keys only, Ed25519 signatures only, the QUIC
// ciphers, no middlebox compatibility records.
constexpr const char* PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE";
// Differs from PRIORITY only in the client's certificate type: the client offers X.509 but still
// expects a raw key from the server.
constexpr const char* PRIORITY_X509_CLIENT =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-CTYPE-ALL:+CTYPE-CLI-X509:+CTYPE-SRV-RAWPK:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE";

std::string gnutls_text(const char* what, int rc) { return std::string(what) + ": " + gnutls_strerror(rc); }

// The ngtcp2 crypto callbacks reach the connection through here, so link->conn must be set before
// the handshake is driven.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicTlsLink*>(ref->user_data)->conn; }

QuicTlsLink* link_of(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return ref ? static_cast<QuicTlsLink*>(ref->user_data) : nullptr;
}

// The peer check: a single raw Ed25519 key, equal to the pin when dialing.
int verify_peer(gnutls_session_t s) {
  QuicTlsLink* link = link_of(s);
  // Without a link there is nowhere to record a reason, so this refusal carries none.
  if (!link) return GNUTLS_E_CERTIFICATE_ERROR;
  auto refuse = [&](const char* why) {
    // The reason is kept on the link because GnuTLS passes on only the error code.
    link->check.failure = why;
    return GNUTLS_E_CERTIFICATE_ERROR;
  };
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK)
    return refuse("peer presented no raw public key");
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  // A raw public key has no chain, so exactly one entry is accepted; two entries are refused even
  // if the first is good.
  if (!certs || n != 1) return refuse("peer presented no raw public key");
  gnutls_pubkey_t pk = nullptr;
  if (gnutls_pubkey_init(&pk) < 0) return refuse("out of memory");
  proto::KeyBytes id{};
  bool ok = false;
  // The entry is a DER public key structure, not the bare 32 bytes, so it is parsed and its
  // algorithm checked before the key is exported.
  if (gnutls_pubkey_import(pk, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_pubkey_get_pk_algorithm(pk, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{};
    if (gnutls_pubkey_export_ecc_raw(pk, &curve, &x, nullptr) >= 0) {
      ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32;
      if (ok) std::memcpy(id.data(), x.data, 32);
      // The export allocates x, so it is freed whether or not the curve and length fit; id already
      // holds its own copy.
      gnutls_free(x.data);
    }
  }
  gnutls_pubkey_deinit(pk);
  if (!ok) return refuse("peer key is not an Ed25519 key");
  // An accepting side has no pin: there, a well-formed Ed25519 key passes and its owner is
  // identified by peer_id.
  if (link->check.pinned && !proto::constant_time_equal(*link->check.pinned, id))
    return refuse("node id mismatch");
  // Set only after every check has passed, so a refused key never appears as the peer's id.
  link->check.peer_id = id;
  return 0;
}

// A self-signed X.509 certificate over the key (only for refusal tests).
int add_x509(gnutls_certificate_credentials_t cred, gnutls_privkey_t priv, gnutls_pubkey_t pub) {
  // On success the credentials own priv; on failure it stays with the caller. pub stays with the
  // caller either way.
  gnutls_x509_crt_t crt = nullptr;
  int rc = gnutls_x509_crt_init(&crt);
  if (rc < 0) return rc;
  unsigned char serial = 1;
  std::time_t now = std::time(nullptr);
  // Valid from an hour ago, which tolerates a small clock difference, until a day from now.
  // Signing comes last because it covers the fields set before it.
  if ((rc = gnutls_x509_crt_set_version(crt, 3)) < 0 || (rc = gnutls_x509_crt_set_serial(crt, &serial, 1)) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(crt, now - 3600)) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(crt, now + 86400)) < 0 ||
      (rc = gnutls_x509_crt_set_dn(crt, "CN=test", nullptr)) < 0 ||
      (rc = gnutls_x509_crt_set_pubkey(crt, pub)) < 0 ||
      (rc = gnutls_x509_crt_privkey_sign(crt, crt, priv, GNUTLS_DIG_UNKNOWN, 0)) < 0) {
    gnutls_x509_crt_deinit(crt);
    return rc;
  }
  gnutls_pcert_st pcert{};
  rc = gnutls_pcert_import_x509(&pcert, crt, 0);
  // The pcert holds its own encoded copy of the certificate, so crt can go before the result is
  // checked.
  gnutls_x509_crt_deinit(crt);
  if (rc < 0) return rc;
  rc = gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, priv);
  if (rc < 0) gnutls_pcert_deinit(&pcert);
  return rc;
}

}  // namespace

// The ngtcp2 reference is built in raw storage inside the object and holds this object's address,
// so a link must stay where it was constructed while a session uses it.
QuicTlsLink::QuicTlsLink() {
  static_assert(sizeof(ngtcp2_crypto_conn_ref) <= sizeof(ref_storage_));
  auto* r = new (ref_storage_) ngtcp2_crypto_conn_ref{};
  r->get_conn = get_conn;
  r->user_data = this;
}

ngtcp2_crypto_conn_ref* QuicTlsLink::ref() { return std::launder(reinterpret_cast<ngtcp2_crypto_conn_ref*>(ref_storage_)); }

std::expected<TlsCredentials, NetError> TlsCredentials::make(const proto::KeyBytes& secret,
                                                                const proto::KeyBytes& public_key,
                                                                ClientIdentity identity) {
  // Must come before any other GnuTLS call, since the library may not have been set up yet.
  if (!tls_library_ready()) return std::unexpected(std::string("TLS library initialisation failed"));
  TlsCredentials c;
  c.identity_ = identity;
  int rc = gnutls_certificate_allocate_credentials(&c.cred_);
  if (rc < 0) return std::unexpected(gnutls_text("credentials", rc));
  // Installed before the identity is looked at, so a client that presents no key of its own still
  // checks the server's. From here on, c frees the credentials on every early return.
  gnutls_certificate_set_verify_function(c.cred_, verify_peer);
  if (identity == ClientIdentity::None) return c;
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  // GnuTLS takes non-const pointers, but these two are inputs only. The secret is the 32-byte
  // Ed25519 seed and x the public key that belongs to it.
  gnutls_datum_t k{const_cast<unsigned char*>(secret.data()), 32};
  gnutls_datum_t x{const_cast<unsigned char*>(public_key.data()), 32};
  if ((rc = gnutls_privkey_init(&priv)) < 0) return std::unexpected(gnutls_text("private key", rc));
  if ((rc = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) < 0) {
    gnutls_privkey_deinit(priv);
    return std::unexpected(gnutls_text("private key", rc));
  }
  if ((rc = gnutls_pubkey_init(&pub)) < 0 ||
      (rc = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr)) < 0) {
    // pub is still null when its init was what failed.
    if (pub) gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return std::unexpected(gnutls_text("public key", rc));
  }
  if (identity == ClientIdentity::X509) {
    rc = add_x509(c.cred_, priv, pub);
    // The certificate carries its own copy of the public key, so pub is released on success and
    // failure alike.
    gnutls_pubkey_deinit(pub);
    if (rc < 0) {
      gnutls_privkey_deinit(priv);
      return std::unexpected(gnutls_text("certificate", rc));
    }
    return c;
  }
  gnutls_pcert_st pcert{};
  // The pcert takes the public key; the credentials take both.
  if ((rc = gnutls_pcert_import_rawpk(&pcert, pub, 0)) < 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return std::unexpected(gnutls_text("raw public key", rc));
  }
  // Once the import has succeeded, pub belongs to the pcert, so a failure here releases the pcert
  // and priv but not pub a second time.
  if ((rc = gnutls_certificate_set_key(c.cred_, nullptr, 0, &pcert, 1, priv)) < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return std::unexpected(gnutls_text("credentials", rc));
  }
  return c;
}

// The source is left with null, so that only one object frees the credentials.
TlsCredentials::TlsCredentials(TlsCredentials&& o) noexcept
    : cred_(std::exchange(o.cred_, nullptr)), identity_(o.identity_) {}

TlsCredentials& TlsCredentials::operator=(TlsCredentials&& o) noexcept {
  if (this != &o) {
    if (cred_) gnutls_certificate_free_credentials(cred_);
    cred_ = std::exchange(o.cred_, nullptr);
    identity_ = o.identity_;
  }
  return *this;
}

TlsCredentials::~TlsCredentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

namespace {

std::expected<gnutls_session_t, NetError> new_session(unsigned flags, const TlsCredentials& cred,
                                                          QuicTlsLink& link, bool client) {
  gnutls_session_t s = nullptr;
  // GnuTLS ignores the raw key types in the priority string unless GNUTLS_ENABLE_RAWPK is given.
  // Without tickets no session is resumed, so each connection runs the full peer check. QUIC does
  // not use the EndOfEarlyData message.
  int rc = gnutls_init(&s, flags | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return std::unexpected(gnutls_text("tls session", rc));
  // Reads rc by reference, so the text describes the latest failure; callers must assign rc before
  // calling it.
  auto fail = [&](const char* what) {
    gnutls_deinit(s);
    return std::unexpected(gnutls_text(what, rc));
  };
  rc = client ? ngtcp2_crypto_gnutls_configure_client_session(s) : ngtcp2_crypto_gnutls_configure_server_session(s);
  if (rc != 0) {
    // The ngtcp2 helper's result is not a GnuTLS code, so one is substituted for gnutls_strerror
    // to describe.
    rc = GNUTLS_E_INTERNAL_ERROR;
    return fail("quic tls setup");
  }
  const char* prio = cred.identity() == ClientIdentity::X509 ? PRIORITY_X509_CLIENT : PRIORITY;
  if ((rc = gnutls_priority_set_direct(s, prio, nullptr)) < 0) return fail("tls priority");
  if ((rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred.get())) < 0) return fail("tls credentials");
  // Both verify_peer and the ngtcp2 callbacks expect the conn_ref as the session pointer, not the
  // link itself.
  gnutls_session_set_ptr(s, link.ref());
  return s;
}

}  // namespace

std::expected<TlsSession, NetError> TlsSession::client(const TlsCredentials& cred, const std::string& alpn,
                                                          QuicTlsLink& link) {
  auto s = new_session(GNUTLS_CLIENT, cred, link, true);
  if (!s) return std::unexpected(s.error());
  // Takes ownership at once, so that a failure below frees the session.
  TlsSession out(*s);
  gnutls_datum_t p{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                   static_cast<unsigned>(alpn.size())};
  // One protocol is offered and it is mandatory: a server that does not share it fails the
  // handshake.
  int rc = gnutls_alpn_set_protocols(*s, &p, 1, GNUTLS_ALPN_MANDATORY);
  if (rc < 0) return std::unexpected(gnutls_text("alpn", rc));
  // The node id is the name: no server name indication is sent.
  return out;
}

std::expected<TlsSession, NetError> TlsSession::server(const TlsCredentials& cred,
                                                          const std::vector<std::string>& alpns,
                                                          QuicTlsLink& link) {
  auto s = new_session(GNUTLS_SERVER, cred, link, false);
  if (!s) return std::unexpected(s.error());
  TlsSession out(*s);
  // Without this the server would not ask for a client key, and a client could connect without an
  // id.
  gnutls_certificate_server_set_request(*s, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> list;
  for (const auto& a : alpns)
    list.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  // Server precedence makes the order of alpns count: with {A, B} here and a client offering B
  // then A, A is chosen.
  int rc = gnutls_alpn_set_protocols(*s, list.data(), static_cast<unsigned>(list.size()),
                                     GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  if (rc < 0) return std::unexpected(gnutls_text("alpn", rc));
  return out;
}

TlsSession& TlsSession::operator=(TlsSession&& o) noexcept {
  if (this != &o) {
    if (s_) gnutls_deinit(s_);
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}

TlsSession::~TlsSession() {
  if (s_) gnutls_deinit(s_);
}

std::string TlsSession::selected_alpn() const {
  // Empty before a protocol has been agreed, and for a moved-from session. The name is copied
  // because p points into the session's memory.
  gnutls_datum_t p{};
  if (!s_ || gnutls_alpn_get_selected_protocol(s_, &p) < 0) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

}  // namespace kyt::net
