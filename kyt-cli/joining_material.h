#pragma once
// What `subnet create`, `subnet show-code` and a finished `subnet join` show
// so that another machine can join: the current 6-digit code of the
// subnet's seed, its authenticator URI, the URI's QR code and when the code
// expires; or the refusal that says why nothing can be shown. Also the one
// way a minted subnet is saved and the outcome of such a command reported.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-cli/elevated_relaunch.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-proto/ipc_pairing_records.h"

namespace kyt::cli {

// The subnet a code is shown for (or minted), as resolve_code_subnet chose it.
struct CodeSubnetChoice {
  enum class Kind { Ambiguous, NoSubnets, NoSuchSubnet, AlreadyExists, Unreadable, Chosen };
  Kind kind = Kind::NoSubnets;
  std::vector<std::string> names;  // Ambiguous: every subnet, in store order
  std::string name;                // the subnet named (all kinds but Ambiguous and NoSubnets)
  store::SubnetSeed seed{};        // Chosen
  bool created = false;            // Chosen: minted by this call
  std::optional<store::SubnetRecord> minted;  // Chosen and created: the new record, not yet saved
};

// With `create`: AlreadyExists when held, else a new record is added to
// `subnets` (in memory) and Chosen{created}. Else with `show`: NoSuchSubnet
// when not held, else the record. Else: NoSubnets, the only subnet, or
// Ambiguous. A record whose seed is not 40 hex digits is Unreadable.
CodeSubnetChoice resolve_code_subnet(store::SubnetStore& subnets, std::optional<std::string_view> show,
                                     std::optional<std::string_view> create);

// "%H:%M:%S" in local time of the end of the step after the current one
// (floor(unix_secs / 30) * 30 + 60); "??:??:??" when it cannot be
// represented.
std::string code_expiry_text(std::uint64_t unix_secs);

// What a code command prints: `line` on standard error, `material` (when
// present) on standard output, the exit code, and whether a minted subnet
// waits to be saved.
struct CodeOutcome {
  std::string line;
  std::optional<std::string> material;
  int exit_code = 0;
  bool created = false;
};

// The display of a choice: "TOTP:<name> (elevated)" with the code, URI, QR
// and expiry sentence when elevated; the ELEVATION_REQUIRED refusal (3)
// when not; AMBIGUOUS_SUBNET, NO_SUBNETS, NO_SUCH_SUBNET, SUBNET_EXISTS (2)
// or CORRUPT_SEED (1) otherwise. No code is computed unless elevated.
CodeOutcome print_joining_material(const CodeSubnetChoice& choice, std::uint64_t now, Elevation elevation);

// `subnet create`'s outcome: "SUBNET CREATED: <name> (this node is the sole
// seed-holder)" with the code, URI, QR and the join instructions when
// elevated; "ELEVATION_REQUIRED: creating subnet '<name>' reveals its
// joining secret — ..." (3) when not; print_joining_material otherwise.
CodeOutcome created_subnet_outcome(const CodeSubnetChoice& choice, std::uint64_t now, Elevation elevation);

// Saves a minted record into subnet.json (under the store's lock; the name
// taken meanwhile gives SUBNET_EXISTS, exit 2), then gives every perch
// without a home subnet this one when it is the node's only subnet. The ids
// of those perches, or the exit code after its printed failure ("SAVE_FAIL:
// freshly minted subnet not persisted: {}", exit 1).
std::expected<std::vector<std::string>, int> persist_new_subnet(const store::SubnetRecord& minted);

// When this node holds exactly one subnet, makes it the home subnet of every
// perch that has none (and their sync subnet); the ids changed.
std::vector<std::string> adopt_sole_subnet_as_home();

// "NOW THE SYNC HOME FOR: <ids joined by ", ">" on standard error; nothing
// for no ids.
void print_sync_home_notice(const std::vector<std::string>& ids);

// Reports a code outcome: exit 3 gives the re-run hint; a minted subnet is
// saved; with `announce`, a successful outcome brings the daemon up with
// its banner first; then the material on standard output, the line and the
// sync-home notice on standard error. The command's exit code.
int report_code_outcome(const CodeOutcome& outcome, const CodeSubnetChoice& choice, bool announce);

// The one line (several for no-seed-holder) that a failed join attempt
// prints, by the reply's class, with its line feed; the member's detail
// loses its control characters.
std::string join_failure_text(std::string_view subnet, const proto::PairJoinReply& reply);

}  // namespace kyt::cli
