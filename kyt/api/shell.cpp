// `api emit`, `drive-poll` and `tunnel`: a shell program's side of the
// channels to its owner. The shell's link token is the only credential.
#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "kyt-cli/message_io.h"
#include "kyt-delivery/agent_delivery.h"
#include "kyt-ipc/drive_hub_client.h"
#include "kyt-ipc/tunnel_hub_client.h"
#include "kyt-platform/platform_error.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-runtime/shell_message.h"
#include "kyt-shell/link_token.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/shell_info_store.h"
#include "kyt/api/api.h"
#include "kyt/api/common.h"

namespace kyt::cli {

namespace fs = std::filesystem;

namespace {

// The link check: the (owner, instance) the token belongs to when that
// instance is `id`; else the refusal line with `code` is printed.
std::optional<shell::ShellRef> check_link(std::string_view code, std::string_view id, std::string_view token) {
  // The token is looked up without the id, and the id is compared afterwards. The two refusals
  // therefore differ: an unknown token, or a known one used under the wrong name.
  auto link = shell::authenticate_shell_link(store::ulkery_dir(), token);
  if (!link) {
    api_line(fmt::format("{}:{}: no instance holds this link token", code, shown(id)));
    return std::nullopt;
  }
  if (link->second != id) {
    api_line(fmt::format("{}:{}: the link token belongs to {}", code, shown(id), shown(link->second)));
    return std::nullopt;
  }
  // The owner is first and the instance second. Callers unpack the pair in that order and work
  // with these names rather than with the `id` they were passed.
  return link;
}

// Items pass through shown() one at a time before they are joined: "a" and "b" give "a, b", and an
// empty list gives an empty text.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += shown(item);
  }
  return out;
}

}  // namespace

// Goes from the token to the shell's record, from there to its adapter's manifest, and checks
// `type` against the list declared there before an event is rendered. Exit code 1 means refused; a
// checked event returns 0 whether it was delivered or dropped.
int emit_sensory(std::string_view id, std::string_view type, std::string_view payload, std::string_view link_token) {
  auto link = check_link("EMIT_REFUSED", id, link_token);
  if (!link) return 1;
  const auto& [owner, name] = *link;
  const fs::path root = store::ulkery_dir();
  // The recorded adapter name decides which vocabulary applies, so the caller has no say in it.
  auto info = store::ShellInfo::read(store::shell_dir(root, owner, name));
  if (!info) {
    api_line(fmt::format("EMIT_REFUSED:{}: shell perch record unreadable", name));
    return 1;
  }
  auto loaded = runtime::load_adapter(store::adapters_dir(), info->adapter_name);
  // A failed load, an adapter of another kind and a manifest without a shell section share one
  // refusal. The order matters: `loaded` is tested before it is followed, and the section before
  // the next step reads its types.
  if (!loaded || loaded->manifest.adapter.kind != runtime::AdapterKind::shell || !loaded->manifest.shell) {
    api_line(fmt::format("EMIT_REFUSED:{}: adapter {} not registered", name, shown(info->adapter_name)));
    return 1;
  }
  const auto& types = loaded->manifest.shell->sensory.types;
  // The match is exact, so a type that differs only in letter case is unknown.
  if (std::find(types.begin(), types.end(), type) == types.end()) {
    api_line(fmt::format("SENSORY_TYPE_UNKNOWN:{}: the shell's sensory vocabulary is [{}]", shown(type), join(types)));
    return 1;
  }
  const std::string event = runtime::render_sensory_event(name, type, payload);
  // Straight onto the owner's listener or nowhere: sensory is never stored.
  daemon::DeliveryOptions onto_listener;
  onto_listener.registry_dir = root;
  // Keeps delivery from falling back on storage when the listener cannot be reached.
  onto_listener.store = daemon::StoreRule::Never;
  // The listening test spares an attempt that cannot succeed, but the owner may leave right after
  // it. Only a Delivered result therefore counts as success.
  if (daemon::perch_is_listening(owner) &&
      daemon::deliver(owner, daemon::AgentMessage{"", event}, onto_listener) == daemon::LocalDelivery::Delivered) {
    api_line(fmt::format("SENSORY_DELIVERED:{} -> {} type={}", name, owner, shown(type)));
    return 0;
  }
  // A drop is an ordinary outcome with exit code 0; a caller that cares must read the line.
  api_line(fmt::format("SENSORY_DROPPED:{} type={} (owner {} not live — sensory is never spooled)", name, shown(type),
                       owner));
  return 0;
}

