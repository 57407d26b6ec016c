/*
 * Runs one turn in a fixed order: rest state first, then the drop folders, then the ".more-done"
 * gate, and past that gate the psyche role and the echo. The custody file in the psyche's perch
 * links one turn to the next: a saved id means the role resumes that session, no id means a new
 * one is made and given the assembled context. An ingest failure is the function's error, while
 * role and echo failures become a Failed verdict inside a normal outcome.
 */
#include "kyt-brain/psyche_turn.h"

#include <fmt/format.h>

#include <chrono>

#include "kyt-brain/psyche_dispatch.h"
#include "kyt-context/project_identity.h"
#include "kyt-delivery/endpoint_lifecycle.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-psyche/echo_commune.h"
#include "kyt-psyche/psyche_context.h"
#include "kyt-psyche/psyche_custody.h"
#include "kyt-psyche/psyche_roles.h"
#include "kyt-psyche/psyche_support.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/epoch_counter.h"
#include "kyt-store/nudge_files.h"
#include "kyt-store/perch_store.h"

namespace kyt::brain {

namespace fs = std::filesystem;
using psyche::PsycheHost;
using psyche::PsycheTurnOutcome;
using psyche::TurnVerdict;

namespace {

// Exit status of the role that makes run_psyche_turn clear the saved psyche id, so the next gated
// turn starts a new session.
constexpr int kReseedExitCode = 95;
constexpr std::string_view kPulseInput = "<pulse/>\n";

// The project key of a cwd: "" for none, for a cwd inside the perch tree,
// and for a key that cannot name a context folder. Finding it may run git,
// so a turn asks only when it has a drop to apply or a context to assemble.
std::string project_of(const std::optional<std::string>& cwd) {
  if (!cwd || psyche::path_is_within(*cwd, store::ulkery_dir().string())) return {};
  return std::string(psyche::usable_project_key(store::project_key(fs::path(*cwd))));
}

// The endpoint's cwd and role environment from its info.json.
struct Place {
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
};

// An unreadable info.json gives an empty Place: no role environment, no project key, and nothing
// to resolve a relative drop folder against.
Place read_place(const fs::path& perch) {
  Place place;
  if (auto info = store::read_info_json(perch)) {
    place.cwd = info->cwd;
    place.env = info->read_env;
  }
  return place;
}

// symlink_status does not follow links, so a dangling link still counts as a drop and is left for
// consume_drop_files to judge. A missing folder counts as no drop.
bool has_drop(const fs::path& dir, std::string_view id) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(psyche::commune_drop_path(dir, id), ec)) ||
         fs::exists(fs::symlink_status(psyche::signoff_drop_path(dir, id), ec));
}

// An active endpoint, or one whose state can't be read, gets its last-active time stamped. A
// dormant one gets an idle check that may suspend it. In other states, such as suspended, nothing
// is written, so a pulse alone does not make the endpoint look active.
void rest_bookkeeping(const PsycheHost& host, const fs::path& perch, std::string_view session_id,
                      std::uint64_t now) {
  auto state = daemon::read_endpoint_state(perch);
  if (!state || state->state == store::RestState::Active) {
    (void)store::set_info_last_active(perch, now);
    return;
  }
  if (state->state != store::RestState::Dormant) return;
  const std::string sid(session_id);
  // Uses the session id the transition asks for and falls back to the live one. The fallback is a
  // view into `sid`, which lives until this function returns.
  auto echo = [&](std::optional<std::string_view> asked) -> std::expected<void, std::string> {
    return psyche::run_echo_commune(host, asked ? asked : std::optional<std::string_view>(sid));
  };
  auto edge = daemon::transition_endpoint_state_with_echo(perch, proto::RestEvent::IdleCheck, now,
                                                          host.settings.auto_suspend_after_ms, now, echo);
  // The first test is whether the transition call worked, the second whether it changed the state.
  // A failed call and an unchanged state are treated alike: shells are left alone and the turn
  // goes on.
  if (edge && *edge) {
    daemon::cascade_shells_on_transition(host.endpoint_id, **edge);
    store::touch_advertise_now();
  }
}

