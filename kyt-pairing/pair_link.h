#pragma once
// One pairing connection as both sides of the ceremony use it: the peer's
// node id, the one bidirectional stream of the ceremony, and the attempt's
// time bound. The QUIC form reads and writes against the bound's deadline;
// tests join two sides with in-memory pipes.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-net/quic_endpoint.h"
#include "kyt-pairing/byte_stream.h"
#include "kyt-pairing/pair_frame.h"
#include "kyt-proto/node_key.h"

namespace kyt::pairing {

// Both directions of one stream.
class PairStreamIo : public ByteSink, public ByteSource {};

class PairLink {
 public:
  virtual ~PairLink() = default;
  // The peer's 32-byte node id, as its handshake authenticated it.
  virtual proto::KeyBytes peer_id() const = 0;
  // The stream the peer opens (responder), or the transport's error text.
  virtual std::expected<std::shared_ptr<PairStreamIo>, std::string> accept_stream() = 0;
  // Opens the ceremony's stream (joiner), or the transport's error text.
  virtual std::expected<std::shared_ptr<PairStreamIo>, std::string> open_stream() = 0;
  // True once the attempt's time bound has run out: a failure then is the
  // bound's, not the peer's.
  virtual bool bound_expired() const = 0;
};

// What a read ends with when the peer was not heard in time (see
// QuicPairLink's `unheard` deadline).
inline constexpr std::string_view kNotHeardInTime = "no key exchange in time";

// A QUIC connection under one deadline that every stream operation obeys.
// With `unheard`, the stream accept and every read end by that earlier
// deadline until the ceremony is admitted (`admitted`): a responder whose
// joiner does not try a code in time gives up early.
class QuicPairLink final : public PairLink {
 public:
  QuicPairLink(std::shared_ptr<net::Connection> conn, net::Deadline deadline,
               std::optional<net::Deadline> unheard = std::nullopt);
  proto::KeyBytes peer_id() const override { return conn_->peer_id(); }
  std::expected<std::shared_ptr<PairStreamIo>, std::string> accept_stream() override;
  std::expected<std::shared_ptr<PairStreamIo>, std::string> open_stream() override;
  bool bound_expired() const override { return net::Clock::now() >= deadline_; }
  // The ceremony was admitted: from here only its own deadline holds.
  void admitted();
  // True while not admitted once the `unheard` deadline has passed.
  bool unheard_expired() const;
  net::Connection& connection() { return *conn_; }
  const std::shared_ptr<net::Connection>& shared() const { return conn_; }

 private:
  std::shared_ptr<net::Connection> conn_;
  net::Deadline deadline_;
  // Shared with the streams, which read it at every read.
  std::shared_ptr<std::optional<net::Deadline>> unheard_;
};

// A responder's link whose stream and first frame were taken in before the
// ceremony began, within `link`'s `unheard` bound: the stream it accepts
// gives those bytes again and then reads on, and a failure met while taking
// them in comes back where it was met. So a connection can be heard before
// the node's one ceremony is given to it, and the responder sees the same
// stream as without it.
class HeardPairLink final : public PairLink {
 public:
  explicit HeardPairLink(QuicPairLink& link);
  proto::KeyBytes peer_id() const override { return link_.peer_id(); }
  // The stream once, from its first byte; later calls fail.
  std::expected<std::shared_ptr<PairStreamIo>, std::string> accept_stream() override;
  std::expected<std::shared_ptr<PairStreamIo>, std::string> open_stream() override { return link_.open_stream(); }
  bool bound_expired() const override { return link_.bound_expired(); }
  // Whether the dialer opened a stream at all: a connection it drops before
  // that (the loser of its own race of addresses) began no ceremony.
  bool stream_opened() const { return opened_; }
  // The first frame, when it was a Hello.
  const std::optional<PairHello>& hello() const { return hello_; }

 private:
  QuicPairLink& link_;
  bool opened_ = false;
  std::optional<PairHello> hello_;
  std::expected<std::shared_ptr<PairStreamIo>, std::string> stream_;
  bool taken_ = false;
};

// Two in-memory links joined to each other (tests and scripted peers): the
// stream one side opens is the stream the other accepts.
struct MemoryLinkPair {
  std::shared_ptr<PairLink> joiner;
  std::shared_ptr<PairLink> responder;
};
MemoryLinkPair memory_link_pair(const proto::KeyBytes& joiner_id, const proto::KeyBytes& responder_id);

}  // namespace kyt::pairing
