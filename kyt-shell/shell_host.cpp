/*
 * Starts and ends the programs behind hosted shells and keeps each shell's folder in step with
 * them. A launch parks a fresh link token, expands the spawn template, starts the program detached
 * or in a broker session, and records its pid. A teardown runs the other way: it asks, waits,
 * kills, clears the files and hubs, then removes the instance or marks it offline. Both take the
 * folder's lock, so they run in turn for one shell. Owner transitions and the daemon's stop are
 * loops over these two, and HostServices carries the calls that reach the daemon.
 */
#include "kyt-shell/shell_host.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "kyt-codec/debug_escape.h"
#include "kyt-delivery/endpoint_lifecycle.h"
#include "kyt-delivery/shell_delivery.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-ipc/daemon_launch.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-ipc/drive_hub_client.h"
#include "kyt-ipc/tunnel_hub_client.h"
#include "kyt-proto/event_markup.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-runtime/command_template.h"
#include "kyt-runtime/shell_message.h"
#include "kyt-shell/link_token.h"
#include "kyt-shell/shell_files.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/shell_info_store.h"
#include "kyt-term/winprog.h"

namespace kyt::shell {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPoll = 50ms;
// 40 polls of 50 ms give a killed program about 2 seconds to disappear.
constexpr int kKillWaitPolls = 40;

constexpr std::string_view kHttpRefused =
    "command_receipt=http is not implemented yet \u2014 spawn refused (an unimplemented mode never falls back "
    "silently)";

// Gives a variant word and the escaped detail in brackets. The words are not always the
// enumerator's own: AliasInUse prints as AliasTaken and NoMatch as NotFound.
std::string store_error_debug(const store::ShellError& e) {
  std::string_view variant = "Io";
  switch (e.kind) {
    case store::ShellError::Kind::AliasInUse: variant = "AliasTaken"; break;
    case store::ShellError::Kind::NoMatch: variant = "NotFound"; break;
    case store::ShellError::Kind::Io: variant = "Io"; break;
    case store::ShellError::Kind::InvalidOwner: variant = "InvalidOwner"; break;
    case store::ShellError::Kind::InvalidName: variant = "InvalidName"; break;
    case store::ShellError::Kind::Unreadable: variant = "Unreadable"; break;
  }
  return fmt::format("{}({})", variant, proto::debug_str(e.detail));
}

// Waits while `alive` holds, polling every 50 ms, until `deadline`.
template <class Alive>
void wait_while(Alive alive, std::chrono::steady_clock::time_point deadline) {
  while (alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPoll);
}

// Passes `suspend` on as going_down and `wake` as coming_up. No services are given, so the default
// argument builds new ones for each transition, with the stop mark as it is at that moment.
class InstalledShellHost final : public daemon::ShellTransitionHost {
 public:
  std::vector<std::string> apply_shell_transition(const fs::path& perch_root, std::string_view owner,
                                                  const std::vector<runtime::LoadedAdapter>& adapters,
                                                  const fs::path& adapters_dir, bool suspend, bool wake) override {
    return shell::apply_shell_transition(perch_root, owner, adapters, adapters_dir, suspend, wake);
  }
};

}  // namespace

HostServices real_host_services() {
  HostServices s;
  // The daemon is brought up before its socket name is handed out, so the caller can connect at
  // once; the prefix of the error text tells which of the two steps failed.
  s.broker_socket = []() -> std::expected<std::string, ShellLinkError> {
    if (auto up = daemon::ensure_daemon(); !up) return std::unexpected(fmt::format("daemon start: {}", up.error().message));
    auto name = proto::broker_socket_name();
    if (!name) return std::unexpected(fmt::format("broker connect: {}", name.error().message()));
    return *name;
  };
  s.deliver = [](const fs::path& root, std::string_view owner, std::string_view shell) {
    (void)daemon::deliver_to_shell(root, owner, shell);
  };
  s.launch_gate = daemon::launch_pass();
  s.clear_hubs = [](std::string_view owner, std::string_view shell) {
    // Each hub is cleared on its own: when one socket name cannot be had, the other hub is still
    // told. Results are dropped because a teardown goes on either way.
    if (auto drive = proto::drive_socket_name()) (void)daemon::drive_hub_clear(daemon::SocketAddr(*drive), owner, shell);
    if (auto tunnel = proto::tunnel_socket_name()) {
      (void)daemon::tunnel_hub_clear(daemon::SocketAddr(*tunnel), owner, shell);
    }
  };
  return s;
}

