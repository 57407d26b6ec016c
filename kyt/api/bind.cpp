// `api seed` and `api bind`, and the bind of a session to a perch that
// `api listen` shares.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "kyt-cli/api_bind.h"
#include "kyt-cli/api_token.h"
#include "kyt-cli/hosted_caller.h"
#include "kyt-codec/utf8.h"
#include "kyt-delivery/endpoint_lifecycle.h"
#include "kyt-identity/home_subnet.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-identity/visibility_store.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-ipc/seed_client.h"
#include "kyt-platform/overloaded.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/session_log.h"
#include "kyt-store/time_texts.h"
#include "kyt/api/api.h"
#include "kyt/api/common.h"

namespace kyt::cli {

namespace fs = std::filesystem;

namespace {

using platform::Overloaded;

BindError io_error(std::string text) { return BindError{BindError::Io{std::move(text)}}; }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !proto::utf8_valid(v)) return std::nullopt;
  return std::string(v);
}

// The read variables of the adapter's manifest that are set here, by name.
std::map<std::string, std::string> captured_env(const std::optional<std::string>& adapter) {
  std::map<std::string, std::string> out;
  if (!adapter) return out;
  auto loaded = runtime::load_adapter(store::adapters_dir(), *adapter);
  if (!loaded) return out;
  for (const auto& [name, var] : loaded->manifest.env) {
    if (var.direction != runtime::EnvDirection::read) continue;
    if (auto value = env_text(name.c_str())) out.emplace(name, std::move(*value));
  }
  return out;
}

// The info.json step of a bind, run under the perch lock.
std::expected<store::InfoJson, BindError> bind_info_json(const fs::path& perch, const BindRequest& req,
                                                         const std::optional<std::string>& requested_home) {
  std::optional<store::InfoJson> prior = store::read_info_json(perch);
  // An unbound record is held by no session: its pid is the `endpoint run`
  // that is bringing the endpoint up (it waits for, or attaches to, the very
  // program that binds now), not an owner.
  const bool held = prior && prior->status != std::optional<std::string>("unbound");
  if (held && !prior->session_id.empty() && prior->session_id != req.session_id) {
    // Another session holds the endpoint while its owner runs, and also
    // when its bind overlapped this one: of two binds at once one wins. The
    // recorded owner of a bind is the binding process, which may be gone by
    // the time an overlapping bind gets the lock, so its liveness alone
    // would let both succeed.
    const auto pid = store::read_perch_pid(perch);
    if ((pid && platform::pid_alive(*pid)) || session_taken_since_this_process_started(*prior))
      return std::unexpected(BindError{BindError::Conflict{req.id, prior->session_id}});
  }
  std::string state = req.endpoint_type;
  if (req.endpoint_type == "live_agent" && prior && !prior->state.empty()) state = prior->state;

  store::InfoJson record = store::InfoJson::new_record(req.id, unix_secs_text(), own_pid(), req.session_id, state);
  record.parent_pid = req.anchor_pid;

  std::vector<std::string> names;
  for (const auto& s : store::SubnetStore::load().subnets) names.push_back(s.name);
  std::vector<std::pair<std::string, std::string>> seeds;
  auto seed = [&](const std::string& endpoint, const std::string& subnet) { seeds.emplace_back(endpoint, subnet); };
  auto inherited = store::inherit_registration(
      record, prior ? &*prior : nullptr, names, seed,
      requested_home ? std::optional<std::string_view>(*requested_home) : std::nullopt,
      req.adapter ? std::optional<std::string_view>(*req.adapter) : std::nullopt);
  if (!inherited) return std::unexpected(BindError{BindError::HomeRefused{inherited.error().message()}});
  if (!seeds.empty()) {
    (void)store::VisibilityStore::update([&](store::VisibilityStore& v) {
      bool changed = false;
      for (const auto& [endpoint, subnet] : seeds) changed = v.seed_sync_subnets(endpoint, subnet) || changed;
      return changed;
    });
  }

  record.controllable = req.controllable ? req.controllable : (prior ? prior->controllable : std::nullopt);
  record.cwd = req.cwd ? req.cwd : (prior ? prior->cwd : std::nullopt);
  record.read_env = captured_env(req.adapter);
  if (record.read_env.empty() && prior) record.read_env = prior->read_env;
  if (prior) {
    record.rest_state = daemon::rest_state_at_bind(prior->rest_state, store::perch_is_live(perch));
    if (record.rest_state == prior->rest_state) record.dormant_since_ms = prior->dormant_since_ms;
  }
  mark_session_taken(record);
  if (auto w = store::InfoJson::write(perch, record); !w) return std::unexpected(io_error(w.error().message()));
  return record;
}

}  // namespace

std::string BindError::line() const {
  return std::visit(
      Overloaded{
          [](const NoSeed& e) { return fmt::format("NO_SEED:{} (no seed for this parent pid)", e.anchor); },
          [](const StaleSeed& e) { return fmt::format("STALE_SEED:{} (anchor process is dead)", e.pid); },
          [](const EmptySession&) { return std::string("EMPTY_SESSION: seed carried no session id"); },
          [](const Conflict& e) {
            return fmt::format("CONFLICT:{} is live under session {}", e.id, shown(e.session_id));
          },
          [](const HomeRefused& e) { return fmt::format("HOME_REFUSED: {}", e.text); },
          [](const Io& e) { return fmt::format("BIND_IO: {}", e.text); },
      },
      value);
}