// The drops of both folders, each folder once; an I/O error ends the ingest.
std::expected<std::vector<psyche::ConsumedDrop>, std::string> ingest_drops(const PsycheHost& host,
                                                                           const Place& place, std::uint64_t now) {
  std::vector<psyche::ConsumedDrop> ingested;
  std::vector<fs::path> taken;
  std::optional<std::string> project;
  for (const auto& folder : {host.commune_dir, host.signoff_dir}) {
    if (!folder) continue;
    // Appending an empty part gives both spellings a trailing separator: "/x/drops" and
    // "/x/drops/" each become "/x/drops/" and compare equal. The comparison is purely textual and
    // made before the path is resolved, so two links to one folder still count as two.
    const fs::path normal = (*folder / "").lexically_normal();
    bool seen = false;
    for (const fs::path& t : taken) seen = seen || t == normal;
    if (seen) continue;
    taken.push_back(normal);
    auto dir = psyche::resolve_drop_dir(*folder, place.cwd);
    if (!dir) {
      // The key holds the endpoint id and not the folder, so two relative folders of one endpoint
      // print one line between them.
      psyche::warn_once(fmt::format("ingest:{}", host.endpoint_id),
                        fmt::format("DROP_INGEST_SKIP:{}: relative drop dir {} has no endpoint cwd to resolve "
                                    "against \u2014 context ingest skipped until bind records a cwd",
                                    host.endpoint_id, folder->string()));
      continue;
    }
    if (!has_drop(*dir, host.endpoint_id)) continue;
    // Looked up at the first folder that has a drop and reused for the second. The optional tells
    // "not looked up yet" from an empty key, which is a valid answer.
    if (!project) project = project_of(place.cwd);
    auto consumed = psyche::consume_drop_files(*dir, host.endpoint_id, *project, now,
                                               host.settings.protection_window_ms);
    if (!consumed) return std::unexpected(consumed.error().message());
    for (auto& drop : *consumed) ingested.push_back(std::move(drop));
  }
  return ingested;
}

}  // namespace

fs::path psyche_perch_dir(std::string_view endpoint_id) {
  return store::perch_dir(fmt::format("{}-psyche", endpoint_id), endpoint_id);
}

// The floor is applied first, then a ceiling that keeps the cast to a signed count from turning
// negative. 10'000 becomes 30'000, while 45'000 stays as it is.
std::chrono::milliseconds psyche_role_bound(std::uint64_t pulse_period_ms) {
  constexpr std::uint64_t kFloor = 30'000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
      std::max(pulse_period_ms, kFloor), static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()))));
}

fs::path write_psyche_context_file(const fs::path& folder, const PsycheHost& host, std::string_view text) {
  const fs::path file = folder / "psyche-context.txt";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    daemon::write_stderr_line(fmt::format("PSYCHE_CONTEXT_WRITE_FAIL:{}: {}", host.endpoint_id, ec.message()));
    // A failed write costs the role its context text but does not end the turn, as the path is
    // still needed for the role's arguments.
    return file;
  }
  if (auto written = platform::write_file_atomic(file, text, false); !written) {
    daemon::write_stderr_line(
        fmt::format("PSYCHE_CONTEXT_WRITE_FAIL:{}: {}", host.endpoint_id, written.error().message()));
  }
  return file;
}

runtime::SubstitutionMap psyche_role_substitutions(runtime::SubstitutionMap base, std::string_view parent_session_id,
                                                   std::string_view psyche_session_id, const fs::path& context_file) {
  // Replaces the live agent's id that base_role_substitutions was given; the live id moves to
  // parent_session_id. With an empty parent, whatever `base` holds under that key stays.
  base["session_id"] = std::string(psyche_session_id);
  if (!parent_session_id.empty()) base["parent_session_id"] = std::string(parent_session_id);
  base["psyche_context_file"] = context_file.string();
  return base;
}

