/*
 * Carries a code command from the choice of a subnet to its printed result, and words the failure
 * of a join. resolve_code_subnet picks or mints a record, one of the two outcome functions turns
 * that choice into text and an exit code, and report_code_outcome prints it. Up to that last step
 * a minted subnet exists only in memory: the choice holds its record, and persist_new_subnet
 * writes it before its code is shown. The outcome functions print and save nothing themselves, so
 * they can be called without side effects.
 */
#include "kyt-cli/joining_material.h"

#include <ctime>

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/daemon_banner.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-identity/home_subnet.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/visibility_store.h"
#include "kyt-pairing/pair_error.h"
#include "kyt-pairing/terminal_qr.h"
#include "kyt-pairing/totp.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::cli {

namespace {

using Kind = CodeSubnetChoice::Kind;

constexpr std::string_view kIssuer = "kyt";

// The name is copied before the seed is read, so that the CORRUPT_SEED refusal can still say which
// subnet it means. The whole record goes along only for a minted subnet, since persist_new_subnet
// must store the very seed whose code is displayed.
CodeSubnetChoice chosen(const store::SubnetRecord& record, bool created) {
  CodeSubnetChoice c;
  c.name = record.name;
  const auto seed = record.seed_bytes();
  if (!seed) {
    c.kind = Kind::Unreadable;
    return c;
  }
  c.kind = Kind::Chosen;
  c.seed = *seed;
  c.created = created;
  if (created) c.minted = record;
  return c;
}

// The code line, the URI line and the QR lines of a seed.
std::string code_block(const CodeSubnetChoice& choice, std::uint64_t now) {
  const std::span<const std::uint8_t, 20> seed(choice.seed);
  const std::string uri = pairing::otpauth_uri(seed, kIssuer, choice.name);
  std::string out = fmt::format("{}\n{}\n", pairing::totp_code(seed, now), uri);
  // A URI that cannot be drawn as a QR code only leaves the drawing out; the code and the URI
  // above it are enough to join.
  if (auto qr = pairing::render_terminal_qr(uri)) out += *qr + "\n";
  return out;
}

}  // namespace

CodeSubnetChoice resolve_code_subnet(store::SubnetStore& subnets, std::optional<std::string_view> show,
                                     std::optional<std::string_view> create) {
  CodeSubnetChoice c;
  // `create` is looked at first, so `show` is ignored when both are given.
  if (create) {
    c.name = std::string(*create);
    // This adds the record to the caller's store object and not to the file. persist_new_subnet
    // later adds the same record to the stored list.
    auto made = subnets.create(*create);
    if (!made) {
      c.kind = Kind::AlreadyExists;
      return c;
    }
    return chosen(*made, true);
  }
  if (show) {
    const store::SubnetRecord* record = subnets.find(*show);
    if (record == nullptr) {
      c.kind = Kind::NoSuchSubnet;
      c.name = std::string(*show);
      return c;
    }
    return chosen(*record, false);
  }
  // The kind is still its default here, NoSubnets, so the untouched choice is already the right
  // answer.
  if (subnets.subnets.empty()) return c;
  if (subnets.subnets.size() == 1) return chosen(subnets.subnets.front(), false);
  c.kind = Kind::Ambiguous;
  for (const auto& s : subnets.subnets) c.names.push_back(s.name);
  return c;
}

