// kyt shell cmd|drive|tunnel|send|relink: the channels that drive an
// existing shell instance: signed commands (cmd), the latest-wins drive slot,
// the durable text and file channel (send), the opaque byte tunnel, and
// relaunching an offline instance (relink). cmd, drive and relink also reach
// an instance on another node (shell@node), which runs the action itself.
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/consent_prompts.h"
#include "kyt-cli/message_io.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-delivery/shell_delivery.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-ipc/socket_addr.h"
#include "kyt-ipc/tunnel_hub_client.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/invoker_ownership.h"
#include "kyt-platform/platform_error.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-remote/remote_op.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-runtime/shell_message.h"
#include "kyt-shell/link_token.h"
#include "kyt-shell/shell_actions.h"
#include "kyt-shell/shell_tunnel.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/shell_info_store.h"
#include "kyt-store/transfer_progress.h"
#include "kyt/shell/handlers.h"

namespace kyt::cli {

namespace {

namespace fs = std::filesystem;

// After a spool: the shell drains it itself (relay), or the daemon writes it
// to the shell's standard input now (stdin). Always 0: the message is in
// the spool either way.
int report_shell_delivery(const std::string& owner, const std::string& id, runtime::CommandReceipt receipt,
                          const std::string& what) {
  // Any receipt but stdin needs no further step here, because the shell fetches the message
  // itself.
  if (receipt != runtime::CommandReceipt::std_in) {
    print_err(fmt::format("SHELL_SPOOLED:{} {} (relay drain: api poll --link)\n", id, what));
    return 0;
  }
  // A failed write is reported as pending and still gives 0. A failure code would invite the
  // caller to send again, which would queue the message a second time.
  auto written = daemon::deliver_to_shell(store::ulkery_dir(), owner, id);
  if (written)
    print_err(fmt::format("SHELL_SENT:{} {} ({})\n", id, what, daemon::stdin_delivery_text(*written)));
  else
    print_err(fmt::format("SHELL_SPOOLED:{} {} (stdin delivery pending: {})\n", id, what, written.error().message()));
  return 0;
}

// A reference "shell@node": the shell and the node text (after the first @).
std::optional<std::pair<std::string, std::string>> remote_ref(std::string_view ref) {
  // The split is at the first '@': "sh@n@x" gives "sh" and "n@x", and "sh@" gives an empty node.
  const auto at = ref.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(ref.substr(0, at)), std::string(ref.substr(at + 1))};
}

// The action asked of the node that holds the owner's instance there.
int remote_shell_op(const std::string& owner, const std::string& shell, const std::string& node,
                    std::string_view action, const std::vector<std::string>& args) {
  // The owner and node together form the address; the shell's name travels separately as an
  // argument of the request.
  const std::string target = owner + "@" + node;
  const remote::RemoteShellOutcome r = remote::send_remote_shell_link(target, shell, action, args);
  const std::string id = proto::terminal_safe_line(r.node);
  using K = remote::RemoteShellOutcome::Kind;
  // Ok is the one kind that gives 0. Failed leaves the switch for the general failure line below,
  // which shows the reference as typed because no node is part of that line.
  switch (r.kind) {
    case K::Ok:
      print_err(fmt::format("SHELL_REMOTE:{} at {}: {}\n", shell, id, r.text));
      return 0;
    case K::NoShell:
      print_err(fmt::format("NO_SHELL:{}: no such instance for {} at {}\n", shell, owner, id));
      return 1;
    case K::OtherOutcome:
      print_err(fmt::format("SHELL_REMOTE_FAIL:{} at {}: {}\n", shell, id, r.text));
      return 1;
    case K::NoReply:
      print_err(fmt::format("SHELL_REMOTE_REFUSED:{}: {} closed the stream without a reply (access gate)\n", shell,
                            id));
      return 1;
    case K::Ambiguous:
      print_err(fmt::format("AMBIGUOUS:{} \u2014 {}\n", target, r.text));
      return 1;
    case K::NotFound:
      print_err(fmt::format("NO_ENDPOINT:{}: no routable remote instance in any visible subnet\n", target));
      return 1;
    case K::UnknownNode:
      print_err(fmt::format("UNKNOWN_NODE:{} \u2014 {}\n", target, r.text));
      return 1;
    case K::Failed:
      break;
  }
  print_err(fmt::format("SHELL_REMOTE_FAIL:{}: {}\n", shell, r.text));
  return 1;
}

// The canonical id of the owner's shell `ref` when it resolves, else `ref`.
std::string shown_id(const fs::path& root, const std::string& owner, const std::string& ref) {
  // The result has two layers, an error or an optional that may be empty. Both fall back to the
  // text the user typed, so a failure line can be printed even when the lookup itself is what
  // failed.
  auto found = store::resolve_shell(root, owner, ref);
  return found && *found ? (*found)->first : ref;
}

// The one outcome line of a failed cmd or relink, under `prefix`
// ("SHELL_CMD", "SHELL_RELINK").
void print_shell_op_failure(std::string_view prefix, const std::string& id, const std::string& owner,
                            const shell::ShellLinkError& error) {
  using E = shell::ShellLinkError;
  // A visitor with one overload for each reason. std::visit does not compile when a reason has no
  // overload, so a new reason needs its line here. The members are references, which is fine only
  // because the object lives no longer than the print call below.
  struct Line {
    std::string_view prefix;
    const std::string& id;
    const std::string& owner;
    std::string operator()(const E::NoSuchInstance&) const {
      return fmt::format("NO_SHELL:{}: no such instance for {}\n", id, owner);
    }
    std::string operator()(const E::AdapterInactive& e) const {
      return fmt::format("SHELL_ADAPTER_UNREGISTERED:{}: adapter {} is not registered/active (kyt adapter add)\n", id,
                         e.adapter);
    }
    std::string operator()(const E::HttpNotImplemented&) const {
      return fmt::format("SHELL_RECEIPT_UNSUPPORTED:{}: command_receipt=http is not implemented yet\n", id);
    }
    std::string operator()(const E::NoLinkToken&) const {
      return fmt::format("NO_LINK:{}: no link token parked (instance never launched)\n", id);
    }
    std::string operator()(const E::Vocabulary& e) const {
      return fmt::format("{}_REFUSED:{}: {}\n", prefix, id, e.text);
    }
    std::string operator()(const E::Failed& e) const { return fmt::format("{}_FAIL:{}: {}\n", prefix, id, e.text); }
    std::string operator()(const E::AlreadyOnline&) const {
      return fmt::format("SHELL_ALREADY_ONLINE:{}: relink is the online switch \u2014 nothing to do\n", id);
    }
    std::string operator()(const E::NeedsApproval& e) const {
      // Cuts the fixed 10-character prefix off the capability, so "shell-act:reset" is shown as op
      // 'reset'. The prefix is assumed and not checked; substr throws when the capability is
      // shorter than that.
      const std::string_view op = std::string_view(e.request.capability).substr(std::string_view("shell-act:").size());
      return fmt::format("{}_NEEDS_APPROVAL:{}: op '{}' is gated \u2014 approve on the shell's node\n", prefix, id, op);
    }
  };
  print_err(std::visit(Line{prefix, id, owner}, error.reason));
}

}  // namespace

