#pragma once
// The work the peer pump does with each connected peer, in four tasks
// (registry adverts, notification rows, context pulls, release pulls), and
// what every exchange is given.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-brain/sync_visibility.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-store/epoch_counter.h"

namespace kyt::brain {

// A failed exchange: a time-out ends the pump's loop (its connections are
// suspect), any other failure only drops the peer for a while.
struct PumpError {
  bool timed_out = false;
  std::string text;
};
using PumpResult = std::expected<void, PumpError>;

// The pump error of a broker failure (a time-out stays one).
PumpError pump_error(const daemon::BrokerError& error);
// A failure that is no time-out.
PumpError pump_failure(std::string text);

// What every exchange of one cycle sees, loaded once per cycle.
struct PumpView {
  std::vector<store::SubnetRecord> subnets;  // subnet.json, file order
  SyncVisibility sync;                       // the subnets, roster.json and visibility.json
};

// What an exchange talks through.
struct PumpCtx {
  daemon::BrokerClient* client = nullptr;  // the pump's request connection
  store::EpochCounter* ops = nullptr;      // identity/pump-ops.json, advanced by next_pump_op
  std::uint64_t conn_id = 0;               // the peer's live connection
};

class PumpTask {
 public:
  virtual ~PumpTask() = default;
  // How often the task is due.
  virtual std::chrono::milliseconds period() const = 0;
  // Consumes the task's nudge file; true when there was one.
  virtual bool take_nudge() { return false; }
  // Local work, once per cycle in which the task is due, before exchanges.
  virtual void tick() {}
  // One exchange with `node` about `subnet`, which both hold.
  virtual PumpResult exchange(const PumpCtx& ctx, std::string_view subnet, std::string_view node,
                              const PumpView& view) = 0;
};

// The operation id of one mutating exchange: the pump's counter moves on
// (a failure to store it is the error) and the id is a fresh random number,
// so a counter file that went back (restored from a backup, damaged and read
// as 0) never hands the broker an id its journal already answered.
std::expected<std::uint64_t, PumpError> next_pump_op(const PumpCtx& ctx);

// Opens a stream to the peer and sends `bytes` on it, finishing it; nothing
// is read back. No operation id: nothing of it is journaled.
PumpResult push_on_new_stream(const PumpCtx& ctx, std::string_view bytes);

}  // namespace kyt::brain
