#pragma once
// Acting on a shell hosted on this node: queueing a signed command in its
// spool, bringing an offline shell back online, parking a drive frame in its
// live slot. The command line runs them for the caller's own shells and the
// brain for a shell link another node asked for. Nothing is kept between
// calls: the record, the manifest section and the link token are read
// afresh each time.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyt-identity/grant_store.h"
#include "kyt-ipc/socket_addr.h"
#include "kyt-runtime/manifest.h"
#include "kyt-shell/capability_gate.h"
#include "kyt-shell/shell_host.h"
#include "kyt-shell/shell_link_error.h"
#include "kyt-store/shell_info_store.h"

namespace kyt::shell {

// A shell found by instance name or alias, with its adapter's [shell].
struct ShellTarget {
  std::string name;  // the instance (folder) name
  store::ShellInfo record;
  runtime::Shell section;
};

// The owner's shell `shell_ref` (an invalid owner or reference finds
// nothing: NoSuchInstance) and the [shell] section of the adapter its record
// names, from the data home's adapters (AdapterInactive when that adapter
// cannot be loaded, is not a shell adapter or has no [shell]).
std::expected<ShellTarget, ShellLinkError> resolve_shell_target(const std::filesystem::path& root,
                                                                std::string_view owner, std::string_view shell_ref);

// The capability gate of one op: nullopt when it may run (no capability
// entry, approval none, or remembered with a matching grant); otherwise the
// request for "shell-act:<op>" by `owner` on `node` with the op's class key.
std::optional<ShellLinkError::NeedsApproval> gate_shell_act(const store::GrantStore& grants,
                                                            const runtime::Shell& section, std::string_view op,
                                                            std::string_view owner, std::string_view node);

// Whether the capability gate is consulted: a person who approved this one
// act at the consent prompt lets it pass the gate once.
enum class GatePass { Check, ApprovedOnce };

struct CommandQueued {
  std::string name;
  runtime::Shell section;
};

// Resolves the shell, refuses an http receipt, needs its link token, checks
// op and args against its vocabulary, applies the gate (grants of the data
// home, this node's id), then renders, signs and queues the command in the
// shell's spool with the owner as sender.
std::expected<CommandQueued, ShellLinkError> send_shell_command(const std::filesystem::path& root,
                                                                std::string_view owner, std::string_view shell_ref,
                                                                std::string_view op,
                                                                const std::vector<std::string>& args,
                                                                GatePass pass = GatePass::Check);

struct Relinked {
  std::string name;
  std::uint32_t pid = 0;
};

// Relaunches a shell that is not online through the shell host (a fresh
// link token; online once its program binds). AlreadyOnline for an online
// shell, Failed("launch: ...") when the launch failed.
std::expected<Relinked, ShellLinkError> relink_shell(const std::filesystem::path& root, std::string_view owner,
                                                     std::string_view shell_ref,
                                                     const HostServices& services = real_host_services());

struct DriveOutcome {
  bool dropped = false;  // the shell was not online: nothing was written
  std::string name;
  std::string drive_type;
  bool operator==(const DriveOutcome&) const = default;
};

// Parks the drive frame of `drive_type` (one of the section's drive types)
// in the shell's latest-wins slot of the drive hub (the daemon's unless
// `hub` is given). An offline shell drops the frame: a drive is never
// queued and never wakes a shell.
std::expected<DriveOutcome, ShellLinkError> drive_shell(const std::filesystem::path& root, std::string_view owner,
                                                        std::string_view shell_ref, std::string_view drive_type,
                                                        std::string_view payload,
                                                        const std::optional<daemon::SocketAddr>& hub = std::nullopt);

}  // namespace kyt::shell