std::expected<std::vector<std::string>, ShellLinkError> prepare_shell_launch(const fs::path& root,
                                                                          std::string_view owner,
                                                                          std::string_view name,
                                                                          std::string_view adapter_name,
                                                                          std::string_view spawn_template) {
  const fs::path folder = store::shell_dir(root, owner, name);
  // What an earlier launch left goes first, so it is cleared even when the template below turns
  // out to be wrong.
  stop_waker_process(folder);
  clear_waker_gaveup(folder);
  const std::string token = mint_link_token();
  // The token is in its file before the program can receive it on its command line, so a program
  // that links as soon as it starts finds it parked.
  if (auto parked = write_link_token(folder, token); !parked) {
    return std::unexpected(fmt::format("park token: {}", parked.error().message()));
  }
  runtime::SubstitutionMap keys{
      {"id", std::string(name)}, {"adapter_name", std::string(adapter_name)}, {"link_token", token}};
  auto words = runtime::expand_command_template(spawn_template, keys);
  if (!words) return std::unexpected(words.error().to_string());
  // A template of blanks expands to no words. Both launch paths take front() of the result without
  // a check and rely on this line.
  if (words->empty()) return std::unexpected(std::string("empty spawn command"));
  return std::move(*words);
}

std::expected<std::uint32_t, ShellLinkError> spawn_shell_in_broker(std::string_view broker_socket, const fs::path& root,
                                                                std::string_view owner, std::string_view name,
                                                                std::string_view adapter_name,
                                                                const runtime::Shell& section) {
  // The words are prepared before the broker is contacted, so a failed connect or spawn leaves the
  // new token in the folder; the next launch replaces it and a teardown removes it.
  auto words = prepare_shell_launch(root, owner, name, adapter_name, section.spawn);
  if (!words) return std::unexpected(words.error());
  auto client = daemon::BrokerClient::connect(broker_socket);
  if (!client) return std::unexpected(fmt::format("broker connect: {}", client.error().message));
  proto::SpawnReq req;
  req.program = words->front();
  req.args.assign(words->begin() + 1, words->end());
  req.rows = 24;
  req.cols = 512;
  req.endpoint = fmt::format("{}/shells/{}", owner, name);
  auto spawned = client->spawn(req);
  if (!spawned) return std::unexpected(fmt::format("broker spawn: {}", spawned.error().message));
  // A recorded 0 is read back by read_pid_file as no program, so a later teardown neither waits
  // for it nor kills anything on its account.
  const std::uint32_t pid = spawned->pid.value_or(0);
  if (auto recorded = write_pid_file(store::shell_dir(root, owner, name), kShellPidFile, pid); !recorded) {
    return std::unexpected(fmt::format("record pid: {}", recorded.error().message()));
  }
  return pid;
}

std::expected<std::uint32_t, ShellLinkError> host_shell(const fs::path& root, std::string_view owner,
                                                     std::string_view name, std::string_view adapter_name,
                                                     const runtime::Shell& section, const HostServices& services) {
  // An unset mode counts as relay, which takes the detached path further down.
  const auto receipt = section.command_receipt.value_or(runtime::CommandReceipt::relay);
  // Refused before the lock and the preparation, so the old token, the waker and its marker stay
  // as they were.
  if (receipt == runtime::CommandReceipt::http) return std::unexpected(std::string(kHttpRefused));
  const fs::path folder = store::shell_dir(root, owner, name);
  // A launch must not interleave with a teardown of the same shell, which
  // would remove the token just parked.
  auto turn = lock_shell_folder(folder);
  if (receipt == runtime::CommandReceipt::std_in) {
    // The socket is asked for before anything is prepared: when the daemon cannot be reached, the
    // folder is left untouched. The call below returns with `turn` still held, so the pid is
    // recorded under the lock.
    auto socket = services.broker_socket();
    if (!socket) return std::unexpected(socket.error());
    return spawn_shell_in_broker(*socket, root, owner, name, adapter_name, section);
  }
  auto words = prepare_shell_launch(root, owner, name, adapter_name, section.spawn);
  if (!words) return std::unexpected(words.error());
  // Only the program word is resolved. The spawn error below quotes the word as the template gave
  // it.
  const std::string program = term::resolve_program(words->front()).program;
  const std::vector<std::string> args(words->begin() + 1, words->end());
  // Held until the program's id is recorded: a stop's sweep of the shells
  // then finds it, or a stop is under way (or came meanwhile) and nothing
  // starts.
  std::optional<platform::FileLock> gate;
  if (services.launch_gate) {
    auto passed = services.launch_gate();
    // A refusal at the gate comes after the preparation: the token is already new, but no program
    // has started and shell.pid is not written.
    if (!passed) return std::unexpected(passed.error().message);
    gate = std::move(*passed);
  }
  // A new session of its own, re-parented at once: the program outlives
  // whoever launched it and is never part of the daemon's process groups.
  auto pid = daemon::spawn_detached(program, args, daemon::DetachMode::Breakaway);
  if (!pid) return std::unexpected(fmt::format("spawn {}: {}", words->front(), pid.error().message()));
  if (auto recorded = write_pid_file(folder, kShellPidFile, *pid); !recorded) {
    return std::unexpected(fmt::format("record pid: {}", recorded.error().message()));
  }
  return *pid;
}