// Sends at most twice. The first try goes through the gate; when the gate asks for approval, a
// person is prompted and the same op is sent again with a pass for this run. Usage errors give 2,
// other failures 1, and a refused prompt gives the code that prompt_consent returned.
int cmd_shell_cmd(const ShellAction::Cmd& a) {
  auto owner = resolve_shell_owner(a.owner, "NO_SELF: shell cmd needs an owner (--owner <id> or $ULK_SESSION_ID)");
  if (!owner) return owner.error();
  // A reference with a node leaves here, so the local lookup, gate and prompt below are not used
  // for it.
  if (auto remote = remote_ref(a.shell_ref)) return remote_shell_op(*owner, remote->first, remote->second, "cmd", a.op);
  if (a.op.empty()) {
    print_err("USAGE: shell cmd <ref> <op> [args\u2026]\n");
    return 2;
  }
  const auto root = store::ulkery_dir();
  // The check for an empty op above is what makes front() and begin() + 1 valid.
  const std::string& op = a.op.front();
  const std::vector<std::string> args(a.op.begin() + 1, a.op.end());
  auto queued = shell::send_shell_command(root, *owner, a.shell_ref, op, args);
  if (!queued) {
    // `gated` points into the error held by `queued`, so it must not be used once `queued` is
    // assigned again below.
    const auto* gated = std::get_if<shell::ShellLinkError::NeedsApproval>(&queued.error().reason);
    if (!gated) {
      print_shell_op_failure("SHELL_CMD", shown_id(root, *owner, a.shell_ref), *owner, queued.error());
      return 1;
    }
    // Only a person answers; "always" also stores the grant.
    if (const int code = prompt_consent(gated->request, gated->remembered, fmt::format("op '{}' is gated", op));
        code != 0)
      return code;
    // Approved for this run: the op goes into the spool now rather than
    // asking the person to type it again.
    queued = shell::send_shell_command(root, *owner, a.shell_ref, op, args, shell::GatePass::ApprovedOnce);
    // The second send does the whole lookup anew and can fail for a new reason, for example when
    // the instance went away while the person was deciding. Whatever the reason, it is printed and
    // not prompted for again.
    if (!queued) {
      print_shell_op_failure("SHELL_CMD", shown_id(root, *owner, a.shell_ref), *owner, queued.error());
      return 1;
    }
  }
  // An adapter that names no command_receipt counts as relay; cmd_shell_send uses the same
  // default, and the two should stay alike.
  return report_shell_delivery(*owner, queued->name,
                               queued->section.command_receipt.value_or(runtime::CommandReceipt::relay), "op=" + op);
}

