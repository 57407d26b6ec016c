#pragma once
// Running a hosted shell: launching its program (a detached process of its
// own, or a broker session fed through its standard input), tearing it down,
// and making an owner's shells follow the owner's suspension and return.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-ipc/daemon_instance.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-runtime/manifest.h"
#include "kyt-shell/shell_link_error.h"

namespace kyt::shell {

// The longest teardown waits for a program to end by itself, whatever the
// adapter asks for: a larger close_timeout_ms must not overflow a deadline.
inline constexpr std::chrono::milliseconds kMaxCloseWait{std::chrono::hours(1)};

// What the shell host reaches outside this process; tests replace them.
struct HostServices {
  // Makes sure the daemon runs and gives its broker socket name; the error
  // text otherwise ("daemon start: ..." or "broker connect: ...").
  std::function<std::expected<std::string, ShellLinkError>()> broker_socket;
  // Types the shell's pending spool messages into its broker session.
  std::function<void(const std::filesystem::path& root, std::string_view owner, std::string_view shell)> deliver;
  // Drops the shell's parked drive frame and its tunnel pair.
  std::function<void(std::string_view owner, std::string_view shell)> clear_hubs;
  // Passes the launch gate for a program started outside the broker (none:
  // no gate); its stop mark is the one read when these services were made.
  daemon::LaunchPass launch_gate;
};

// The daemon of this data home; a stop that comes after this call keeps
// the launches made through these services from starting anything.
HostServices real_host_services();

// Stops a leftover watcher, forgets a give-up marker, parks a fresh link
// token and expands the spawn template (keys id, adapter_name, link_token).
// The command words, or "park token: ...", the template's error text or
// "empty spawn command".
std::expected<std::vector<std::string>, ShellLinkError> prepare_shell_launch(const std::filesystem::path& root,
                                                                          std::string_view owner,
                                                                          std::string_view name,
                                                                          std::string_view adapter_name,
                                                                          std::string_view spawn_template);

// The stdin-mode launch: a broker session "<owner>/shells/<name>" of 24 rows
// by 512 columns; its pid (0 when the broker gave none) goes to shell.pid.
std::expected<std::uint32_t, ShellLinkError> spawn_shell_in_broker(std::string_view broker_socket,
                                                                const std::filesystem::path& root,
                                                                std::string_view owner, std::string_view name,
                                                                std::string_view adapter_name,
                                                                const runtime::Shell& section);

// Launches the shell in the mode its command_receipt asks for; the new
// process id or the error text. The shell goes online when its program binds.
std::expected<std::uint32_t, ShellLinkError> host_shell(const std::filesystem::path& root, std::string_view owner,
                                                     std::string_view name, std::string_view adapter_name,
                                                     const runtime::Shell& section,
                                                     const HostServices& services = real_host_services());

// Asks the program to close (a signed close message when the section has
// pre_close), waits up to close_timeout_ms, kills its tree, forgets its
// token, drive frame and tunnel, then removes an ephemeral instance (false)
// or marks it offline (true). The error text of the last step otherwise.
std::expected<bool, ShellLinkError> teardown_shell(const std::filesystem::path& root, std::string_view owner,
                                                std::string_view name, const runtime::Shell* section,
                                                const HostServices& services = real_host_services());

// An owner going down tears its online shells down; an owner coming up
// relaunches its offline persistent ones. One failure text per shell that
// failed.
std::vector<std::string> apply_shell_transition(const std::filesystem::path& root, std::string_view owner,
                                                const std::vector<runtime::LoadedAdapter>& adapters,
                                                const std::filesystem::path& adapters_dir, bool going_down,
                                                bool coming_up, const HostServices& services = real_host_services());

// The [shell] section of the adapter named `adapter_name` when it is a shell
// adapter with such a section.
std::optional<runtime::Shell> shell_section_of(const std::vector<runtime::LoadedAdapter>& adapters,
                                               const std::filesystem::path& adapters_dir,
                                               std::string_view adapter_name);

// The endpoints ("<owner>/shells/<name>") of the node's shells under
// `root` whose recorded program is alive, sorted.
std::vector<std::string> live_hosted_shells(const std::filesystem::path& root);

// Ends every shell program of the node under `root` when the daemon stops:
// each shell that has a recorded program or waker is torn down without a
// close message or close wait (its tree and waker killed, its token and
// pid forgotten, its record marked offline; an ephemeral one is kept). The
// ids of the programs that were alive.
std::vector<std::uint32_t> end_hosted_shells(const std::filesystem::path& root);

// Makes endpoint lifecycle transitions in this process reach
// apply_shell_transition. Called once at start-up.
void install_shell_host();

}  // namespace kyt::shell
