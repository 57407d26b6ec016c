/*
 * Carries out the three acts on a hosted shell: queue a signed command, relaunch, or park a drive
 * frame. Each starts with resolve_shell_target, which joins the shell's record with its adapter's
 * shell section, and then makes its own checks before it changes anything. Refusals come back as
 * typed ShellLinkError reasons, so a caller can tell a needed approval from a broken spool. The
 * order of the checks decides which reason is reported when several apply.
 */
#include "kyt-shell/shell_actions.h"

#include <fmt/format.h>

#include <algorithm>

#include "kyt-identity/node_key_file.h"
#include "kyt-ipc/drive_hub_client.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-runtime/shell_message.h"
#include "kyt-shell/link_token.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::shell {

namespace {

// Wraps one reason in the error type. The result converts to an expected of whichever value type
// the calling function returns, so one helper serves them all.
std::unexpected<ShellLinkError> fail(auto reason) { return std::unexpected(ShellLinkError{std::move(reason)}); }

// Puts the separator between words only: "key" and "mouse" with ", " give "key, mouse", and an
// empty list gives an empty text.
std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += separator;
    out += w;
  }
  return out;
}

}  // namespace

std::expected<ShellTarget, ShellLinkError> resolve_shell_target(const std::filesystem::path& root,
                                                                std::string_view owner, std::string_view shell_ref) {
  // Two levels of result: the outer one fails when the lookup itself failed, the inner one is
  // empty when no shell matches. They are reported as Failed and NoSuchInstance.
  auto looked = store::resolve_shell(root, owner, shell_ref);
  if (!looked) return fail(ShellLinkError::Failed{looked.error().message()});
  if (!*looked) return fail(ShellLinkError::NoSuchInstance{});
  store::ShellInstance& found = **looked;
  auto loaded = runtime::load_adapter(store::adapters_dir(), found.second.adapter_name);
  // The load result is tested first because the later conditions read through it. The last
  // condition guarantees the section that the return below dereferences.
  if (!loaded || loaded->manifest.adapter.kind != runtime::AdapterKind::shell || !loaded->manifest.shell)
    return fail(ShellLinkError::AdapterInactive{found.second.adapter_name});
  // The parts are moved out of the local lookup results, so the target owns its data after they
  // are gone.
  return ShellTarget{std::move(found.first), std::move(found.second), std::move(*loaded->manifest.shell)};
}

std::optional<ShellLinkError::NeedsApproval> gate_shell_act(const store::GrantStore& grants,
                                                            const runtime::Shell& section, std::string_view op,
                                                            std::string_view owner, std::string_view node) {
  const auto entry = section.capabilities.find(std::string(op));
  // An op without an entry passes here, so this gate does not replace the vocabulary check;
  // send_shell_command makes that check first.
  if (entry == section.capabilities.end() || entry->second.require_approval == runtime::ShellApproval::none)
    return std::nullopt;
  // The class key is part of what a grant must match: for deploy with the key "ops", a grant
  // without a key does not count.
  ConsentRequest request{fmt::format("shell-act:{}", op), std::string(owner), std::string(node),
                         entry->second.class_key};
  const bool remembered = entry->second.require_approval == runtime::ShellApproval::remembered;
  // An "always" op needs a person every time, whatever grants exist.
  if (remembered && check_grant(grants, request) == GateVerdict::Allowed) return std::nullopt;
  return ShellLinkError::NeedsApproval{std::move(request), remembered};
}

