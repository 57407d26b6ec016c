#pragma once
// The joining side of subnet pairing as the broker's pairing operations use
// it: finding a seed holder through the rendezvous, and running the pairing
// ceremony against one. The broker holds one PairingService and calls it on
// the requesting connection's thread; both calls block that thread for as
// long as the rendezvous (up to 75 s) or the ceremony (up to 60 s) takes.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-pairing/pair_error.h"
#include "kyt-proto/ipc_peer_addr.h"

namespace kyt::daemon {

class NetHost;

// Why a pairing step failed (shared with the pairing module).
using pairing::PairJoinClass;

class PairingService {
 public:
  virtual ~PairingService() = default;

  // Runs rendezvous attempts for `subnet` until a member holding its seed
  // answers or 75 s pass; returns the address of every machine that
  // answered (several may, some of another subnet of the same name), or
  // NoSeedHolder with a diagnostic text.
  virtual std::expected<std::vector<proto::PeerAddr>, PairJoinClass> join_pair_meet(NetHost& host,
                                                                                    std::string_view subnet,
                                                                                    bool verbose) = 0;

  // Runs the joiner's side of the ceremony with `code` against each of
  // `responders` in turn until one takes the code (found through the
  // rendezvous when there are none); on success stores the received seed
  // and roster and returns "joined subnet '<subnet>'".
  virtual std::expected<std::string, PairJoinClass> join_pair_ceremony(
      NetHost& host, std::string_view subnet, std::string_view code,
      const std::vector<proto::PeerAddr>& responders) = 0;
};

}  // namespace kyt::daemon