std::string code_expiry_text(std::uint64_t unix_secs) {
  // The integer division drops the remainder: 1000 / 30 * 30 is 990, and the 60 added below gives
  // 1050, the end of the step after the current one. For 1138 the step starts at 1110 and the
  // expiry is 1170.
  const std::uint64_t step_start = unix_secs / pairing::kTotpPeriodSecs * pairing::kTotpPeriodSecs;
  // With its seconds: an expiry at hh:mm:30 cut to the minute reads as up
  // to a minute earlier than the code holds.
  if (step_start > static_cast<std::uint64_t>(INT64_MAX) - 60) return "??:??:??";
  const std::uint64_t expiry = step_start + 60;
  const auto t = static_cast<std::time_t>(expiry);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return "??:??:??";
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// The kind is settled before elevation is looked at, so a missing or ambiguous subnet gives the
// same refusal to every caller and does not send them off to elevate first. Only Chosen leaves the
// switch, which means that the seed below is a real one.
CodeOutcome print_joining_material(const CodeSubnetChoice& choice, std::uint64_t now, Elevation elevation) {
  switch (choice.kind) {
    case Kind::Ambiguous: {
      std::string names;
      for (const auto& n : choice.names) names += (names.empty() ? "" : ", ") + n;
      return {fmt::format("AMBIGUOUS_SUBNET: this node holds {} subnets ({}) \u2014 name one: `sudo "
                          "--preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet show-code "
                          "<name>`",
                          choice.names.size(), names),
              std::nullopt, 2, false};
    }
    case Kind::NoSubnets:
      return {
          "NO_SUBNETS: this node belongs to no subnet \u2014 mint one with `sudo "
          "--preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet create <name>`",
          std::nullopt, 2, false};
    case Kind::NoSuchSubnet:
      return {fmt::format("NO_SUCH_SUBNET:{}", choice.name), std::nullopt, 2, false};
    case Kind::AlreadyExists:
      return {fmt::format("SUBNET_EXISTS:{0} \u2014 already a member; `sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR "
                          "kyt subnet show-code {0}` shows its code",
                          choice.name),
              std::nullopt, 2, false};
    case Kind::Unreadable:
      return {fmt::format("CORRUPT_SEED:{} \u2014 stored seed is unreadable; re-pair to re-provision", choice.name),
              std::nullopt, 1, false};
    case Kind::Chosen:
      break;
  }
  // Undetermined is refused just like NotElevated. The test has to stay above code_block, because
  // the code and the URI are built from the seed there.
  if (elevation != Elevation::Elevated) {
    return {fmt::format("ELEVATION_REQUIRED: showing the code for subnet '{}' off this node needs an elevated "
                        "process (run as administrator / root). Without elevation, read the current code from your "
                        "authenticator app instead \u2014 the seed was provisioned there at pairing.",
                        choice.name),
            std::nullopt, 3, false};
  }
  std::string material = code_block(choice, now);
  material += fmt::format(
      "Code expires at {}. Codes rotate every {}s \u2014 re-run for the next one, or scan the QR into your auth "
      "app.\n",
      code_expiry_text(now), pairing::kTotpPeriodSecs);
  return {fmt::format("TOTP:{} (elevated)", choice.name), std::move(material), 0, choice.created};
}

// Choices other than Chosen are handed to print_joining_material, which returns from its switch
// before it comes to its own elevation test. The refusals by kind are thus worded in one place.
CodeOutcome created_subnet_outcome(const CodeSubnetChoice& choice, std::uint64_t now, Elevation elevation) {
  if (choice.kind != Kind::Chosen) return print_joining_material(choice, now, elevation);
  if (elevation != Elevation::Elevated) {
    // `created` is false here although the choice holds a minted record, so report_code_outcome
    // stores nothing for a refused command.
    return {fmt::format("ELEVATION_REQUIRED: creating subnet '{}' reveals its joining secret \u2014 re-run elevated "
                        "(run as administrator / root)",
                        choice.name),
            std::nullopt, 3, false};
  }
  std::string material = code_block(choice, now);
  material += fmt::format(
      "Run `sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet join {0} --code <code>` on other machines to have "
      "them join.\nCode expires at {1}.\nTo "
      "pair again, scan the QR with your auth app or run `sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet "
      "show-code {0}`.\n",
      choice.name, code_expiry_text(now));
  return {fmt::format("SUBNET CREATED: {} (this node is the sole seed-holder)", choice.name), std::move(material), 0,
          choice.created};
}

// Works on a freshly loaded store and not on a caller's copy, so it sees the subnet that
// persist_new_subnet has just saved. The callback collects each perch and its subnet while the
// homes are filled in, and the sync subnets are then written in a single update.
std::vector<std::string> adopt_sole_subnet_as_home() {
  std::vector<std::string> names;
  for (const auto& s : store::SubnetStore::load().subnets) names.push_back(s.name);
  std::vector<std::pair<std::string, std::string>> seeded;
  auto changed = store::backfill_home_subnet(store::ulkery_dir(), names,
                                             [&](const std::string& id, const std::string& subnet) {
                                               seeded.emplace_back(id, subnet);
                                             });
  if (!seeded.empty()) {
    // A failure to save the sync subnets is not reported: the homes stand.
    (void)store::VisibilityStore::update([&](store::VisibilityStore& v) {
      bool any = false;
      // The call stands to the left of ||, so it runs for each pair. With `any` first, the pairs
      // after the first change would be skipped.
      for (const auto& [id, subnet] : seeded) any = v.seed_sync_subnets(id, subnet) || any;
      return any;
    });
  }
  return changed;
}

// The name is looked up again inside the update, because another process may have saved the same
// one since resolve_code_subnet read the store. In that case nothing is added and the stored seed
// stays as it is; `taken` carries the reason out of the callback.
std::expected<std::vector<std::string>, int> persist_new_subnet(const store::SubnetRecord& minted) {
  bool taken = false;
  auto saved = store::SubnetStore::update([&](store::SubnetStore& s) {
    taken = s.find(minted.name) != nullptr;
    if (taken) return false;
    s.subnets.push_back(minted);
    return true;
  });
  if (!saved) {
    print_err(fmt::format("SAVE_FAIL: freshly minted subnet not persisted: {}\n", saved.error().message()));
    return std::unexpected(1);
  }
  if (taken) {
    print_err(
        fmt::format("SUBNET_EXISTS:{0} \u2014 already a member; `sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt "
                    "subnet show-code {0}` shows its code\n",
                    minted.name));
    return std::unexpected(2);
  }
  // Homes are filled in only after a successful save, so no perch is pointed at a subnet that was
  // not stored.
  return adopt_sole_subnet_as_home();
}

void print_sync_home_notice(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::string joined;
  for (const auto& id : ids) joined += (joined.empty() ? "" : ", ") + id;
  print_err(fmt::format("NOW THE SYNC HOME FOR: {}\n", joined));
}

// The order matters: elevation first, then the save, then the daemon, then the printing. A failed
// save returns before the material is printed, so nobody is given a code for a subnet this node
// does not hold.
int report_code_outcome(const CodeOutcome& outcome, const CodeSubnetChoice& choice, bool announce) {
  // Exit code 3 comes only from the two elevation refusals. When the relaunch took place, its exit
  // code becomes this command's and nothing more is printed here.
  if (outcome.exit_code == 3) {
    if (const RelaunchOutcome r = relaunch_elevated(); r.relaunched) return r.exit_code;
    print_err(elevation_retry_hint(outcome.line) + "\n");
    return 3;
  }
  // Stays empty unless a subnet was saved, and print_sync_home_notice then prints nothing.
  std::vector<std::string> homed;
  if (outcome.created && choice.minted) {
    auto persisted = persist_new_subnet(*choice.minted);
    if (!persisted) return persisted.error();
    homed = std::move(*persisted);
  }
  // A refusal has a nonzero exit code and so skips the daemon start.
  if (announce && outcome.exit_code == 0 && announce_daemon_starting()) return 1;
  if (outcome.material) print_out(*outcome.material);
  print_err(outcome.line + "\n");
  print_sync_home_notice(homed);
  close_window_prompt();
  return outcome.exit_code;
}

namespace {

// "; <n> machines answered …" when a wrong code failed with several machines
// that answered for the name, else nothing.
std::string several_answered_note(std::string_view detail) {
  // Only a detail that ends in the known sentence gives a note, so other details of a wrong code
  // are dropped. The cut starts at the last "; " and keeps it, which lets the caller append the
  // note straight after "retry".
  if (!detail.ends_with(pairing::kSeveralAnsweredText)) return {};
  const std::size_t at = detail.rfind("; ");
  return at == std::string_view::npos ? std::string() : std::string(detail.substr(at));
}

}  // namespace

// A reply without a class, or with one not listed here, reaches the last line, which shows the
// cleaned detail. The detail is cleaned before the note is cut from it, so the note carries no
// control characters either.
std::string join_failure_text(std::string_view subnet, const proto::PairJoinReply& reply) {
  const std::string klass = reply.klass.value_or("");
  const std::string detail = proto::terminal_safe(reply.detail);
  const std::string note = several_answered_note(detail);
  if (klass == "wrong-code")
    return fmt::format(
        "JOIN_FAIL:{}: wrong code \u2014 read the CURRENT code off the member machine (`sudo "
        "--preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet show-code`) and "
        "retry{}\n",
        subnet, note);
  if (klass == "clock-skew")
    return fmt::format("JOIN_FAIL:{}: the member rejected this machine's clock \u2014 sync time (within \u00b130s) and "
                       "retry\n",
                       subnet);
  // This class covers two cases, told apart by the waiting time: with one, joins are held off
  // after failed attempts; without one, the member is busy with another machine.
  if (klass == "rate-limited") {
    if (reply.retry_after_secs)
      // The members check no code while they hold joins off (else the hold
      // would not slow a guesser): the line says so, since it cannot say
      // whether this code was right.
      return fmt::format(
          "JOIN_RATE_LIMITED:{}: too many failed attempts \u2014 this code was not checked (every join is held off "
          "for now, right code or wrong) \u2014 retry in {}s\n",
          subnet,
                         *reply.retry_after_secs);
    return fmt::format("JOIN_BUSY:{}: the member is mid-ceremony with another machine \u2014 retry in a moment\n",
                       subnet);
  }
  if (klass == "removed")
    return fmt::format(
        "JOIN_REFUSED:{0}: the members removed this machine and the subnet's seed has not rotated since (a removed "
        "machine may still hold it) \u2014 to re-admit it now, a member rotates the seed (sudo "
        "--preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet revoke {1} "
        "--force-rotate-seed) and shows the new code (sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet "
        "show-code {0})\n",
        subnet, store::local_node_id_hex().value_or("<this node's id>"));
  if (klass == "unknown-subnet")
    return fmt::format("JOIN_FAIL:{}: the answering machine holds no subnet by that name\n", subnet);
  if (klass == "no-seed-holder")
    return fmt::format(
        "NO_SEED_HOLDER:{}: no member answered the rendezvous.\n- Is a member machine online (its kyt daemon "
        "running)?\n- Same subnet name on both sides? (names are exact)\n- Are both clocks within \u00b130s? (the "
        "rendezvous derives from the time)\ndetail: {}\n",
        subnet, detail);
  return fmt::format("JOIN_FAIL:{}: {}\n", subnet, detail);
}

}  // namespace kyt::cli