// A drive goes to a live shell or is dropped, which is why a running daemon is needed first, while
// cmd and send can leave their message in the spool.
int cmd_shell_drive(const ShellAction::Drive& a) {
  auto owner = resolve_shell_owner(a.owner, "NO_SELF: shell drive needs an owner (--owner <id> or $ULK_SESSION_ID)");
  if (!owner) return owner.error();
  if (auto remote = remote_ref(a.shell_ref))
    return remote_shell_op(*owner, remote->first, remote->second, "drive", {a.drive_type, a.payload});
  // Comes after the branch for another node, so driving a remote shell does not start a daemon
  // from here.
  if (auto started = daemon::ensure_daemon(); !started) {
    print_err(fmt::format("SHELL_DRIVE_FAIL: daemon start: {}\n", started.error().message));
    return 1;
  }
  auto driven = shell::drive_shell(store::ulkery_dir(), *owner, a.shell_ref, a.drive_type, a.payload);
  if (!driven) {
    // Only a missing instance has a line of its own; the other reasons share the general failure
    // line with their message.
    if (std::holds_alternative<shell::ShellLinkError::NoSuchInstance>(driven.error().reason)) {
      print_err(fmt::format("NO_SHELL:{}: no such instance for {}\n", a.shell_ref, *owner));
    } else {
      print_err(fmt::format("SHELL_DRIVE_FAIL:{}: {}\n", a.shell_ref, driven.error().message()));
    }
    return 1;
  }
  // A drop is an ordinary outcome and also gives 0, so a script that must know whether the shell
  // got the drive has to read the line, not the exit code.
  if (driven->dropped) {
    print_err(fmt::format("DRIVE_DROPPED:{} type={} (shell offline \u2014 drive is never spooled)\n", driven->name,
                          driven->drive_type));
  } else {
    print_err(fmt::format("SHELL_DRIVEN:{} type={} (latest-wins slot; drains via api drive-poll --link)\n",
                          driven->name, driven->drive_type));
  }
  return 0;
}

// A result of 0 says that the process was launched, not that the shell is online; that comes
// later, when the instance binds.
int cmd_shell_relink(const ShellAction::Relink& a) {
  auto owner = resolve_shell_owner(a.owner, "NO_SELF: shell relink needs an owner (--owner <id> or $ULK_SESSION_ID)");
  if (!owner) return owner.error();
  if (auto remote = remote_ref(a.shell_ref)) return remote_shell_op(*owner, remote->first, remote->second, "relink", {});
  const auto root = store::ulkery_dir();
  auto relinked = shell::relink_shell(root, *owner, a.shell_ref);
  if (!relinked) {
    print_shell_op_failure("SHELL_RELINK", shown_id(root, *owner, a.shell_ref), *owner, relinked.error());
    return 1;
  }
  print_err(fmt::format("SHELL_RELINKED:{} owner={} pid={} status=offline (online at bind)\n", relinked->name,
                        *owner, relinked->pid));
  return 0;
}