void print_bind_error(const BindError& e) { api_line(e.line()); }

std::string unix_secs_text() { return std::to_string(store::unix_seconds_now()); }

std::expected<std::string, BindError> bind_perch(const BindRequest& req) {
  const fs::path perch = store::perch_dir(req.id);
  if (auto made = store::create_dir_all(perch); !made) return std::unexpected(io_error(made.error().message()));
  const auto requested_home = store::requested_home_subnet(
      req.id, req.subnet ? std::optional<std::string_view>(*req.subnet) : std::nullopt, store::ulkery_dir());

  // The whole bind holds the perch lock, so two binds never interleave and
  // the token printed is the token stored.
  auto lock = store::lock_info(perch);
  if (!lock) return std::unexpected(io_error(lock.error().message()));
  auto record = bind_info_json(perch, req, requested_home);
  if (!record) return std::unexpected(record.error());

  if (auto marker = write_marker(perch / "ready"); !marker)
    return std::unexpected(io_error(marker.error().message()));

  if (!req.session_id.empty()) {
    store::SessionEntry entry;
    entry.ts = store::utc_now_text();
    entry.session_id = req.session_id;
    entry.trigger = store::SessionTrigger::Boot;
    entry.cwd = record->cwd;
    entry.adapter = record->adapter;
    (void)store::append_session_entry(perch, std::move(entry));
  }

  std::string token = read_api_token(perch).value_or(std::string());
  if (token.empty()) token = mint_api_token();
  if (auto w = store::replace_file_durable(perch / "api.token", token); !w)
    return std::unexpected(io_error(w.error().message()));
  return token;
}

int cmd_api_seed(std::uint32_t pid, std::string_view session_id) {
  if (session_id.empty()) {
    api_line("USAGE: seed requires a non-empty --session-id");
    return 1;
  }
  proto::Seed seed;
  seed.parent_pid = pid;
  seed.session_id = std::string(session_id);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // Recorded as it is: a backslash is an ordinary file-name character here.
  if (!ec) seed.cwd = proto::utf8_lossy(cwd.string());
  seed.created = unix_secs_text();

  if (auto up = daemon::ensure_daemon(); !up) {
    api_line(fmt::format("SEED_FAIL:{}: daemon unavailable: {}", pid, up.error().text()));
    return 1;
  }
  auto name = proto::seed_socket_name();
  if (!name) {
    api_line(fmt::format("SEED_FAIL:{}: {}", pid, name.error().message()));
    return 1;
  }
  auto put = daemon::seed_put(daemon::SocketAddr(*name), seed);
  if (put) {
    api_line(fmt::format("SEEDED:{}", pid));
    return 0;
  }
  if (put.error().kind == proto::IpcErrc::UnexpectedEof) {
    api_line(fmt::format(
        "SEED_FAIL:{}: the daemon did not acknowledge the seed (a stale pre-0.9.0 broker cannot read the new seed "
        "format) — run `kyt daemon stop`, then retry (the broker restarts on the next `kyt api` call)",
        pid));
  } else {
    api_line(fmt::format("SEED_FAIL:{}: {}", pid, put.error().text()));
  }
  return 1;
}

int cmd_api_bind(const ApiCommand::Bind& args, const std::optional<std::string>& adapter,
                 const std::optional<runtime::Manifest>& manifest) {
  if (auto valid = proto::validate_endpoint_id(args.id); !valid) {
    api_line(fmt::format("INVALID_ID:{}: {}", shown(args.id), valid.error().message()));
    return 1;
  }
  std::optional<std::string> session = args.bind_session;
  if (!session) session = args.auth.session_id;
  if (!session) session = env_text("ULK_SESSION_ID");
  if (!session || session->empty()) {
    api_line("USAGE: bind needs --set-session-id (or $ULK_SESSION_ID)");
    return 1;
  }

  BindRequest req;
  req.id = args.id;
  req.session_id = *session;
  req.anchor_pid = platform::parent_pid().value_or(own_pid());
  req.adapter = adapter;
  // Inside a program kyt hosts for this endpoint: that program is the
  // anchor, and its adapter the endpoint's unless one is named.
  if (auto hosted = hosted_caller(args.id)) {
    req.anchor_pid = hosted->program_pid;
    if (!req.adapter) req.adapter = hosted->adapter;
  }
  req.subnet = args.subnet;
  req.endpoint_type = args.endpoint_type;
  if (args.endpoint_type == "live_agent") req.controllable = true;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) req.cwd = proto::utf8_lossy(cwd.string());

  auto token = bind_perch(req);
  if (!token) {
    print_bind_error(token.error());
    return 1;
  }
  api_line(fmt::format("BOUND:{} token={}", args.id, *token));
  if (args.endpoint_type == "live_agent" && manifest && manifest->session.psyche_init) {
    if (auto online = store::set_info_status(store::perch_dir(args.id), "online"); !online)
      api_line(fmt::format("LIVE_ONLINE_FAIL:{}: {}", args.id, online.error().message()));
  }
  resurface_notifications(args.id, std::nullopt);
  return 0;
}

}  // namespace kyt::cli
