/*
 * Keeps this node's registry entries current and sends them to its peers. tick() does the upkeep,
 * rotates the seeds that are due and stores a new set of adverts; exchange() picks from that set
 * those of one subnet and pushes them. So tick() has to run first, and the exchanges between two
 * ticks draw on the same adverts.
 */
#include "kyt-brain/registry_task.h"

#include <fmt/format.h>

#include <variant>

#include "kyt-brain/brain_registry.h"
#include "kyt-brain/local_advert.h"
#include "kyt-brain/startup_resume_gate.h"
#include "kyt-identity/rotation_pending.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-json/ndjson.h"
#include "kyt-ipc/broker_query.h"
#include "kyt-store/nudge_files.h"

namespace kyt::brain {

// The subnet file is saved first and the pending list is cleared only after that worked, so a
// failed save leaves the names due for the next tick.
void rotate_due_seeds(const std::filesystem::path& subnet_json, const std::filesystem::path& rotation_pending,
                      std::uint64_t now_ms, const std::function<void(std::string_view line)>& emit) {
  const std::vector<std::string> due = store::RotationPending::load_from(rotation_pending).due(now_ms);
  if (due.empty()) return;
  std::vector<std::string> lines;
  auto saved = store::SubnetStore::update_at(subnet_json, [&](store::SubnetStore& subnets) {
    // Emptied on entry, so that if the callback is run again the lines tell of the last attempt
    // alone.
    lines.clear();
    bool rotated = false;
    for (const std::string& name : due) {
      auto record = subnets.rotate_seed(name);
      if (record) {
        lines.push_back(fmt::format("SEED_ROTATED:{}:epoch={} (revoke window closed)", name, record->epoch));
        rotated = true;
      } else {
        lines.push_back(fmt::format("SEED_ROTATE_SKIP:{}: {}", name, record.error().message()));
      }
    }
    return rotated;
  });
  for (const std::string& line : lines) emit(line);
  if (!saved) {
    emit(fmt::format("SEED_ROTATE_FAIL: {}", saved.error().message()));
    return;
  }
  (void)store::RotationPending::update_at(rotation_pending, [&](store::RotationPending& pending) {
    bool removed = false;
    // remove() stands left of the || so that it runs for each name; the other way round, the first
    // success would skip the rest. Names whose rotation was skipped are taken off too.
    for (const std::string& name : due) removed = pending.remove(name) || removed;
    return removed;
  });
}

// nullopt means the sessions are unknown, which differs from an empty set: there the broker
// answered, but no row had an endpoint.
std::optional<std::set<std::string>> hosted_sessions_now() {
  // While this start brings back the sessions its daemon hosted, one that
  // is about to come back is not listed yet: the rows say nothing then.
  if (!startup_resume_gate().settled()) return std::nullopt;
  // Bounded, so a broker that does not answer holds up no tick of the pump.
  auto client = daemon::connect_broker_for_query(std::chrono::milliseconds(2000));
  if (!client) return std::nullopt;
  auto rows = client->sessions();
  if (!rows) return std::nullopt;
  std::set<std::string> ids;
  for (const proto::SessionInfo& row : *rows)
    if (!row.endpoint.empty()) ids.insert(row.endpoint);
  return ids;
}

std::string encode_adverts(const std::vector<wire::RegistryFeedRecord>& adverts, std::string_view subnet) {
  std::string bytes;
  for (const wire::RegistryFeedRecord& advert : adverts) {
    // Each record type in the variant has a `subnet`; the explicit return type hands it out by
    // reference, without a copy.
    const std::string& of = std::visit([](const auto& rec) -> const std::string& { return rec.subnet; }, advert);
    if (of == subnet) bytes += json::ndjson_encode(advert);
  }
  return bytes;
}

RegistryTask::RegistryTask(std::shared_ptr<daemon::RegistryHost> host, PumpPaths paths,
                           std::chrono::milliseconds period, std::chrono::milliseconds evict_after,
                           std::function<std::uint64_t()> unix_ms, std::function<void(std::string_view)> emit,
                           Advertise advertise)
    : host_(std::move(host)),
      paths_(std::move(paths)),
      period_(period),
      evict_after_(evict_after),
      unix_ms_(std::move(unix_ms)),
      emit_(std::move(emit)),
      advertise_(std::move(advertise)) {
  // An empty `advertise` gets the default, which asks for the hosted sessions anew at each call.
  // It copies the root from the member, as the parameter `paths` has been moved from.
  if (!advertise_) {
    advertise_ = [root = paths_.ulkery](daemon::RegistryHost& host) {
      return advertise_local_instances(host, root, hosted_sessions_now());
    };
  }
}

// The removal is itself the test, so the call that sees a nudge also uses it up.
bool RegistryTask::take_nudge() { return store::remove_file_ok(paths_.advertise_now); }

void RegistryTask::tick() {
  (void)registry_upkeep(*host_, evict_after_, unix_ms_);
  rotate_due_seeds(paths_.subnet_json, paths_.rotation_pending, unix_ms_(), emit_);
  adverts_ = advertise_(*host_);
}

PumpResult RegistryTask::exchange(const PumpCtx& ctx, std::string_view subnet, std::string_view /*node*/,
                                  const PumpView& /*view*/) {
  const std::string bytes = encode_adverts(adverts_, subnet);
  // With no advert for this subnet no stream is opened, and the exchange counts as a success.
  if (bytes.empty()) return {};
  return push_on_new_stream(ctx, bytes);
}

}  // namespace kyt::brain