// The direction is looked at last, after the daemon, the socket and the stream have been settled.
// A wrong direction on a shell without a live tunnel is therefore answered with NO_TUNNEL and 1,
// not with the usage line and 2.
int cmd_shell_tunnel(const ShellAction::Tunnel& a) {
  auto owner = resolve_shell_owner(a.owner, "NO_SELF: shell tunnel needs an owner (--owner <id> or $ULK_SESSION_ID)");
  if (!owner) return owner.error();
  if (auto started = daemon::ensure_daemon(); !started) {
    print_err(fmt::format("SHELL_TUNNEL_FAIL: daemon start: {}\n", started.error().message));
    return 1;
  }
  auto socket = proto::tunnel_socket_name();
  if (!socket) {
    print_err(fmt::format("SHELL_TUNNEL_FAIL:{}: {}\n", a.shell_ref, socket.error().message()));
    return 1;
  }
  // The same hub address serves the lookup and the transfer, so the stream number is used at the
  // hub that was asked for it.
  const daemon::SocketAddr hub(*socket);
  auto resolved = shell::resolve_shell_tunnel_at(store::ulkery_dir(), *owner, a.shell_ref, hub);
  // An error here means that the lookup failed. A lookup that worked but found no live tunnel
  // yields an empty optional, told apart below.
  if (!resolved) {
    print_err(fmt::format("SHELL_TUNNEL_FAIL:{}: {}\n", a.shell_ref, resolved.error().message()));
    return 1;
  }
  const std::optional<std::uint64_t> stream = *resolved;
  if (!stream) {
    print_err(fmt::format("NO_TUNNEL:{}: no live tunnel for {} (offline, or the shell declares no [shell.tunnel])\n",
                          a.shell_ref, *owner));
    return 1;
  }
  if (a.direction == "send") {
    // A read that failed part way sends nothing: the tunnel's peer would
    // take the part for the whole.
    auto read = read_stdin_bytes();
    if (!read) {
      print_err(fmt::format("SHELL_TUNNEL_FAIL:{}: stdin read: {}\n", a.shell_ref,
                            platform::os_error_text(read.error().second)));
      return 1;
    }
    // The span passed to the hub only views these bytes, so `read` has to outlive the send.
    const std::string& bytes = *read;
    auto sent = daemon::tunnel_hub_send(
        hub, *stream, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), false);
    if (!sent) {
      print_err(fmt::format("SHELL_TUNNEL_FAIL:{}: send: {}\n", a.shell_ref, sent.error().message));
      return 1;
    }
    print_err(fmt::format("TUNNEL_SENT:{} bytes={}\n", a.shell_ref, bytes.size()));
    return 0;
  }
  if (a.direction == "recv") {
    // One run makes one receive call and prints what it returned. A caller that wants the whole
    // stream runs the command again until the line ends with "(eof)".
    auto got = daemon::tunnel_hub_recv(hub, *stream);
    if (!got) {
      print_err(fmt::format("SHELL_TUNNEL_FAIL:{}: recv: {}\n", a.shell_ref, got.error().message));
      return 1;
    }
    try {
      print_data(got->bytes);
    } catch (const FatalError&) {
      // A failed write of the received bytes is not the tunnel's failure.
    }
    // The status goes through print_err, apart from the received bytes, and gives the count
    // received even when printing them failed.
    print_err(fmt::format("TUNNEL_RECV:{} bytes={}{}\n", a.shell_ref, got->bytes.size(), got->finished ? " (eof)" : ""));
    return 0;
  }
  print_err(fmt::format("USAGE: shell tunnel <ref> <send|recv> (got '{}')\n", a.direction));
  return 2;
}

