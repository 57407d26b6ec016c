#pragma once
// A whole join of a subnet: connect to a seed holder, run the ceremony
// (retrying once against the previous step when the confirmation fails, as
// a code typed just before it rotated would), then store the seed in
// subnet.json, the rows in roster.json and the holder's address in
// peer-addrs.json. Blocking; every bound and pause is a parameter.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-json/json_value.h"
#include "kyt-pairing/pair_error.h"
#include "kyt-pairing/pair_frame.h"
#include "kyt-pairing/pair_link.h"
#include "kyt-proto/node_key.h"

namespace kyt::pairing {

inline constexpr std::string_view kCodeRotatedLine = "(code had just rotated — accepted against the previous step)";
// A join whose code is not six digits ends with this text, before any
// ceremony.
inline constexpr std::string_view kBadCodeText = "pairing code must be exactly 6 digits";

// A connection to a seed holder, made before an attempt starts.
class ResponderConn {
 public:
  virtual ~ResponderConn() = default;
  // The holder's node id, as its handshake authenticated it.
  virtual proto::KeyBytes peer_id() const = 0;
  // The connection under an attempt bound that starts now.
  virtual std::shared_ptr<PairLink> bounded(std::chrono::milliseconds bound) = 0;
  // The holder's node address as JSON (its id and current addresses), or
  // none when it has no address to record.
  virtual std::optional<json::Value> peer_address() = 0;
  // True once the holder closed the connection because it was serving
  // another joiner's ceremony.
  virtual bool closed_as_busy() { return false; }
};

// The member-row bookkeeping a successful join does (the pairing hosts'
// own-row, holder-row and peer-address operations).
struct JoinRecorders {
  // Records the holder's address under its key text in peer-addrs.json.
  std::function<void(std::string_view key_hex, const std::optional<json::Value>& address)> seed_peer_address;
  // Sets the holder's address in its row of `subnet` (adds a bare row).
  std::function<void(store::RosterStore& roster, std::string_view subnet, std::string_view key_hex,
                     const std::optional<json::Value>& address)>
      note_responder_address;
  // Writes this node's own row in every subnet of `subnets`.
  std::function<void(store::RosterStore& roster, const std::vector<store::SubnetRecord>& subnets,
                     std::string_view own_hex)>
      upsert_self_member;
};

// Reaches one seed holder; the no-seed-holder text on failure.
using ConnectHolder = std::function<std::expected<std::unique_ptr<ResponderConn>, std::string>()>;

struct JoinEnv {
  // Reaches a seed holder (an address, or the rendezvous); the
  // no-seed-holder text on failure. Used when `holders` is not set.
  ConnectHolder connect;
  // The seed holders to try, one connect each, in order (every member that
  // answered the rendezvous); the no-seed-holder text when none was found.
  std::function<std::expected<std::vector<ConnectHolder>, std::string>()> holders;
  std::function<std::uint64_t()> clock;  // ceremony-clock Unix seconds
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::string_view line)> log_line;  // standard error
  std::chrono::milliseconds attempt_bound{60'000};
  std::chrono::milliseconds retry_pause{1'200};
  proto::KeyBytes own_key{};  // this node's public key
  std::optional<PairIntro> intro;  // present only with both label and machine id
  std::filesystem::path subnet_json;
  std::filesystem::path roster_json;
  JoinRecorders recorders;
};

// "joined subnet '<subnet>'", or the class of the failure. Each holder is
// tried in turn until one takes the code: a holder busy with another
// ceremony, backed off, or of another subnet of the same name does not end
// the join while another answered. When all fail, the failure told is a
// refusal before a wrong code before the first one met, and with several
// holders it counts them (PairJoinClass::answered).
std::expected<std::string, PairJoinClass> join_pair_ceremony(const JoinEnv& env, std::string_view subnet,
                                                             std::string_view code);

// The recorders over this data home's files: peer-addrs.json at
// `peer_addrs`, rows stamped by `clock`, own rows with `label`, `machine_id`
// and the epoch counter at `epoch_file`.
JoinRecorders data_home_join_recorders(std::filesystem::path peer_addrs, std::filesystem::path epoch_file,
                                       std::function<std::uint64_t()> clock, std::string label,
                                       std::string machine_id, std::function<void(std::string_view)> log_line);

}  // namespace kyt::pairing
