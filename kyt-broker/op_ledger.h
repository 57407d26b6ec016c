#pragma once
// The broker's operation ledger: which idempotency keys have been applied and
// which have begun, shared by every connection thread behind one lock, plus
// the append-only journal "daemon-effects.log" that lets the journaled
// network operations survive a broker restart.
//
// Journal lines (one space between fields, LF at the end):
//   PENDING <session_id> <minter> <op_id> <kind>
//   DONE <session_id> <minter> <op_id> <kind>
// where <kind> names the journaled operation ("net-dial", "net-stream-open",
// "net-stream-send"), so the same op_id used for a dial and then for an open
// or a send are separate operations. Older lines read as unqualified keys:
// lines without a minter ("PENDING a b", "DONE a b") as legacy, DONE lines
// without a kind and PENDING lines with the shared word "net-send" as
// covering every kind of that (session_id, op_id, minter).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "kyt-platform/platform_error.h"
#include "kyt-platform/unique_fd.h"
#include "kyt-proto/ipc_session_records.h"

namespace kyt::daemon {

using proto::Minter;

// The exact lower-case text of a minter ("legacy", "cli", ...).
std::string_view minter_text(Minter minter);
// The minter whose text equals `text` exactly, or nullopt.
std::optional<Minter> minter_from_str(std::string_view text);

// Which journaled operation a key belongs to. Input keys, and keys read from
// journal lines that name no operation, are Unqualified.
enum class OpKind : std::uint8_t { Unqualified, NetDial, NetStreamOpen, NetStreamSend };

// The journal word of a kind ("net-dial", "net-stream-open",
// "net-stream-send"; empty for Unqualified).
std::string_view op_kind_text(OpKind kind);

// The idempotency key, compared on all fields. Network operations put
// session_id 0 and their kind; input puts its session id.
struct OpKey {
  std::uint64_t session_id = 0;
  std::uint64_t op_id = 0;
  Minter minter = Minter::Legacy;
  OpKind kind = OpKind::Unqualified;
  bool operator==(const OpKey&) const = default;
};

struct OpKeyHash {
  std::size_t operator()(const OpKey& key) const noexcept;
};

using OpKeySet = std::unordered_set<OpKey, OpKeyHash>;

// The most of the journal a start reads (its end), and the longest line.
inline constexpr std::size_t kEffectsLogReadBytes = std::size_t{4} << 20;
inline constexpr std::size_t kEffectsLineBytes = 4096;

// Reads the journal at `path` into (applied, in_flight): its last
// kEffectsLogReadBytes only, from the first whole line in them. A missing
// file or folder gives two empty sets; a read error or a line that is not
// UTF-8 is an error; malformed lines, and lines longer than
// kEffectsLineBytes, are skipped.
platform::PlatformResult<std::pair<OpKeySet, OpKeySet>> load_effects_log(const std::filesystem::path& path);

class OpLedger {
 public:
  // Loads the journal at `path` and opens it for appending (created when
  // absent, its folder too). A journal past kEffectsLogReadBytes is first
  // written again holding only what was loaded, said in one line on
  // standard error. Fails with the load, rewrite or open error.
  static platform::PlatformResult<std::unique_ptr<OpLedger>> open(const std::filesystem::path& path);

  ~OpLedger();
  OpLedger(const OpLedger&) = delete;
  OpLedger& operator=(const OpLedger&) = delete;

  // Input de-duplication (no journal lines). `try_begin_input` returns false
  // when the key was already applied; otherwise it records the key in flight
  // and returns true. `finish_input` moves the key to applied.
  bool try_begin_input(const OpKey& key);
  void finish_input(const OpKey& key);

  // Whether `key` is applied: the key itself, or the unqualified key of its
  // (session_id, op_id, minter) read from an older journal line.
  bool is_applied(const OpKey& key);

  // Journaled operations (key.kind names the operation).
  // `begin_journaled` returns Replay when the key is applied; otherwise it
  // appends the PENDING line, forces it to disk, records the key in flight
  // and returns Begun. `finish_journaled` appends and forces the DONE line,
  // then moves the key to applied. A write or flush error is returned and
  // the sets stay as they were.
  enum class Begin { Begun, Replay };
  platform::PlatformResult<Begin> begin_journaled(const OpKey& key);
  platform::PlatformResult<void> finish_journaled(const OpKey& key);

  // Copies of the sets (tests and diagnostics).
  OpKeySet applied();
  OpKeySet in_flight();

 private:
  OpLedger(std::filesystem::path path, OpKeySet applied, OpKeySet in_flight, platform::UniqueFd fd);

  std::mutex mutex_;
  std::filesystem::path path_;
  OpKeySet applied_;
  OpKeySet in_flight_;
  platform::UniqueFd fd_;
  bool torn_ = false;  // the last append stopped inside a line

  platform::PlatformResult<void> append_line(std::string line);
};

}  // namespace kyt::daemon