// Takes at most one frame per call. A hub failure returns 1, while an empty queue and a delivered
// frame both return 0 and are told apart by their lines.
int poll_drive_frame(std::string_view id, std::string_view link_token) {
  auto link = check_link("DRIVE_POLL_REFUSED", id, link_token);
  if (!link) return 1;
  const auto& [owner, name] = *link;
  auto socket = proto::drive_socket_name();
  if (!socket) {
    api_line(fmt::format("DRIVE_POLL_FAIL:{}: {}", name, socket.error().message()));
    return 1;
  }
  // The token goes along to the hub, in addition to the check already made here.
  auto frame = daemon::drive_hub_take(daemon::SocketAddr(*socket), owner, name, link_token);
  if (!frame) {
    api_line(fmt::format("DRIVE_POLL_FAIL:{}: {}", name, frame.error().text()));
    return 1;
  }
  // The outer result says whether the hub answered, the inner one whether it had a frame.
  if (!*frame) {
    api_line(fmt::format("DRIVE_EMPTY:{} (no pending drive)", name));
    return 0;
  }
  (void)write_stdout(**frame + "\n");
  api_line(fmt::format("DRIVE_DELIVERED:{} owner={}", name, owner));
  return 0;
}

// Resolves the live stream once and does a single send or receive on it. `direction` is looked at
// only after that, so a misspelt word gets the usage line and code 2 only when a tunnel exists;
// without one the answer is NO_TUNNEL and 1.
int run_tunnel(std::string_view id, std::string_view direction, std::string_view link_token) {
  auto link = check_link("TUNNEL_REFUSED", id, link_token);
  if (!link) return 1;
  const auto& [owner, name] = *link;
  auto socket = proto::tunnel_socket_name();
  if (!socket) {
    api_line(fmt::format("TUNNEL_FAIL:{}: resolve: {}", name, socket.error().message()));
    return 1;
  }
  const daemon::SocketAddr hub(*socket);
  auto stream = daemon::tunnel_hub_resolve(hub, owner, name, proto::TunnelEnd::Shell, link_token);
  if (!stream) {
    api_line(fmt::format("TUNNEL_FAIL:{}: resolve: {}", name, stream.error().text()));
    return 1;
  }
  if (!*stream) {
    api_line(fmt::format("NO_TUNNEL:{}: no live tunnel (declare [shell.tunnel] + relink)", name));
    return 1;
  }
  if (direction == "send") {
    // Input is read to the end before the hub is called, so a failed read sends nothing.
    auto bytes = read_stdin_bytes();
    if (!bytes) {
      api_line(fmt::format("TUNNEL_FAIL:{}: stdin read: {}", name, platform::os_error_text(bytes.error().second)));
      return 1;
    }
    // The hub takes unsigned bytes. This is a view of the same buffer, so `bytes` must stay alive
    // until the send returns.
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    if (auto sent = daemon::tunnel_hub_send(hub, **stream, std::span<const std::uint8_t>(data, bytes->size()), false);
        !sent) {
      api_line(fmt::format("TUNNEL_FAIL:{}: send: {}", name, sent.error().text()));
      return 1;
    }
    api_line(fmt::format("TUNNEL_SENT:{} bytes={}", name, bytes->size()));
    return 0;
  }
  if (direction == "recv") {
    auto drained = daemon::tunnel_hub_recv(hub, **stream);
    if (!drained) {
      api_line(fmt::format("TUNNEL_FAIL:{}: recv: {}", name, drained.error().text()));
      return 1;
    }
    // Written without an added newline, unlike a drive frame, so the stream's bytes come out
    // unchanged. An empty receive writes nothing and still succeeds with bytes=0.
    if (!drained->bytes.empty()) (void)write_stdout(drained->bytes);
    api_line(fmt::format("TUNNEL_RECV:{} bytes={}{}", name, drained->bytes.size(), drained->finished ? " (eof)" : ""));
    return 0;
  }
  api_line(fmt::format("USAGE: api tunnel <id> <send|recv> --link <token> (got '{}')", shown(direction)));
  return 2;
}

}  // namespace kyt::cli
