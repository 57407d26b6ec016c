#pragma once
// A handshake flood for tests and benchmarks: many QUIC connections to one
// node from endpoints with throwaway keys, each bound to its own loopback
// address. Every connection completes its handshake on the subnet protocol
// and then says nothing, as a stranger without membership would.
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kyt-net/endpoint_bind.h"
#include "kyt-net/quic_endpoint.h"

namespace kyt::net::testing {

class QuicFlood {
 public:
  // `sources` client endpoints at 127.0.0.<first_host>, 127.0.0.<first_host
  // + 1>, … (any 127/8 address is the loopback's).
  explicit QuicFlood(std::size_t sources = 16, unsigned first_host = 20) {
    for (std::size_t i = 0; i < sources; ++i) {
      proto::KeyBytes secret;
      randombytes_buf(secret.data(), secret.size());
      const std::string at = "127.0.0." + std::to_string(first_host + i) + ":0";
      auto ep = Endpoint::bind(secret, {std::string(ALPN_NET)}, {*proto::SocketAddr::parse(at)},
                               quic_transport_config());
      if (ep) sources_.push_back(*ep);
    }
  }
  ~QuicFlood() { stop(); }
  QuicFlood(const QuicFlood&) = delete;
  QuicFlood& operator=(const QuicFlood&) = delete;

  bool ok() const { return !sources_.empty(); }

  // Starts `count` connects to `target`, pinned to `id`, spread over the
  // sources (each call goes on from the source the last one stopped at);
  // returns at once.
  void start(const proto::SocketAddr& target, const proto::KeyBytes& id, std::size_t count) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < count && !sources_.empty(); ++i) {
      auto attempt = sources_[next_source_++ % sources_.size()]->start_connect(target, id, std::string(ALPN_NET));
      if (attempt) attempts_.push_back(std::move(*attempt));
    }
  }

  // Connections whose handshake completed so far (they are held open).
  std::size_t established() {
    std::lock_guard lock(mu_);
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      auto outcome = (*it)->wait(Clock::now());
      if (!outcome) {
        ++it;
        continue;
      }
      if (*outcome) {
        held_.push_back(**outcome);
        ++ever_;
      }
      it = attempts_.erase(it);
    }
    std::erase_if(held_, [](const std::shared_ptr<Connection>& c) { return c->is_closed(); });
    return held_.size();
  }

  // Connections whose handshake completed since the start, closed or not
  // (as of the last call of established()).
  std::size_t ever_established() {
    std::lock_guard lock(mu_);
    return ever_;
  }

  // Connects whose outcome is not known yet (as of the last call of
  // established()).
  std::size_t pending() {
    std::lock_guard lock(mu_);
    return attempts_.size();
  }

  // Abandons every attempt and closes every connection.
  void stop() {
    std::lock_guard lock(mu_);
    attempts_.clear();
    held_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Endpoint>> sources_;
  std::vector<std::unique_ptr<ConnectAttempt>> attempts_;
  std::vector<std::shared_ptr<Connection>> held_;
  std::size_t ever_ = 0;
  std::size_t next_source_ = 0;
};

}  // namespace kyt::net::testing