// Text and file become two separate signed messages, text first, followed by a single delivery
// report. Each is queued by itself, so a text already queued stays in the spool when the file step
// then fails.
int cmd_shell_send(const ShellAction::Send& a) {
  auto owner = resolve_shell_owner(a.owner, "NO_SELF: shell send needs an owner (--owner <id> or $ULK_SESSION_ID)");
  if (!owner) return owner.error();
  if (!a.text && !a.file) {
    print_err("USAGE: shell send <ref> [text] [--file <path>]\n");
    return 2;
  }
  const auto root = store::ulkery_dir();
  const auto looked = store::resolve_shell(root, *owner, a.shell_ref);
  if (!looked) {
    print_err(fmt::format("SHELL_SEND_FAIL:{}: {}\n", a.shell_ref, proto::terminal_safe_line(looked.error().message())));
    return 1;
  }
  const auto& found = *looked;
  if (!found) {
    print_err(fmt::format("NO_SHELL:{}: no such instance for {}\n", a.shell_ref, *owner));
    return 1;
  }
  const std::string& id = found->first;
  auto loaded = runtime::load_adapter(store::adapters_dir(), found->second.adapter_name);
  // The order of the tests matters: the manifest may be read only once `loaded` holds, and the
  // code below dereferences manifest.shell on the strength of the last test.
  if (!loaded || loaded->manifest.adapter.kind != runtime::AdapterKind::shell || !loaded->manifest.shell) {
    print_err(fmt::format("SHELL_ADAPTER_UNREGISTERED:{}: adapter {} is not registered/active\n", id,
                          found->second.adapter_name));
    return 1;
  }
  const auto receipt = loaded->manifest.shell->command_receipt.value_or(runtime::CommandReceipt::relay);
  // Turned away before anything is signed, copied or queued, so an unsupported receipt leaves no
  // message behind.
  if (receipt == runtime::CommandReceipt::http) {
    print_err(fmt::format("SHELL_RECEIPT_UNSUPPORTED:{}: command_receipt=http is not implemented yet\n", id));
    return 1;
  }
  const fs::path folder = store::shell_dir(root, *owner, id);
  // The key for both messages is derived from this token, so without it there is nothing to sign
  // with.
  const auto token = shell::read_link_token(folder);
  if (!token) {
    print_err(fmt::format("NO_LINK:{}: no link token parked (instance never launched)\n", id));
    return 1;
  }
  const auto key = shell::shell_message_key(*token);
  std::vector<std::string> parts;
  if (a.text) {
    const std::string body = runtime::render_shell_text_event(*owner, *a.text);
    if (auto queued = runtime::enqueue_shell_message(root, *owner, id, runtime::sign_shell_message(key, body));
        !queued) {
      print_err(fmt::format("SHELL_SEND_FAIL:{}: {}\n", id, queued.error().message()));
      return 1;
    }
    parts.push_back("text");
  }
  if (a.file) {
    const std::string shown_path = a.file->string();
    std::string name = a.file->filename().string();
    // A path that ends in a slash has an empty filename.
    if (name.empty()) name = "blob";
    // The name becomes part of a path inside the instance folder.
    if (!store::is_shell_folder_name(name)) name = "blob";
    std::error_code ec;
    // The size becomes the total of the progress record. A path that does not exist already fails
    // here, before a record or folder is made.
    const auto size = fs::file_size(*a.file, ec);
    if (ec) {
      print_err(fmt::format("SHELL_SEND_FAIL:{}: read {}: {}\n", id, shown_path, ec.message()));
      return 1;
    }
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // The id is the time in nanoseconds, so one second after the epoch gives "shx-1000000000"; a
    // clock set before the epoch gives 0 instead of a negative number.
    const std::string xfer =
        fmt::format("shx-{}", since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    // Relative to the instance folder, for example "files/shx-1000000000-a.txt". The id in front
    // keeps two files of the same name apart, and the event sent to the shell carries this same
    // path.
    const std::string relative = fmt::format("files/{}-{}", xfer, name);
    // The record goes from "active" to "done" or "error". Results of writing it are ignored: it
    // only reports progress, and losing it does not stop the transfer.
    store::TransferProgress progress{xfer, relative, 0, size, "active"};
    (void)store::TransferProgress::write(store::transfers_dir(), false, progress);
    // A folder that cannot be made is turned into `ec`, so it shares the failure branch of the
    // copy. An error without an OS number becomes EIO, since a code of 0 would read as success and
    // let the copy go on.
    if (auto made = platform::create_private_dir_all((folder / relative).parent_path()); !made)
      ec = std::error_code(made.error().os_error != 0 ? made.error().os_error : EIO, std::generic_category());
    if (!ec) platform::copy_file_made(*a.file, folder / relative, fs::copy_options::none, ec);
    if (ec) {
      progress.state = "error";
      (void)store::TransferProgress::write(store::transfers_dir(), false, progress);
      print_err(fmt::format("SHELL_SEND_FAIL:{}: copy {}: {}\n", id, shown_path, ec.message()));
      return 1;
    }
    progress.state = "done";
    // Measured on the copy, so it can differ from the total when the source changed after its size
    // was taken.
    progress.bytes_done = fs::file_size(folder / relative, ec);
    (void)store::TransferProgress::write(store::transfers_dir(), false, progress);
    // The event is queued only after the copy is complete, so a shell that reads it finds the
    // whole file at the path it names.
    const std::string body = runtime::render_shell_file_event(*owner, xfer, relative, name);
    if (auto queued = runtime::enqueue_shell_message(root, *owner, id, runtime::sign_shell_message(key, body));
        !queued) {
      print_err(fmt::format("SHELL_SEND_FAIL:{}: {}\n", id, queued.error().message()));
      return 1;
    }
    parts.push_back("file xfer-id=" + xfer);
  }
  std::string what;
  // With both parts this reads "text + file xfer-id=shx-1000000000".
  for (const auto& p : parts) what += (what.empty() ? "" : " + ") + p;
  // The delivery is asked for the instance and not for a single message, so one call after both
  // are queued is enough.
  return report_shell_delivery(*owner, id, receipt, what);
}

}  // namespace kyt::cli
