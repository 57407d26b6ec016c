// `api presence`, `driven-by`, `endpoint-info`, `history-log`,
// `digest-entry` and `capability`: what hooks record about a session and
// read back about an endpoint.
#include <fmt/format.h>

#include "kyt-cli/api_bind.h"
#include "kyt-cli/caller_identity.h"
#include "kyt-cli/message_io.h"
#include "kyt-codec/utf8.h"
#include "kyt-context/project_history.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-ipc/digest_client.h"
#include "kyt-json/json_codec.h"
#include "kyt-json/json_record.h"
#include "kyt-json/json_writer.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-proto/node_key.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/computer_name.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/log_appenders.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/time_texts.h"
#include "kyt-term/projection.h"
#include "kyt/api/api.h"
#include "kyt/api/common.h"

namespace kyt::cli {

// A node as endpoint-info shows it.
struct NodeRef {
  std::optional<std::string> label;  // null
  std::string key;                   // "" when this node's key cannot be loaded
  bool operator==(const NodeRef&) const = default;
};

// Stays in the namespace of NodeRef, where argument-dependent lookup finds it through
// For<NodeRef>. The key is a required field and is written even when empty, while the label may be
// null.
inline auto json_schema(json::For<NodeRef>) {
  return json::record("NodeRef", json::opt("label", &NodeRef::label), json::req("key", &NodeRef::key));
}

// The JSON document of `api endpoint-info`.
struct EndpointInfoDoc {
  std::string id;
  std::string endpoint_type;
  std::optional<std::string> adapter;  // null
  NodeRef local_node;
  // The node that drives the endpoint; this node itself when the endpoint is controlled without a
  // recorded driver.
  std::optional<NodeRef> attached_node;  // null
  bool controlled = false;
  std::optional<std::string> project;  // null
  std::optional<std::string> cwd;      // null
  std::vector<std::string> subnets;
};

// The quoted names are what readers of the JSON depend on. Renaming a C++ member is free, changing
// a string here is not.
inline auto json_schema(json::For<EndpointInfoDoc>) {
  using D = EndpointInfoDoc;
  return json::record("EndpointInfo", json::req("id", &D::id), json::req("endpoint_type", &D::endpoint_type),
                      json::opt("adapter", &D::adapter), json::req("local_node", &D::local_node),
                      json::opt("attached_node", &D::attached_node), json::req("controlled", &D::controlled),
                      json::opt("project", &D::project), json::opt("cwd", &D::cwd),
                      json::req("subnets", &D::subnets));
}

namespace {

// The two lookups fail independently and neither stops the report: a key that cannot be loaded
// leaves an empty string, a missing computer name a null label. Only the public half of the node
// key is shown, in hex.
NodeRef local_node_ref() {
  NodeRef ref;
  if (auto key = store::load_node_key()) ref.key = proto::key_to_hex(key->verifying_key().bytes());
  ref.label = store::computer_name();
  return ref;
}

// The label the registry snapshots give node `key` (first subnet by name).
std::optional<std::string> snapshot_label(std::string_view key) {
  // A subnet that has no label for the key is passed over, so a label known only to a later subnet
  // is still found.
  for (const auto& [subnet, registry] : proto::load_subnet_registries(store::registry_snapshot_dir())) {
    if (auto it = registry.node_labels.find(std::string(key)); it != registry.node_labels.end())
      return it->second.label;
  }
  return std::nullopt;
}

}  // namespace

// There is one presence file for the whole data home, so each report replaces the one before,
// whichever endpoint made it. Doubled braces are literal braces to fmt: id l1 at second 1700000000
// gives {"last_active_endpoint":"l1","ts":"1700000000"}, with the time as a string.
int report_presence(std::string_view id) {
  const std::string text =
      fmt::format(R"({{"last_active_endpoint":"{}","ts":"{}"}})", id, store::unix_seconds_now());
  // Replaced whole, so a reader never meets half a file.
  if (auto w = store::replace_file(store::data_home() / "presence.json", text); !w) {
    api_line(fmt::format("PRESENCE_FAIL:{}: {}", id, w.error().message()));
    return 1;
  }
  api_line(fmt::format("PRESENCE:{}", id));
  return 0;
}

// An endpoint that nobody drives is a normal answer, not an error: l1 then gives DRIVEN_BY:l1:-
// and exit code 0. Only a perch whose record cannot be read gives 1.
int report_driven_by(std::string_view id) {
  auto info = store::read_info_json(store::perch_dir(id));
  if (!info) {
    api_line(fmt::format("NO_ENDPOINT:{} has no perch", id));
    return 1;
  }
  (void)write_stdout(fmt::format("DRIVEN_BY:{}:{}\n", id, info->driven_by ? shown(*info->driven_by) : "-"));
  return 0;
}

int print_capability(const AdapterContract& contract) {
  if (!contract.manifest) {
    api_line("NO_MANIFEST: capability needs --manifest");
    return 1;
  }
  std::string out;
  for (const std::string& type : contract.manifest->adapter.hostable_types) out += shown(type) + "\n";
  // A manifest that declares no types prints nothing and still succeeds, unlike a missing
  // manifest.
  if (!out.empty()) (void)write_stdout(out);
  return 0;
}

int log_history(std::string_view id) {
  const std::string input = read_stdin_text();
  if (proto::trim_white_space(input).empty()) {
    api_line("EMPTY_RECORD: history-log read nothing on stdin");
    return 1;
  }
  // Only the end is trimmed, so the indentation of the first line is kept. The view points into
  // `input`, which must outlive it.
  const std::string_view text = proto::trim_white_space_end(input);
  if (auto w = store::append_history_log(store::perch_dir(id), text); !w) {
    api_line(fmt::format("HISTORY_FAIL:{}: {}", id, w.error().message()));
    return 1;
  }
  // The size counts the closing line feed too: "  hi" followed by two line feeds is trimmed to 4
  // bytes and reported as 5.
  api_line(fmt::format("HISTORY_LOGGED:{}:{}", id, text.size() + 1));
  return 0;
}

int log_digest_entry(std::string_view id) {
  const std::string input = read_stdin_text();
  const std::string_view text = proto::trim_white_space(input);
  if (text.empty()) {
    api_line("EMPTY_RECORD: digest-entry read nothing on stdin");
    return 1;
  }
  // Checked before the append, so a malformed record is refused without touching the digest log.
  // The parsed result is dropped: the text is stored as it came, not written anew.
  if (!term::parse_digest_record(text)) {
    api_line(fmt::format(
        "BAD_DIGEST_RECORD:{}: not a valid digest-record (need a JSON object with role ∈ {{input, agent, tool}})",
        id));
    return 1;
  }
  if (auto w = store::append_digest_log(store::perch_dir(id), text); !w) {
    api_line(fmt::format("DIGEST_ENTRY_FAIL:{}: {}", id, w.error().message()));
    return 1;
  }
  // The trimmed record never ends in a line feed: one is appended.
  api_line(fmt::format("DIGEST_ENTRY_LOGGED:{}:{}", id, text.size() + 1));
  // Comes after the append so that the projection can find the new record. The result is ignored
  // because the record is already stored, and a daemon that does not answer must not make the hook
  // fail.
  if (auto socket = proto::digest_socket_name()) (void)proto::request_digest_reproject(*socket, id);
  return 0;
}

int print_endpoint_info(const std::optional<std::string>& given) {
  std::optional<std::string> id = given;
  if (!id) {
    id = resolve_self_id();
    if (!id) {
      api_line("NO_SELF: no <id> given and this session resolves no local perch");
      return 1;
    }
  }
  // Only a valid id names a perch.
  std::optional<store::InfoJson> info;
  std::filesystem::path perch;
  // An invalid id never becomes a path. It leaves `info` empty and so ends in the same NO_ENDPOINT
  // answer as a valid id without a perch.
  if (proto::validate_endpoint_id(*id)) {
    perch = store::perch_dir(*id);
    info = store::read_info_json(perch);
  }
  if (!info) {
    api_line(fmt::format("NO_ENDPOINT:{} has no perch", shown(*id)));
    return 1;
  }
  EndpointInfoDoc doc;
  doc.id = *id;
  doc.endpoint_type = info->state;
  doc.adapter = info->adapter;
  doc.local_node = local_node_ref();
  // A recorded driver wins over the controlled flag. With driver k1 and controlled set, k1 is the
  // attached node; with controlled alone it is this node; with neither it stays null.
  if (info->driven_by) {
    doc.attached_node = NodeRef{snapshot_label(*info->driven_by), *info->driven_by};
  } else if (info->controlled) {
    doc.attached_node = doc.local_node;
  }
  doc.controlled = info->controlled;
  if (auto project = context::latest_project(*id, perch, info->cwd)) doc.project = project->key;
  doc.cwd = info->cwd;
  // These are the subnets in this node's store, not a list kept for the endpoint, so every
  // endpoint here reports the same names.
  for (const auto& s : store::SubnetStore::load().subnets) doc.subnets.push_back(s.name);
  (void)write_stdout(json::escape_terminal_controls(json::to_string_pretty(doc)) + "\n");
  return 0;
}

}  // namespace kyt::cli
