// kyt api <command>: the entry points that harness hooks and shell binaries
// call, one handler for the group. No handler in this build.
#include "kyt/api/api.h"
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

using ApiV = decltype(ApiCommand::command);

// Both fields are read as optional, so a call without credentials still parses here. Braces
// evaluate left to right, so the token is read before the session id.
AuthFlags auth(FieldReader& r) { return AuthFlags{r.opt_text("token"), r.opt_text("session_id")}; }

// Records whose only field besides the credential is the positional id.
template <class Record>
ApiV id_and_auth(FieldReader& r) {
  // Fits only records laid out as the id followed by AuthFlags; one with a further field between
  // them needs its own reader in the table.
  return Record{r.text("id"), auth(r)};
}

// Pairs each command word with the reader that builds its record. The braces fill members by
// position, so the reads must follow the member order in the record: two swapped text fields would
// still compile and carry each other's value.
constexpr ActionReader<ApiV> kApiReaders[] = {
    {"seed", [](FieldReader& r) -> ApiV { return ApiCommand::Seed{r.u32("pid"), r.text("session_id")}; }},
    {"listen",
     [](FieldReader& r) -> ApiV {
       return ApiCommand::Listen{r.text("id"), r.opt_u32("parent_pid"), r.flag("once"), r.opt_text("subnet")};
     }},
    {"bind",
     [](FieldReader& r) -> ApiV {
       // bind_session is a field of the command itself, apart from the session_id that auth reads
       // as part of the credential.
       return ApiCommand::Bind{r.text("id"), r.opt_text("bind_session"), r.opt_text("subnet"), r.text("endpoint_type"),
                               auth(r)};
     }},
    {"bind-shell", [](FieldReader& r) -> ApiV { return ApiCommand::BindShell{r.text("link_token")}; }},
    {"state",
     [](FieldReader& r) -> ApiV {
       // The state comes before the id here, unlike in most readers; echo-gate likewise puts its
       // action first.
       return ApiCommand::State{r.text("state"), r.text("id"), r.flag("no_gate"), auth(r)};
     }},
    {"echo-gate", [](FieldReader& r) -> ApiV { return ApiCommand::EchoGate{r.text("action"), r.text("id"), auth(r)}; }},
    {"poll",
     [](FieldReader& r) -> ApiV {
       // The link and the credential are both optional and both kept, so parsing does not decide
       // which of them the poll relies on.
       return ApiCommand::Poll{r.text("id"), r.flag("include_deferred"), r.opt_text("link"), auth(r)};
     }},
    {"psyche-download", id_and_auth<ApiCommand::PsycheDownload>},
    {"worker-start",
     [](FieldReader& r) -> ApiV {
       return ApiCommand::WorkerStart{r.text("parent"), r.opt_text("agent_id"), r.opt_text("agent_type"), auth(r)};
     }},
    {"worker-stop", id_and_auth<ApiCommand::WorkerStop>},
    {"worker-poll", id_and_auth<ApiCommand::WorkerPoll>},
    {"boundary",
     [](FieldReader& r) -> ApiV {
       // to_session is required and separate from the optional session_id inside auth, so a call
       // can name two different sessions.
       return ApiCommand::Boundary{r.text("mode"), r.text("id"), r.text("to_session"), auth(r)};
     }},
    {"session-end",
     [](FieldReader& r) -> ApiV { return ApiCommand::SessionEnd{r.text("id"), r.flag("erase"), auth(r)}; }},
    {"presence", id_and_auth<ApiCommand::Presence>},
    {"driven-by", id_and_auth<ApiCommand::DrivenBy>},
    {"endpoint-info", [](FieldReader& r) -> ApiV { return ApiCommand::EndpointInfo{r.opt_text("id")}; }},
    {"history-log", id_and_auth<ApiCommand::HistoryLog>},
    {"digest-entry", id_and_auth<ApiCommand::DigestEntry>},
    {"emit",
     [](FieldReader& r) -> ApiV {
       // The link is required text here and no auth flags are read; drive-poll, tunnel and
       // owner-shutdown follow the same pattern.
       return ApiCommand::Emit{r.text("id"), r.text("type"), r.text("payload"), r.text("link")};
     }},
    {"drive-poll", [](FieldReader& r) -> ApiV { return ApiCommand::DrivePoll{r.text("id"), r.text("link")}; }},
    {"tunnel",
     [](FieldReader& r) -> ApiV { return ApiCommand::Tunnel{r.text("id"), r.text("direction"), r.text("link")}; }},
    {"capability", [](FieldReader&) -> ApiV { return ApiCommand::Capability{}; }},
    {"hint", [](FieldReader& r) -> ApiV { return ApiCommand::Hint{r.text("session")}; }},
    {"shutdown", id_and_auth<ApiCommand::Shutdown>},
    {"owner-shutdown", [](FieldReader& r) -> ApiV { return ApiCommand::OwnerShutdown{r.text("id"), r.text("link")}; }},
};

}  // namespace

// Takes the two options shared by the whole group, then lets read_action choose a reader from
// kApiReaders. If that fails, its error is returned unchanged and the options already taken are
// dropped, so no partly filled ApiArgs gets out.
std::expected<ApiArgs, CliError> ApiArgs::from_arg_matches(ArgMatches& m) {
  auto adapter = m.take_text("adapter");
  auto manifest = m.take_path("manifest");
  auto command = read_action(m, kApiReaders);
  if (!command) return std::unexpected(command.error());
  return ApiArgs{std::move(adapter), std::move(manifest), ApiCommand{std::move(*command)}};
}

}  // namespace kyt::cli
