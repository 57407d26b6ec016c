/*
 * Turns the matched words of an api call into one typed record per subcommand. ApiArgs takes the
 * two options shared by all subcommands, then ApiCommand looks the subcommand's word up in a table
 * and runs the build function found there on the nested matches. A build function reads its fields
 * through a FieldReader and hands the record to done(), which checks the reader for an error once
 * all fields are read. Records are filled by position, so the order of reads must follow the order
 * of their fields.
 */
#include "kyt/api_args.h"

namespace kyt::cli {

namespace {

using ApiV = decltype(ApiCommand::command);
using Build = std::expected<ApiV, CliError> (*)(ArgMatches&);

// A plain function pointer is enough because the lambdas in the table capture nothing, which also
// lets the table be constexpr.
struct Entry {
  std::string_view word;
  Build build;
};

// Both parts are read as optional, so a call without a credential still parses here.
AuthFlags auth(FieldReader& r) { return AuthFlags{r.opt_text("token"), r.opt_text("session_id")}; }

// Call it after the last read: it is the one place where a build function looks at the reader's
// error. On an error the half-filled record is dropped; otherwise it is moved into the variant.
template <class Record>
std::expected<ApiV, CliError> done(const FieldReader& r, Record&& record) {
  if (r.error()) return std::unexpected(*r.error());
  return ApiV(std::forward<Record>(record));
}

// Records whose only field besides the credential is the positional id.
template <class Record>
std::expected<ApiV, CliError> id_and_auth(ArgMatches& m) {
  // Braces evaluate from left to right, so the id is read before the credential. A Record used
  // here must have exactly these two, in this order.
  FieldReader r(m);
  Record a{r.text("id"), auth(r)};
  return done(r, std::move(a));
}

// Adding a subcommand means adding its word here with a build function that reads arguments by
// their declared ids. Many fields are text, so two swapped reads would still compile and only give
// wrong values at run time.
constexpr Entry kCommands[] = {
    {"seed",
     [](ArgMatches& m) {
       FieldReader r(m);
       ApiCommand::Seed a{r.u32("pid"), r.text("session_id")};
       return done(r, std::move(a));
     }},
    {"listen",
     [](ArgMatches& m) {
       FieldReader r(m);
       ApiCommand::Listen a{r.text("id"), r.opt_u32("parent_pid"), r.flag("once"), r.opt_text("subnet")};
       return done(r, std::move(a));
     }},
    {"bind",
     [](ArgMatches& m) {
       FieldReader r(m);
       ApiCommand::Bind a{r.text("id"), r.opt_text("bind_session"), r.opt_text("subnet"), r.text("endpoint_type"),
                          auth(r)};
       return done(r, std::move(a));
     }},
    {"bind-shell",
     [](ArgMatches& m) {
       FieldReader r(m);
       ApiCommand::BindShell a{r.text("link_token")};
       return done(r, std::move(a));
     }},
    {"state",
     [](ArgMatches& m) {
       FieldReader r(m);
       // The state word is read before the id, as the record has it; most other records start with
       // the id.
       ApiCommand::State a{r.text("state"), r.text("id"), r.flag("no_gate"), auth(r)};
       return done(r, std::move(a));
     }},
    {"echo-gate",
     [](ArgMatches& m) {
       FieldReader r(m);
       ApiCommand::EchoGate a{r.text("action"), r.text("id"), auth(r)};
       return done(r, std::move(a));
     }},
    {"poll",
     [](ArgMatches& m) {
       FieldReader r(m);
       // The link is optional here and stands beside the usual credential, so one record serves
       // both a perch's poll and a shell's.
       ApiCommand::Poll a{r.text("id"), r.flag("include_deferred"), r.opt_text("link"), auth(r)};
       return done(r, std::move(a));
     }},
    {"psyche-download", id_and_auth<ApiCommand::PsycheDownload>},
    {"worker-start",
     [](ArgMatches& m) {
       FieldReader r(m);
       // There is no session field of its own here; a session id given on the line is read by
       // auth().
       ApiCommand::WorkerStart a{r.text("parent"), r.opt_text("agent_id"), r.opt_text("agent_type"), auth(r)};
       return done(r, std::move(a));
     }},
    {"worker-stop", id_and_auth<ApiCommand::WorkerStop>},
    {"worker-poll", id_and_auth<ApiCommand::WorkerPoll>},
    {"boundary",
     [](ArgMatches& m) {
       FieldReader r(m);
       ApiCommand::Boundary a{r.text("mode"), r.text("id"), r.text("to_session"), auth(r)};
       return done(r, std::move(a));
     }},
    {"session-end",
     [](ArgMatches& m) {
       FieldReader r(m);
       ApiCommand::SessionEnd a{r.text("id"), r.flag("erase"), auth(r)};
       return done(r, std::move(a));
     }},
    {"presence", id_and_auth<ApiCommand::Presence>},
    {"driven-by", id_and_auth<ApiCommand::DrivenBy>},
    {"endpoint-info",
     [](ArgMatches& m) {
       FieldReader r(m);
       ApiCommand::EndpointInfo a{r.opt_text("id")};
       return done(r, std::move(a));
     }},
    {"history-log", id_and_auth<ApiCommand::HistoryLog>},
    {"digest-entry", id_and_auth<ApiCommand::DigestEntry>},
    {"emit",
     [](ArgMatches& m) {
       FieldReader r(m);
       // The link is read as required text and takes the place of auth(), as it does for the other
       // commands of a shell program.
       ApiCommand::Emit a{r.text("id"), r.text("type"), r.text("payload"), r.text("link")};
       return done(r, std::move(a));
     }},
    {"drive-poll",
     [](ArgMatches& m) {
       FieldReader r(m);
       ApiCommand::DrivePoll a{r.text("id"), r.text("link")};
       return done(r, std::move(a));
     }},
    {"tunnel",
     [](ArgMatches& m) {
       FieldReader r(m);
       ApiCommand::Tunnel a{r.text("id"), r.text("direction"), r.text("link")};
       return done(r, std::move(a));
     }},
    {"capability", [](ArgMatches&) { return std::expected<ApiV, CliError>(ApiCommand::Capability{}); }},
    {"hint",
     [](ArgMatches& m) {
       FieldReader r(m);
       ApiCommand::Hint a{r.text("session")};
       return done(r, std::move(a));
     }},
    {"shutdown", id_and_auth<ApiCommand::Shutdown>},
    {"owner-shutdown",
     [](ArgMatches& m) {
       FieldReader r(m);
       ApiCommand::OwnerShutdown a{r.text("id"), r.text("link")};
       return done(r, std::move(a));
     }},
};

}  // namespace

// Tells three failures apart: no subcommand at all, a word without an entry, and an entry whose
// fields could not be read.
std::expected<ApiCommand, CliError> ApiCommand::from_arg_matches(ArgMatches& m) {
  auto [word, sub] = m.take_subcommand();
  if (!sub) return std::unexpected(missing_subcommand_error());
  // A linear search in which the first equal word wins, so a second entry for the same word would
  // not be reached.
  for (const Entry& e : kCommands) {
    if (e.word != word) continue;
    auto built = e.build(*sub);
    if (!built) return std::unexpected(built.error());
    return ApiCommand{std::move(*built)};
  }
  // Reached when the matches carry a word that has no entry in the table above, for instance one
  // declared as a subcommand but not added here.
  return std::unexpected(invalid_subcommand_error(word));
}

// Both options sit at the level above the subcommand, so they are taken from `m` itself, while the
// command's own fields come from the nested matches.
std::expected<ApiArgs, CliError> ApiArgs::from_arg_matches(ArgMatches& m) {
  auto adapter = m.take_text("adapter");
  auto manifest = m.take_path("manifest");
  auto command = ApiCommand::from_arg_matches(m);
  if (!command) return std::unexpected(command.error());
  return ApiArgs{std::move(adapter), std::move(manifest), std::move(*command)};
}

}  // namespace kyt::cli