std::expected<bool, ShellLinkError> teardown_shell(const fs::path& root, std::string_view owner, std::string_view name,
                                                const runtime::Shell* section, const HostServices& services) {
  const fs::path folder = store::shell_dir(root, owner, name);
  auto turn = lock_shell_folder(folder);
  // Read once and kept, because the waits below need the id and its time after the program has
  // gone, and the file itself is removed at the end.
  const std::optional<RecordedPid> recorded = read_pid_file(folder, kShellPidFile);
  if (recorded && recorded_pid_alive(*recorded)) {
    if (section && section->pre_close) {
      // The message is signed with a key made from the parked token, so it has to be sent before
      // the token file is removed below. Without a token nothing is sent, but the wait and the
      // kill still follow.
      if (auto token = read_link_token(folder)) {
        const std::string body =
            proto::render_event("shell_close", {{"from", std::string(owner)}}, *section->pre_close);
        const std::string signed_body = runtime::sign_shell_message(shell_message_key(*token), body);
        // The message must be in the spool before `deliver` is called, as that only types what is
        // pending. An unset receipt does not equal std_in, so such a shell counts as relay here
        // too.
        if (runtime::enqueue_shell_message(root, owner, name, signed_body) &&
            section->command_receipt == runtime::CommandReceipt::std_in) {
          services.deliver(root, owner, name);
        }
      }
    }
    // The cap is applied while the number is still unsigned: UINT64_MAX becomes 3600000 ms, where
    // a plain cast would give -1 and a deadline already past. No section or no timeout gives 0,
    // and then wait_while does not sleep at all.
    const auto asked = std::chrono::milliseconds(
        section ? std::min<std::uint64_t>(section->close_timeout_ms.value_or(0),
                                          static_cast<std::uint64_t>(kMaxCloseWait.count()))
                : 0);
    wait_while([&] { return recorded_pid_alive(*recorded); }, std::chrono::steady_clock::now() + asked);
  }
  // Finds the id through shell.pid, so it must come before that file is removed. When the program
  // ended by itself during the wait, the liveness check fails and nothing is killed.
  kill_shell_process_tree(folder);
  stop_waker_process(folder);
  if (recorded) {
    // Lets the killed program go before its files do. If it is still there after the last poll,
    // the clean-up goes on regardless.
    for (int i = 0; i < kKillWaitPolls && recorded_pid_alive(*recorded); ++i) std::this_thread::sleep_for(kPoll);
  }
  remove_shell_file(folder, kShellPidFile);
  remove_shell_file(folder, kLinkTokenFile);
  services.clear_hubs(owner, name);

  // An ephemeral instance goes as a whole, so its record is neither read nor marked. A null
  // section never gets here, which is why a shell with an unknown adapter is kept.
  if (section && section->ephemeral) {
    if (auto removed = store::remove_shell(root, owner, name); !removed) {
      return std::unexpected(fmt::format("ephemeral teardown: {}", store_error_debug(removed.error())));
    }
    return false;
  }
  auto info = store::ShellInfo::read(folder);
  // By now the kill and the clean-ups are done, so this error concerns only the record.
  if (!info) return std::unexpected(fmt::format("{}: shell record unreadable at close", name));
  info->status = "offline";
  if (auto written = store::ShellInfo::write(folder, *info); !written) {
    return std::unexpected(fmt::format("flip offline: {}", written.error().message()));
  }
  return true;
}

