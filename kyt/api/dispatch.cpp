// The api dispatcher: daemon start attempt, adapter contract, the arm of the
// chosen command (its authentication, then its handler), and the bind-shell
// arm.
#include <variant>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-platform/overloaded.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-runtime/adapter_option.h"
#include "kyt-runtime/manifest_validate.h"
#include "kyt-runtime/profiles.h"
#include "kyt-shell/link_token.h"
#include "kyt-shell/shell_tunnel.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/read_text_file.h"
#include "kyt/api/auth.h"
#include "kyt/api/api.h"
#include "kyt/api/common.h"

namespace kyt::cli {

namespace fs = std::filesystem;

namespace {

using platform::Overloaded;

// The folder of a manifest path as written: "" for a bare file name;
// nullopt for a path with no parent at all (a root or an empty path).
std::optional<fs::path> manifest_folder(const fs::path& manifest) {
  // "conf/m.toml" gives "conf" and "m.toml" gives "". A path ending in a slash has no file name
  // either, so it also gives nullopt.
  if (!manifest.has_filename()) return std::nullopt;
  return manifest.parent_path();
}

// Step 2 of a call: the contract, or the exit status of a refusal.
std::variant<AdapterContract, int> load_contract(const ApiArgs& args) {
  // Without a manifest path, the manifest comes from the installed adapter, if one is named. With
  // a path, the file is the source and the adapter option only has to agree with it and pick a
  // profile.
  AdapterContract contract;
  if (!args.manifest) {
    if (args.adapter) {
      // An adapter that does not load is no refusal here: the contract goes on without a manifest,
      // and a handler that needs one must check for it, as print_hint does.
      if (auto loaded = runtime::load_adapter(store::adapters_dir(), *args.adapter)) {
        contract.manifest = std::move(loaded->manifest);
        if (!loaded->record.source_dir.empty()) contract.adapter_dir = fs::path(loaded->record.source_dir);
      }
    }
    return contract;
  }
  const fs::path& path = *args.manifest;
  auto text = store::read_text_file(path);
  if (!text) {
    api_line(fmt::format("MANIFEST_READ:{}: {}", shown(path.string()), text.error().message()));
    return 1;
  }
  // Checked before parsing, so the parser and the outcome lines built from the manifest only get
  // valid UTF-8.
  if (!proto::utf8_valid(*text)) {
    api_line(fmt::format("MANIFEST_READ:{}: stream did not contain valid UTF-8", shown(path.string())));
    return 1;
  }
  auto parsed = runtime::parse_manifest(*text);
  if (!parsed) {
    api_line(fmt::format("MANIFEST_INVALID:{}", parsed.error().to_string()));
    return 1;
  }
  if (args.adapter) {
    // Only the name part is compared with the manifest; the profile part of the same spec is
    // applied below.
    const auto [name, profile] = runtime::split_adapter_spec(*args.adapter);
    if (name != parsed->adapter.name) {
      api_line(fmt::format("ADAPTER_MISMATCH: --adapter {} but manifest declares {}", shown(*args.adapter),
                           shown(parsed->adapter.name)));
      return 1;
    }
    // Works on the manifest just parsed, and its result replaces that manifest in the contract. A
    // profile that cannot be resolved ends the call instead of falling back to the plain manifest.
    auto profiled = runtime::apply_profile_spec(*parsed, store::adapters_dir(), *args.adapter);
    if (!profiled) {
      api_line(fmt::format("PROFILE_UNRESOLVED: --adapter {}: {}", shown(*args.adapter), profiled.error().to_string()));
      return 1;
    }
    contract.manifest = std::move(*profiled);
  } else {
    contract.manifest = std::move(*parsed);
  }
  // Taken from the path as written, so a relative path gives a folder relative to the current
  // directory.
  contract.adapter_dir = manifest_folder(path);
  return contract;
}

// Finds the shell instance by its link token alone; neither a perch id nor auth flags are
// involved. The binding is reported before the tunnel is tried, and a tunnel failure is only a
// warning, so the status is still 0.
int bind_shell(std::string_view link_token) {
  const fs::path root = store::ulkery_dir();
  auto bound = shell::resolve_shell_for_api(root, link_token);
  if (!bound) {
    api_line("BIND_SHELL_REFUSED: no instance holds this link token");
    return 1;
  }
  const auto& [owner, name] = *bound;
  api_line(fmt::format("BOUND_SHELL:{} owner={} status=online", shown(name), shown(owner)));
  auto tunnel = shell::ensure_shell_tunnel(root, owner, name);
  // There are three outcomes: an error warns, true reports a tunnel opened, and false prints
  // nothing.
  if (!tunnel)
    api_line(fmt::format("SHELL_TUNNEL_WARN:{}: {}", shown(name), tunnel.error().message()));
  else if (*tunnel)
    api_line(fmt::format("SHELL_TUNNEL_OPEN:{}", shown(name)));
  return 0;
}

// Runs `handler` once the caller is accepted for the perch of `id`.
template <class Handler>
int with_perch(std::string_view id, const AuthFlags& auth, Handler&& handler) {
  // The flags are resolved here, so environment fallbacks apply to every command that goes through
  // this helper. The check may itself re-pin the perch's session before the handler runs; on
  // refusal the handler is not run and the refusal's status is returned.
  const AuthDecision d = authorize_perch(id, resolve_auth_flags(auth.token, auth.session_id));
  if (d != AuthDecision::Accepted) return refuse_perch(id, d);
  return handler();
}

// The worker counterpart of with_perch: it accepts the worker's recorded session or its parent's,
// and a token alone is not enough.
template <class Handler>
int with_worker(std::string_view id, const AuthFlags& auth, Handler&& handler) {
  const AuthDecision d = authorize_worker(id, resolve_auth_flags(auth.token, auth.session_id));
  if (d != AuthDecision::Accepted) return refuse_worker(id, d);
  return handler();
}

// Turns an empty adapter option into an absent one. Bind relies on this: cmd_api_bind takes the
// hosted program's adapter only when the option is absent, and an empty string would block that.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

int run_arm(const ApiArgs& args, const AdapterContract& contract) {
  using C = ApiCommand;
  // Each command type has its own arm and there is no catch-all, so a new command without an arm
  // fails to compile. Arms that do not use with_perch or with_worker pass the link or auth flags
  // to their handler where it takes them, so a new arm must settle which check applies.
  return std::visit(
      Overloaded{
          [&](const C::Seed& a) { return cmd_api_seed(a.pid, a.session_id); },
          [&](const C::Listen& a) { return cmd_api_listen(a, args.adapter, contract.manifest); },
          [&](const C::Bind& a) { return cmd_api_bind(a, non_empty(args.adapter), contract.manifest); },
          [&](const C::BindShell& a) { return bind_shell(a.link_token); },
          [&](const C::State& a) {
            return with_perch(a.id, a.auth, [&] { return set_turn_state(a.id, a.state, a.no_gate); });
          },
          [&](const C::EchoGate& a) {
            return with_perch(a.id, a.auth, [&] { return set_echo_gate(a.id, a.action); });
          },
          [&](const C::Poll& a) {
            // A poll with a link takes its own path before with_perch, so the auth flags play no
            // part in it.
            if (a.link) return cmd_api_poll_link(a.id, *a.link);
            return with_perch(a.id, a.auth,
                              [&] { return poll_perch_messages(a.id, a.include_deferred, contract.manifest); });
          },
          [&](const C::PsycheDownload& a) {
            return with_perch(a.id, a.auth, [&] { return print_resume_context(a.id, contract.manifest); });
          },
          [&](const C::WorkerStart& a) {
            // Written out instead of using with_perch because the handler also needs the resolved
            // session id. That id may be absent when the token alone was accepted.
            const AuthFlags resolved = resolve_auth_flags(a.auth.token, a.auth.session_id);
            // The check is made on the parent's perch, since the worker is being started under it.
            const AuthDecision d = authorize_perch(a.parent, resolved);
            if (d != AuthDecision::Accepted) return refuse_perch(a.parent, d);
            return start_worker_perch(a.parent, a.agent_id, a.agent_type, resolved.session_id);
          },
          [&](const C::WorkerStop& a) { return with_worker(a.id, a.auth, [&] { return stop_worker_perch(a.id); }); },
          [&](const C::WorkerPoll& a) {
            return with_worker(a.id, a.auth, [&] { return drain_worker_perch(a.id, false); });
          },
          [&](const C::Boundary& a) {
            // The caller is checked against the session recorded now; to_session is passed only to
            // the handler and does not count as proof.
            return with_perch(a.id, a.auth, [&] { return rebind_perch_session(a.id, a.mode, a.to_session); });
          },
          [&](const C::SessionEnd& a) {
            return with_perch(a.id, a.auth, [&] { return end_perch_session(a.id, a.erase); });
          },
          [&](const C::Presence& a) { return with_perch(a.id, a.auth, [&] { return report_presence(a.id); }); },
          [&](const C::DrivenBy& a) { return with_perch(a.id, a.auth, [&] { return report_driven_by(a.id); }); },
          [&](const C::EndpointInfo& a) { return print_endpoint_info(a.id); },
          [&](const C::HistoryLog& a) { return with_perch(a.id, a.auth, [&] { return log_history(a.id); }); },
          [&](const C::DigestEntry& a) { return with_perch(a.id, a.auth, [&] { return log_digest_entry(a.id); }); },
          [&](const C::Emit& a) { return emit_sensory(a.id, a.type, a.payload, a.link); },
          [&](const C::DrivePoll& a) { return poll_drive_frame(a.id, a.link); },
          [&](const C::Tunnel& a) { return run_tunnel(a.id, a.direction, a.link); },
          [&](const C::Capability&) { return print_capability(contract); },
          [&](const C::Hint& a) { return print_hint(contract, a.session); },
          [&](const C::Shutdown& a) { return cmd_api_shutdown(a.id, a.auth, contract); },
          [&](const C::OwnerShutdown& a) { return cmd_api_owner_shutdown(a.id, a.link); },
      },
      args.command.command);
}

}  // namespace

// The steps run in a fixed order: daemon, contract, command. A daemon that does not start only
// warns, so commands that can work without it still run; cmd_api_seed tries again and fails on its
// own.
int dispatch_api_command(const ApiArgs& args) {
  if (auto up = daemon::ensure_daemon(); !up) api_line(fmt::format("DAEMON_START_WARN: {}", up.error().text()));
  auto contract = load_contract(args);
  // An int in the variant is the exit status of a refusal whose line is already printed. Returning
  // here means a bad manifest stops the call before any authentication, and so before a possible
  // re-pin.
  if (const int* refused = std::get_if<int>(&contract)) return *refused;
  return run_arm(args, std::get<AdapterContract>(contract));
}

}  // namespace kyt::cli