std::expected<CommandQueued, ShellLinkError> send_shell_command(const std::filesystem::path& root,
                                                                std::string_view owner, std::string_view shell_ref,
                                                                std::string_view op,
                                                                const std::vector<std::string>& args, GatePass pass) {
  auto target = resolve_shell_target(root, owner, shell_ref);
  if (!target) return std::unexpected(std::move(target.error()));
  // Refused before the token is read, so an http shell that was never launched reports its receipt
  // kind and not a missing token.
  if (target->section.command_receipt == runtime::CommandReceipt::http)
    return fail(ShellLinkError::HttpNotImplemented{});
  const auto token = read_link_token(store::shell_dir(root, owner, target->name));
  if (!token) return fail(ShellLinkError::NoLinkToken{});
  // Matches the positional args to the names the capability declares; the named form is what gets
  // rendered and signed below.
  auto named = runtime::check_shell_message_vocabulary(target->section.capabilities, op, args);
  if (!named) return fail(ShellLinkError::Vocabulary{std::move(named.error().text)});
  // ApprovedOnce skips this block alone. The receipt, token and vocabulary checks above have
  // already run for it.
  if (pass == GatePass::Check) {
    const std::string node = store::local_node_id_hex().value_or("");
    // A grant store that cannot be read grants nothing: consent is needed.
    if (auto gated = gate_shell_act(store::GrantStore::load().value_or(store::GrantStore{}), target->section, op,
                                    owner, node))
      return fail(std::move(*gated));
  }
  const std::string event = runtime::render_shell_command_event(owner, op, *named);
  // The signing key is derived from the shell's link token, and the signature covers the rendered
  // event, so the event must not be altered after this step.
  const std::string body = runtime::sign_shell_message(shell_message_key(*token), event);
  if (auto queued = runtime::enqueue_shell_message(root, owner, target->name, body); !queued)
    return fail(ShellLinkError::Failed{std::move(queued.error().text)});
  // The target is given away only here, because its name is still needed to address the spool
  // above.
  return CommandQueued{std::move(target->name), std::move(target->section)};
}

std::expected<Relinked, ShellLinkError> relink_shell(const std::filesystem::path& root, std::string_view owner,
                                                     std::string_view shell_ref, const HostServices& services) {
  auto target = resolve_shell_target(root, owner, shell_ref);
  if (!target) return std::unexpected(std::move(target.error()));
  // Only the exact status "online" refuses; a shell with another status is launched.
  if (target->record.status == "online") return fail(ShellLinkError::AlreadyOnline{});
  // The section was loaded from the manifest during this call, so a relink launches with the
  // adapter's current settings.
  auto pid = host_shell(root, owner, target->name, target->record.adapter_name, target->section, services);
  if (!pid) return fail(ShellLinkError::Failed{"launch: " + pid.error().message()});
  return Relinked{std::move(target->name), *pid};
}

std::expected<DriveOutcome, ShellLinkError> drive_shell(const std::filesystem::path& root, std::string_view owner,
                                                        std::string_view shell_ref, std::string_view drive_type,
                                                        std::string_view payload,
                                                        const std::optional<daemon::SocketAddr>& hub) {
  auto target = resolve_shell_target(root, owner, shell_ref);
  if (!target) return std::unexpected(std::move(target.error()));
  const auto& types = target->section.drive.types;
  // An exact, case-sensitive match: "Key" is refused where the list holds "key". It comes before
  // the status check, so a wrong type is an error for an offline shell too.
  if (std::find(types.begin(), types.end(), drive_type) == types.end()) {
    return fail(ShellLinkError::Vocabulary{fmt::format(
        "unknown drive-type '{}' \u2014 the shell's drive vocabulary is [{}]", drive_type, joined(types, ", "))});
  }
  // Starts as dropped and is changed only after a successful write. An offline shell thus returns
  // success with dropped set, not an error.
  DriveOutcome outcome{true, target->name, std::string(drive_type)};
  if (target->record.status != "online") return outcome;
  const auto token = read_link_token(store::shell_dir(root, owner, target->name));
  if (!token) return fail(ShellLinkError::NoLinkToken{});
  std::optional<daemon::SocketAddr> addr = hub;
  if (!addr) {
    auto name = proto::drive_socket_name();
    if (!name) return fail(ShellLinkError::Failed{"drive slot write: " + name.error().message()});
    addr.emplace(*name);
  }
  const std::string frame = runtime::render_drive_event(owner, drive_type, payload);
  // The hub does not answer a write, so success means the frame was sent, not that the hub has
  // already parked it.
  if (auto written = daemon::drive_hub_write(*addr, owner, target->name, *token, frame); !written)
    return fail(ShellLinkError::Failed{"drive slot write: " + written.error().message});
  outcome.dropped = false;
  return outcome;
}

}  // namespace kyt::shell
