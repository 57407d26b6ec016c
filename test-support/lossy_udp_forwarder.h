#pragma once
// A UDP forwarder between one client and one server on this machine that
// drops, delays, reorders and duplicates datagrams, for tests of protocols
// over bad paths. The client sends to `address()`; the server sees the
// forwarder's own upstream socket as its peer. The faults can be switched
// while it runs (from any thread); each datagram is treated under the
// faults in force when it arrives.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "kyt-platform/unique_fd.h"

namespace kyt::testing {

struct PathFaults {
  double loss = 0.0;                          // probability a datagram is dropped
  std::chrono::microseconds delay{0};         // base one-way delay
  std::chrono::microseconds jitter{0};        // extra random delay (reorders)
  double duplicate = 0.0;                     // probability a datagram is sent twice
  std::uint32_t seed = 1;                     // read once, when the forwarder starts
};

class LossyUdpForwarder {
 public:
  // Forwards to `target_ip`:`target_port` (IPv4 or IPv6 text); listens on
  // `listen_ip` (an address of this network namespace), by default the
  // loopback address of the same family, and sends on from there too.
  LossyUdpForwarder(const std::string& target_ip, std::uint16_t target_port, PathFaults faults,
                    const std::string& listen_ip = "");
  ~LossyUdpForwarder();
  LossyUdpForwarder(const LossyUdpForwarder&) = delete;
  LossyUdpForwarder& operator=(const LossyUdpForwarder&) = delete;

  // The address clients send to, as "a.b.c.d:port" or "[a::b]:port".
  std::string address() const { return address_; }
  // Drops everything from now on (a peer that vanished), or resumes.
  void set_blackhole(bool on) { blackhole_ = on; }
  // Loss, delay, jitter and duplication for the datagrams that arrive from
  // now on (those already waiting keep their time).
  void set_faults(const PathFaults& faults);
  PathFaults faults() const;
  // Datagrams sent on (a duplicate counts twice), dropped, and sent twice.
  std::uint64_t forwarded() const { return forwarded_; }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t duplicated() const { return duplicated_; }

 private:
  void run();
  platform::UniqueFd down_, up_, stop_;
  sockaddr_storage target_{}, client_{};
  socklen_t target_len_ = 0, client_len_ = 0;
  std::string address_;
  mutable std::mutex faults_mutex_;
  PathFaults faults_;
  std::atomic<bool> blackhole_{false};
  std::atomic<std::uint64_t> forwarded_{0}, dropped_{0}, duplicated_{0};
  std::thread thread_;
};

}  // namespace kyt::testing
