// kyt endpoint digest <id>: a local endpoint's live activity buffer as the
// daemon's digest hub holds it: one snapshot (optionally only what is newer
// than an --after cursor), or --follow the hub's stream of changes until it
// closes. The digest goes to standard output, outcome lines to standard
// error.
#include <fmt/format.h>

#include <string>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/daemon_banner.h"
#include "kyt-cli/digest_cursor.h"
#include "kyt-cli/endpoint_id_check.h"
#include "kyt-cli/endpoint_whereabouts.h"
#include "kyt-ipc/digest_client.h"
#include "kyt-json/json_codec.h"
#include "kyt-json/json_writer.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt/command_table.h"
#include "kyt/endpoint/handlers.h"

namespace kyt::cli {

namespace {

int follow(const std::string& socket, const std::string& id, bool json) {
  auto followed = proto::follow_digest(socket, id, 0, json, [json](std::string_view change) {
    if (json) {
      print_data(change);
    } else {
      print_out(change);
    }
  });
  if (!followed) {
    print_err(fmt::format("DIGEST_FOLLOW_FAIL:{}: {}\n", id, followed.error().message));
    return 1;
  }
  return 0;
}

int snapshot(const std::string& socket, const EndpointAction::Digest& a, bool json) {
  proto::DigestOverride over;
  if (a.last) over.window_turns = json::Usize(*a.last);
  auto result = proto::fetch_digest_snapshot(socket, a.id, over);
  if (!result) {
    print_err(fmt::format("DIGEST_FAIL:{}: {}\n", a.id, result.error().message));
    return 1;
  }
  if (!result->digest) {
    print_err(fmt::format("NO_DIGEST:{} has no activity buffer (no session-log source / no records yet?)\n", a.id));
    return 1;
  }
  DigestCut cut{*result->digest, false};
  if (a.after) cut = cut_digest_after(*result->digest, *a.after);

  if (json && cut.predates) {
    json::Value doc = json::to_value(cut.digest);
    doc.set("after_predates_window", true);
    print_data(json::escape_terminal_controls(json::to_string_pretty(doc)) + "\n");
  } else if (json) {
    print_data(cut.digest.to_pretty_json() + "\n");
  } else {
    print_out(cut.digest.render_text());
    if (cut.predates) {
      print_err(fmt::format(
          "DIGEST_AFTER_PREDATES_WINDOW:{} \u2014 cursor predates the window; full window returned\n", a.id));
    }
  }
  print_err(fmt::format("DIGEST:{} version={}\n", a.id, result->version));
  return 0;
}

}  // namespace

int cmd_endpoint_digest(const EndpointAction::Digest& args, bool json) {
  // The buffer is read from this machine's daemon only: an address naming
  // this machine is its endpoint, another machine's is refused.
  const auto id = local_only_id_of("digest", args.id);
  if (!id) {
    print_err(id.error().line + "\n");
    return id.error().exit_code;
  }
  if (*id != args.id) {
    EndpointAction::Digest local = args;
    local.id = *id;
    return cmd_endpoint_digest(local, json);
  }
  if (!id_usable_as_path(args.id)) return kInvalidIdExit;
  // An id this machine has nothing of has no buffer to read here: say
  // where it lives instead.
  if (auto refused = not_here_refusal(args.follow ? "DIGEST_FOLLOW" : "DIGEST", "digest", args.id)) {
    print_err(*refused + "\n");
    return 1;
  }
  (void)announce_daemon_starting();
  auto socket = proto::digest_socket_name();
  if (!socket) {
    print_err(fmt::format("{}:{}: {}\n", args.follow ? "DIGEST_FOLLOW_FAIL" : "DIGEST_FAIL", args.id,
                          socket.error().message()));
    return 1;
  }
  if (args.follow) return follow(*socket, args.id, json);
  return snapshot(*socket, args, json);
}

std::expected<EndpointAction::Digest, CliError> EndpointAction::Digest::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Digest{r.text("id"), r.flag("follow"), r.opt_usize("last"), r.opt_u64("after")});
}

}  // namespace kyt::cli
