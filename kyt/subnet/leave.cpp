// kyt subnet leave <name>: takes this machine out of a subnet it holds: the
// subnet's record and seed, its roster rows and tombstones, its detach mark
// and its registry snapshot go. Works on the files alone, without the daemon.
#include <fmt/format.h>

#include <filesystem>

#include "kyt-store/home_door.h"
#include "kyt-cli/cli_output.h"
#include "kyt-cli/elevated_relaunch.h"
#include "kyt-delivery/registry_host.h"
#include "kyt-identity/attachment_store.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-platform/file_lock.h"
#include "kyt-proto/subnet_name.h"
#include "kyt/command_table.h"
#include "kyt/subnet/handlers.h"

namespace kyt::cli {

namespace {

int leave(const std::string& name) {
  if (auto gate = require_elevation("leaving a subnet")) return *gate;
  bool held = false;
  auto removed = store::SubnetStore::update([&](store::SubnetStore& s) {
    held = s.remove(name);
    return held;
  });
  if (!removed) {
    print_err(fmt::format("LEAVE_FAIL:{}: {}\n", name, removed.error().message()));
    return 1;
  }
  if (!held) {
    print_err(fmt::format("NO_SUCH_SUBNET:{}\n", name));
    return 2;
  }
  std::size_t dropped = 0;
  // The members already removed this machine: a revoke locks it out, and
  // a forced one rotated the seed too.
  bool removed_here = false;
  const std::optional<std::string> own = store::local_node_id_hex();
  auto roster = store::RosterStore::update([&](store::RosterStore& r) {
    removed_here = own && r.is_tombstoned(name, *own);
    dropped = std::erase_if(r.members, [&](const store::RosterEntry& m) { return m.subnet == name; });
    const auto tombs = std::erase_if(r.tombstones, [&](const store::Tombstone& t) { return t.subnet == name; });
    return dropped != 0 || tombs != 0;
  });
  if (!roster) {
    print_err(fmt::format("LEAVE_ROSTER_FAIL:{}: {} (membership already removed)\n", name, roster.error().message()));
    return 1;
  }
  (void)store::AttachmentStore::update([&](store::AttachmentStore& a) { return a.set_detached(name, false); });
  // The name becomes a file name only when it is a plain one.
  // The brain's registry host writes snapshots under the folder's lock and
  // asks subnet.json (changed above) first: removed under that lock, the
  // snapshot is not written back.
  if (proto::validate_subnet_name(name)) {
    const auto dir = store::registry_snapshot_dir();
    auto lock = platform::FileLock::acquire(daemon::registry_lock_path(dir));
    (void)store::remove_home_file(dir / (name + ".json"));
  }
  if (removed_here) {
    print_err(fmt::format("LEFT:{} (seed removed, {} roster member(s) dropped). The members had already removed this "
                          "machine; it rejoins only by pairing again.\n",
                          name, dropped));
  } else {
    print_err(fmt::format("LEFT:{} (seed removed, {} roster member(s) dropped). The remaining members still hold the "
                          "old seed \u2014 rotate it there if this machine must not rejoin.\n",
                          name, dropped));
  }
  return 0;
}

}  // namespace

int cmd_subnet_leave(const SubnetAction::Leave& args) { return leave(args.name); }

std::expected<SubnetAction::Leave, CliError> SubnetAction::Leave::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Leave{r.text("name")});
}

}  // namespace kyt::cli