std::expected<PsycheTurnOutcome, std::string> run_psyche_turn(const PsycheHost& host, std::string_view session_id) {
  const std::string& id = host.endpoint_id;
  const fs::path perch = store::perch_dir(id);
  rest_bookkeeping(host, perch, session_id, daemon::unix_now_ms());

  PsycheTurnOutcome outcome;
  auto ingested = ingest_drops(host, read_place(perch), daemon::unix_now_ms());
  if (!ingested) return std::unexpected(std::move(ingested.error()));
  outcome.ingested = std::move(*ingested);

  // The marker is taken only after the ingest succeeded: an I/O error above leaves it in place, so
  // a later turn still runs the role. Without a marker the verdict keeps its initial NotRun.
  if (!psyche::take_more_done_marker(id)) return outcome;
  outcome.more_done = true;

  // Read again, so the role gets the environment as info.json stands after the ingest.
  const Place here = read_place(perch);
  const psyche::RoleRunner runner = psyche::read_shared_snapshot(host).with_env(here.env);
  const std::string psyche_name = fmt::format("{}-psyche", id);
  const fs::path psyche_perch = psyche_perch_dir(id);
  const auto bound = psyche_role_bound(host.pulse_period_ms());
  runtime::SubstitutionMap keys = psyche::base_role_substitutions(host, session_id);

  std::string psyche_id;
  fs::path context_file;
  if (auto custody = store::PsycheCustody::load(psyche_perch)) {
    psyche_id = *custody;
    // A resumed session gets a blank file, which keeps the context of its first turn from being
    // handed over again.
    context_file = write_psyche_context_file(psyche_perch, host, "");
  } else {
    psyche_id = store::new_session_uuid();
    // Saved before the role runs, because the clear after exit 95 must come later than the save.
    // If saving fails, this turn still uses the new id, but the next may find none and start over.
    if (auto saved = store::PsycheCustody::save(psyche_perch, psyche_id); !saved) {
      daemon::write_stderr_line(fmt::format("PSYCHE_CUSTODY_WRITE_FAIL:{}: {}", id, saved.error().message()));
    }
    const Place fresh = read_place(perch);
    auto text = psyche::assemble_psyche_context(id, project_of(fresh.cwd),
                                                psyche::drop_file_path(host, host.commune_dir, fresh.cwd, "commune"),
                                                psyche::drop_file_path(host, host.signoff_dir, fresh.cwd, "signoff"));
    // The placeholder stands in when assembly fails or yields nothing, so a new session can be
    // told from a resumed one, whose file is empty.
    context_file =
        write_psyche_context_file(psyche_perch, host, text && !text->empty() ? *text : std::string("<fresh-psyche/>"));
  }
  keys = psyche_role_substitutions(std::move(keys), session_id, psyche_id, context_file);

  std::optional<std::string> turn_error;
  // If the store can't be opened the role is not run at all, yet the echo below still is.
  if (auto notifs = store::NotifStore::open(); !notifs) {
    turn_error = notifs.error().message();
  } else {
    // The dispatch context points at this counter and at the store, so both must outlive the
    // dispatch call.
    store::EpochCounter epoch = store::EpochCounter::load(store::psyche_ops_path());
    PsycheDispatch context;
    context.from = psyche_name;
    context.notifications = PsycheNotifContext{&*notifs,
                                               &epoch,
                                               store::local_node_id_hex().value_or(""),
                                               psyche::perch_field_or_local(id),
                                               daemon::load_subnet_view(),
                                               daemon::unix_now_ms()};
    context.registry_dir = store::ulkery_dir();
    auto ran = run_psyche_resume_dispatch(runner, keys, kPulseInput, bound, context);
    if (!ran) {
      const psyche::PsycheTurnError& error = ran.error();
      if (error.kind == psyche::PsycheTurnError::Kind::Exited && error.exit_code == kReseedExitCode) {
        (void)store::PsycheCustody::clear(psyche_perch);
        daemon::write_stderr_line(fmt::format("PSYCHE_RESEED:{}", id));
      }
      turn_error = error.to_string();
    }
  }

  // A turn whose role failed keeps the error its strikes may record now.
  auto echo = psyche::run_echo_commune(host, session_id,
                                       turn_error ? psyche::EchoClearsError::No : psyche::EchoClearsError::Yes);
  // Logged here because the verdict may not carry it: if the role exits 2 and the echo exits 3,
  // the verdict names the role's failure alone and this line is the one trace of the echo's.
  if (!echo) daemon::write_stderr_line(fmt::format("PSYCHE_COMMUNE_SYNC_FAIL:{}: {}", id, echo.error()));

  if (turn_error) {
    outcome.verdict = TurnVerdict{TurnVerdict::Kind::Failed, fmt::format("turn: {}", *turn_error)};
  } else if (!echo) {
    outcome.verdict = TurnVerdict{TurnVerdict::Kind::Failed, fmt::format("commune-sync: {}", echo.error())};
  } else {
    outcome.verdict = TurnVerdict{TurnVerdict::Kind::Succeeded, {}};
  }
  return outcome;
}

}  // namespace kyt::brain