std::optional<runtime::Shell> shell_section_of(const std::vector<runtime::LoadedAdapter>& adapters,
                                               const fs::path& adapters_dir, std::string_view adapter_name) {
  auto manifest = runtime::select_adapter(adapters, adapters_dir, adapter_name);
  if (!manifest || manifest->adapter.kind != runtime::AdapterKind::shell || !manifest->shell) return std::nullopt;
  return std::move(*manifest->shell);
}

std::vector<std::string> apply_shell_transition(const fs::path& root, std::string_view owner,
                                                const std::vector<runtime::LoadedAdapter>& adapters,
                                                const fs::path& adapters_dir, bool going_down, bool coming_up,
                                                const HostServices& services) {
  std::vector<std::string> failures;
  auto shells = store::list_shells(root, owner);
  // When the listing itself fails, its error is the one entry returned, as the loop then runs over
  // an empty list.
  if (!shells) failures.push_back(shells.error().message());
  for (const auto& [name, info] : shells.value_or(std::vector<store::ShellInstance>{})) {
    // A shell whose adapter is not found still gets torn down, with a null section, but cannot be
    // relaunched.
    const std::optional<runtime::Shell> section = shell_section_of(adapters, adapters_dir, info.adapter_name);
    // At most one action per shell and call: `info` is the copy made by the listing, so with both
    // flags set an online shell is torn down and not started again in the same pass.
    if (going_down && info.status == "online") {
      if (auto done = teardown_shell(root, owner, name, section ? &*section : nullptr, services); !done) {
        failures.push_back(fmt::format("{}: close: {}", name, done.error().message()));
      }
    } else if (coming_up && info.status == "offline" && section && section->persistent) {
      if (auto launched = host_shell(root, owner, name, info.adapter_name, *section, services); !launched) {
        failures.push_back(fmt::format("{}: relaunch: {}", name, launched.error().message()));
      }
    }
  }
  return failures;
}

namespace {

// A shell of the node with a recorded program or waker.
struct HostedShell {
  std::string owner;
  std::string name;
  std::optional<RecordedPid> program;
};

// Every owner's shells under `root` that have shell.pid or waker.pid; a
// folder that cannot be read adds none (nothing is done to what is not
// found).
std::vector<HostedShell> hosted_shells(const fs::path& root) {
  std::vector<HostedShell> out;
  for (const std::string& owner : store::list_shell_owners(root).value_or(std::vector<std::string>{})) {
    for (const auto& [name, info] : store::list_shells(root, owner).value_or(std::vector<store::ShellInstance>{})) {
      const fs::path folder = store::shell_dir(root, owner, name);
      std::optional<RecordedPid> program = read_pid_file(folder, kShellPidFile);
      // Asks only whether an id is recorded, not whether it is alive. A shell whose program has
      // already died is therefore still cleaned up and marked offline by end_hosted_shells.
      if (program || read_pid_file(folder, kWakerPidFile)) out.push_back({owner, name, program});
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> live_hosted_shells(const fs::path& root) {
  std::vector<std::string> live;
  for (const HostedShell& s : hosted_shells(root)) {
    // A shell found only through its waker has no program and is left out.
    if (s.program && recorded_pid_alive(*s.program)) live.push_back(fmt::format("{}/shells/{}", s.owner, s.name));
  }
  std::sort(live.begin(), live.end());
  return live;
}

std::vector<std::uint32_t> end_hosted_shells(const fs::path& root) {
  // The daemon's hubs end with it, and no close message is sent: nothing
  // here reaches the daemon.
  HostServices quiet;
  quiet.broker_socket = []() -> std::expected<std::string, ShellLinkError> {
    return std::unexpected(std::string("the daemon is stopping"));
  };
  // teardown_shell calls clear_hubs without testing it, and an empty std::function throws when
  // called, so the services are filled with functions that do nothing.
  quiet.deliver = [](const fs::path&, std::string_view, std::string_view) {};
  quiet.clear_hubs = [](std::string_view, std::string_view) {};
  std::vector<std::uint32_t> ended;
  for (const HostedShell& s : hosted_shells(root)) {
    // Noted before the teardown, since afterwards the program should no longer count as alive.
    if (s.program && recorded_pid_alive(*s.program)) ended.push_back(s.program->pid);
    (void)teardown_shell(root, s.owner, s.name, nullptr, quiet);
  }
  return ended;
}

void install_shell_host() {
  // Static, so the host outlives this call and is there for later transitions; a second call
  // registers the same object again.
  static InstalledShellHost host;
  daemon::set_default_shell_host(host);
}

}  // namespace kyt::shell
