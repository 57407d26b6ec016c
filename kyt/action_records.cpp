/*
 * Turns parsed command-line matches into typed action records, with one constant table per command
 * group. `extract` takes the sub-command out of the matches, finds the row with that word and
 * calls its builder. A builder that has fields reads them through a `FieldReader` and passes the
 * record to `done`, which returns either the reader's error or the record as a variant. Two
 * endpoint rows go one level deeper and hand their matches to the `from_arg_matches` of another
 * action type. `knows` searches the same tables without touching any matches.
 */
#include "kyt/action_records.h"

#include <span>

namespace kyt::cli {

namespace {

// One row of a command table. `Variant` is the type of the action's `action` member, so a table
// can only hold builders for its own group.
template <class Variant>
struct Entry {
  std::string_view word;
  // A plain function pointer, so the lambdas in the tables must not capture anything. It receives
  // the matches of the sub-command itself, not those of the command above it.
  std::expected<Variant, CliError> (*build)(ArgMatches&);
};

// Last step of the builders that read fields. The reads do not report failure one by one, so the
// reader's error is looked at here, after all of them. A record built from a failed read is
// dropped and never reaches the caller.
template <class Variant, class Record>
std::expected<Variant, CliError> done(const FieldReader& r, Record&& record) {
  if (r.error()) return std::unexpected(*r.error());
  // Wraps the record as one alternative of the variant; its type, not the command word, is what
  // later tells the actions apart.
  return Variant(std::forward<Record>(record));
}

// Takes the sub-command out of `m` and builds the variant whose word matches
// it, byte for byte.
template <class Action, class Variant, std::size_t N>
std::expected<Action, CliError> extract(ArgMatches& m, const Entry<Variant> (&table)[N]) {
  // This changes `m`, so anything that needs to look at its sub-command, as the description row
  // does, has to do so before.
  auto [word, sub] = m.take_subcommand();
  // Checked before the search because the builder gets `*sub`. Without a sub-command there is
  // nothing to dereference.
  if (!sub) return std::unexpected(missing_subcommand_error());
  for (const Entry<Variant>& e : table) {
    // Compares the full word with no prefix or case folding: "rev" and "Revoke" both miss
    // "revoke". If two rows had the same word, the first would win.
    if (e.word != word) continue;
    auto built = e.build(*sub);
    if (!built) return std::unexpected(built.error());
    // `Action` is brace-initialised from the variant alone, so a new action type used with
    // `extract` must allow that.
    return Action{std::move(*built)};
  }
  // Reached only when no row matched. A builder's own failure has returned above and is not
  // mistaken for an unknown word.
  return std::unexpected(invalid_subcommand_error(word));
}

// Uses the same rows and the same comparison as `extract`, so a word accepted here is one that
// `extract` finds. The builder may still fail on its fields.
template <class Variant, std::size_t N>
bool knows(const Entry<Variant> (&table)[N], std::string_view word) {
  for (const Entry<Variant>& e : table) {
    if (e.word == word) return true;
  }
  return false;
}

// grant

using GrantV = decltype(GrantAction::action);
// The rows show the pattern of the tables below. The values in braces go to the record's members
// by position, not by name, so their order must follow the member declarations.
constexpr Entry<GrantV> kGrant[] = {
    {"add",
     [](ArgMatches& m) {
       FieldReader r(m);
       // Braces evaluate their elements from left to right, so all reads are finished before
       // `done` looks at the reader. Capability and agent are read the same way; swapping them
       // could go unnoticed by the compiler.
       GrantAction::Add a{r.text("capability"), r.text("agent"), r.opt_text("qualifier")};
       return done<GrantV>(r, std::move(a));
     }},
    {"revoke",
     [](ArgMatches& m) {
       FieldReader r(m);
       GrantAction::Revoke a{r.text("capability"), r.text("agent"), r.opt_text("qualifier")};
       return done<GrantV>(r, std::move(a));
     }},
    {"list",
     [](ArgMatches& m) {
       FieldReader r(m);
       GrantAction::List a{r.opt_text("agent")};
       return done<GrantV>(r, std::move(a));
     }},
};

// notif

using NotifV = decltype(NotifAction::action);
// `list` and `dismiss` read different ids, `subnet` and `notif_id`. Each id is looked up only in
// the matches of its own sub-command.
constexpr Entry<NotifV> kNotif[] = {
    {"list",
     [](ArgMatches& m) {
       FieldReader r(m);
       NotifAction::List a{r.opt_text("subnet")};
       return done<NotifV>(r, std::move(a));
     }},
    {"dismiss",
     [](ArgMatches& m) {
       FieldReader r(m);
       NotifAction::Dismiss a{r.text("notif_id")};
       return done<NotifV>(r, std::move(a));
     }},
};

// update

using UpdateV = decltype(UpdateAction::action);
// "apply" is a command word in the first row and a flag of `fetch` in the second. They do not
// clash, because the table is searched by word only and the flag is read from the matches of
// `fetch`.
constexpr Entry<UpdateV> kUpdate[] = {
    {"apply",
     [](ArgMatches& m) {
       FieldReader r(m);
       UpdateAction::Apply a{r.flag("finish")};
       return done<UpdateV>(r, std::move(a));
     }},
    {"fetch",
     [](ArgMatches& m) {
       FieldReader r(m);
       UpdateAction::Fetch a{r.opt_text("channel"), r.opt_text("tag"), r.flag("apply")};
       return done<UpdateV>(r, std::move(a));
     }},
};

// daemon

using DaemonV = decltype(DaemonAction::action);
// `start` and `status` read nothing, so they skip the reader and cannot fail. They spell out the
// `std::expected` type because a lambda's deduced return type has to match the function pointer in
// `Entry`.
constexpr Entry<DaemonV> kDaemon[] = {
    {"run",
     [](ArgMatches& m) {
       FieldReader r(m);
       DaemonAction::Run a{r.flag("detached")};
       return done<DaemonV>(r, std::move(a));
     }},
    {"start", [](ArgMatches&) { return std::expected<DaemonV, CliError>(DaemonAction::Start{}); }},
    {"stop",
     [](ArgMatches& m) {
       FieldReader r(m);
       DaemonAction::Stop a{r.flag("force")};
       return done<DaemonV>(r, std::move(a));
     }},
    {"status", [](ArgMatches&) { return std::expected<DaemonV, CliError>(DaemonAction::Status{}); }},
    {"brain",
     [](ArgMatches& m) {
       FieldReader r(m);
       // Two kinds of read share one reader, so a failure of the number or of the text comes out
       // through the same check in `done`.
       DaemonAction::Brain a{r.u64("generation"), r.text("start_reason")};
       return done<DaemonV>(r, std::move(a));
     }},
};

// shell

using ShellV = decltype(ShellAction::action);
// The rows read `owner` last, as an optional text, so it stays at the end of each braced list. A
// new member placed before it in a record needs its read in the same place here.
constexpr Entry<ShellV> kShell[] = {
    {"spawn",
     [](ArgMatches& m) {
       FieldReader r(m);
       ShellAction::Spawn a{r.text("adapter"), r.opt_text("alias"), r.opt_text("owner")};
       return done<ShellV>(r, std::move(a));
     }},
    {"list",
     [](ArgMatches& m) {
       FieldReader r(m);
       ShellAction::List a{r.opt_text("owner")};
       return done<ShellV>(r, std::move(a));
     }},
    {"teardown",
     [](ArgMatches& m) {
       FieldReader r(m);
       ShellAction::Teardown a{r.text("shell_ref"), r.opt_text("owner")};
       return done<ShellV>(r, std::move(a));
     }},
    {"rename",
     [](ArgMatches& m) {
       FieldReader r(m);
       ShellAction::Rename a{r.text("shell_ref"), r.text("alias"), r.opt_text("owner")};
       return done<ShellV>(r, std::move(a));
     }},
    {"cmd",
     [](ArgMatches& m) {
       FieldReader r(m);
       // The words of the command come as a list under the id `op`, which is not the same as the
       // sub-command's word "cmd".
       ShellAction::Cmd a{r.text("shell_ref"), r.list("op"), r.opt_text("owner")};
       return done<ShellV>(r, std::move(a));
     }},
    {"drive",
     [](ArgMatches& m) {
       FieldReader r(m);
       // Three plain texts in a row: reference, type, payload. A swapped pair would still be text
       // in each place, so check the order against the record when changing it.
       ShellAction::Drive a{r.text("shell_ref"), r.text("drive_type"), r.text("payload"), r.opt_text("owner")};
       return done<ShellV>(r, std::move(a));
     }},
    {"tunnel",
     [](ArgMatches& m) {
       FieldReader r(m);
       ShellAction::Tunnel a{r.text("shell_ref"), r.text("direction"), r.opt_text("owner")};
       return done<ShellV>(r, std::move(a));
     }},
    {"send",
     [](ArgMatches& m) {
       FieldReader r(m);
       // `text` and `file` are read independently and nothing in this builder relates them. Code
       // that uses the record should look at both members.
       ShellAction::Send a{r.text("shell_ref"), r.opt_text("text"), r.opt_path("file"), r.opt_text("owner")};
       return done<ShellV>(r, std::move(a));
     }},
    {"relink",
     [](ArgMatches& m) {
       FieldReader r(m);
       ShellAction::Relink a{r.text("shell_ref"), r.opt_text("owner")};
       return done<ShellV>(r, std::move(a));
     }},
};

// subnet

using SubnetV = decltype(SubnetAction::action);
// Command words are matched as typed, with a hyphen as in "show-code", while the ids passed to the
// reader use underscores, as in `force_rotate_seed`. Mixing the two styles makes a word or a
// lookup miss.
constexpr Entry<SubnetV> kSubnet[] = {
    {"status",
     [](ArgMatches& m) {
       FieldReader r(m);
       // `nodes` is a flag here but a list in the `revoke` row. That works because each builder
       // sees only the matches of its own sub-command.
       SubnetAction::Status a{r.opt_text("name"), r.flag("nodes")};
       return done<SubnetV>(r, std::move(a));
     }},
    {"create",
     [](ArgMatches& m) {
       FieldReader r(m);
       SubnetAction::Create a{r.text("name")};
       return done<SubnetV>(r, std::move(a));
     }},
    {"show-code",
     [](ArgMatches& m) {
       FieldReader r(m);
       SubnetAction::ShowCode a{r.opt_text("name")};
       return done<SubnetV>(r, std::move(a));
     }},
    {"join",
     [](ArgMatches& m) {
       FieldReader r(m);
       SubnetAction::Join a{r.opt_text("name"), r.opt_text("code"), r.flag("verbose")};
       return done<SubnetV>(r, std::move(a));
     }},
    {"leave",
     [](ArgMatches& m) {
       FieldReader r(m);
       SubnetAction::Leave a{r.text("name")};
       return done<SubnetV>(r, std::move(a));
     }},
    {"prune",
     [](ArgMatches& m) {
       FieldReader r(m);
       // Takes a single text under `node`, whereas `revoke` below takes a list under `nodes`. The
       // ids differ by one letter.
       SubnetAction::Prune a{r.text("node")};
       return done<SubnetV>(r, std::move(a));
     }},
    {"revoke",
     [](ArgMatches& m) {
       FieldReader r(m);
       SubnetAction::Revoke a{r.list("nodes"), r.flag("force_rotate_seed")};
       return done<SubnetV>(r, std::move(a));
     }},
    {"detach",
     [](ArgMatches& m) {
       FieldReader r(m);
       // Reads the same two ids as `attach`. The records have the same shape, so only their
       // distinct types keep the two actions apart in the variant.
       SubnetAction::Detach a{r.text("name"), r.flag("save")};
       return done<SubnetV>(r, std::move(a));
     }},
    {"attach",
     [](ArgMatches& m) {
       FieldReader r(m);
       SubnetAction::Attach a{r.text("name"), r.flag("save")};
       return done<SubnetV>(r, std::move(a));
     }},
    {"notify",
     [](ArgMatches& m) {
       FieldReader r(m);
       // Three optional texts in the order body, target, from. A mix-up would put a value in the
       // wrong member with no error from the reader.
       SubnetAction::Notify a{r.opt_text("body"), r.opt_text("target"), r.opt_text("from")};
       return done<SubnetV>(r, std::move(a));
     }},
};

// adapter

using AdapterV = decltype(AdapterAction::action);
// The ids are not uniform across these rows: `remove` reads `name`, the profile rows read
// `adapter` as well, and the string and proof rows read `option`. Copying a row means checking its
// ids too.
constexpr Entry<AdapterV> kAdapter[] = {
    {"add",
     [](ArgMatches& m) {
       FieldReader r(m);
       // Five optional texts come first and two flags last. None of the sources is compared with
       // another here, so any combination the matches hold goes into the record.
       AdapterAction::Add a{r.opt_text("path"), r.opt_text("github"), r.opt_text("release"), r.opt_text("tag"),
                            r.opt_text("asset"),  r.flag("gh"),          r.flag("https")};
       return done<AdapterV>(r, std::move(a));
     }},
    {"remove",
     [](ArgMatches& m) {
       FieldReader r(m);
       AdapterAction::Remove a{r.text("name"), r.flag("force")};
       return done<AdapterV>(r, std::move(a));
     }},
    {"list", [](ArgMatches&) { return std::expected<AdapterV, CliError>(AdapterAction::List{}); }},
    {"version",
     [](ArgMatches& m) {
       FieldReader r(m);
       AdapterAction::Version a{r.text("option")};
       return done<AdapterV>(r, std::move(a));
     }},
    {"create-profile",
     [](ArgMatches& m) {
       FieldReader r(m);
       // `adapter` comes before `name`, in the same order as in the delete row, and `from` is read
       // as optional.
       AdapterAction::CreateProfile a{r.text("adapter"), r.text("name"), r.opt_text("from")};
       return done<AdapterV>(r, std::move(a));
     }},
    {"delete-profile",
     [](ArgMatches& m) {
       FieldReader r(m);
       AdapterAction::DeleteProfile a{r.text("adapter"), r.text("name")};
       return done<AdapterV>(r, std::move(a));
     }},
    {"get-string",
     [](ArgMatches& m) {
       FieldReader r(m);
       AdapterAction::GetString a{r.text("option"), r.text("key")};
       return done<AdapterV>(r, std::move(a));
     }},
    {"digest-proof",
     [](ArgMatches& m) {
       FieldReader r(m);
       // Shares the tail `session`, `dir`, `manifest` with the `translate-proof` row, but its
       // second value is optional there and not here, so the rows are not interchangeable.
       AdapterAction::DigestProof a{r.text("option"), r.opt_text("sample"), r.opt_text("session"), r.opt_text("dir"),
                                    r.opt_text("manifest")};
       return done<AdapterV>(r, std::move(a));
     }},
    {"translate-proof",
     [](ArgMatches& m) {
       FieldReader r(m);
       AdapterAction::TranslateProof a{r.text("option"), r.text("event"), r.opt_text("session"), r.opt_text("dir"),
                                       r.opt_text("manifest")};
       return done<AdapterV>(r, std::move(a));
     }},
    {"set-string",
     [](ArgMatches& m) {
       FieldReader r(m);
       // Option, key and value are three texts told apart by position only. The first two match
       // the order in `get-string`.
       AdapterAction::SetString a{r.text("option"), r.text("key"), r.text("value")};
       return done<AdapterV>(r, std::move(a));
     }},
    {"update",
     [](ArgMatches& m) {
       FieldReader r(m);
       AdapterAction::Update a{r.opt_text("name")};
       return done<AdapterV>(r, std::move(a));
     }},
    {"use",
     [](ArgMatches& m) {
       FieldReader r(m);
       // Both values are read on every call; `clear` does not stop `target` from being read, so an
       // error on `target` fails the command either way.
       AdapterAction::Use a{r.text("target"), r.flag("clear")};
       return done<AdapterV>(r, std::move(a));
     }},
};

// endpoint access / description

using AccessV = decltype(AccessAction::action);
// Used in two ways: directly through `AccessAction::from_arg_matches`, and from the `access` row
// of the endpoint table. Words such as "list" and "revoke" also occur in other tables, but a
// search never leaves the table it was given.
constexpr Entry<AccessV> kAccess[] = {
    {"allow",
     [](ArgMatches& m) {
       FieldReader r(m);
       AccessAction::Allow a{r.text("endpoint"), r.text("node")};
       return done<AccessV>(r, std::move(a));
     }},
    {"revoke",
     [](ArgMatches& m) {
       FieldReader r(m);
       AccessAction::Revoke a{r.text("endpoint"), r.text("node")};
       return done<AccessV>(r, std::move(a));
     }},
    {"open",
     [](ArgMatches& m) {
       FieldReader r(m);
       AccessAction::Open a{r.text("endpoint")};
       return done<AccessV>(r, std::move(a));
     }},
    {"list",
     [](ArgMatches& m) {
       FieldReader r(m);
       AccessAction::List a{r.opt_text("endpoint")};
       return done<AccessV>(r, std::move(a));
     }},
};

using DescriptionV = decltype(DescriptionAction::action);
// A row added here also changes the endpoint table: its `description` row asks `has_subcommand`
// for these words before it goes deeper.
constexpr Entry<DescriptionV> kDescription[] = {
    {"set",
     [](ArgMatches& m) {
       FieldReader r(m);
       // The text comes first and the id second, the reverse of what the word order of many other
       // rows suggests.
       DescriptionAction::Set a{r.text("text"), r.opt_text("id")};
       return done<DescriptionV>(r, std::move(a));
     }},
    {"show",
     [](ArgMatches& m) {
       FieldReader r(m);
       DescriptionAction::Show a{r.opt_text("id")};
       return done<DescriptionV>(r, std::move(a));
     }},
};

// endpoint

using EndpointV = decltype(EndpointAction::action);
// The largest group, and the only table with rows that lead to further tables. Those rows name
// their return type, since they return an error and a record from different statements and the
// type could not be deduced.
constexpr Entry<EndpointV> kEndpoint[] = {
    {"list",
     [](ArgMatches& m) {
       FieldReader r(m);
       // Three flags in a row: detail, show_all, workers. They are all read by `flag`, so only
       // their position ties them to the right member.
       EndpointAction::List a{r.opt_text("subnet"), r.flag("detail"), r.flag("show_all"), r.flag("workers")};
       return done<EndpointV>(r, std::move(a));
     }},
    {"run",
     [](ArgMatches& m) {
       FieldReader r(m);
       // Optional texts and flags alternate here, so count positions when adding a member:
       // `resume` is fourth, between the flags `create` and `start`, and `subnet` is last.
       EndpointAction::Run a{r.opt_text("adapter"), r.opt_text("id"),   r.flag("create"), r.opt_text("resume"),
                             r.flag("start"),       r.flag("attach"),   r.flag("view"),   r.opt_text("subnet")};
       return done<EndpointV>(r, std::move(a));
     }},
    {"fork",
     [](ArgMatches& m) {
       FieldReader r(m);
       // Source, new id and subnet are all read as plain text, so their order alone decides which
       // endpoint is copied and what the copy is called.
       EndpointAction::Fork a{r.text("src"), r.text("new_id"), r.text("subnet"), r.flag("delete_source")};
       return done<EndpointV>(r, std::move(a));
     }},
    {"suspend",
     [](ArgMatches& m) {
       FieldReader r(m);
       EndpointAction::Suspend a{r.text("id")};
       return done<EndpointV>(r, std::move(a));
     }},
    {"wake",
     [](ArgMatches& m) {
       FieldReader r(m);
       EndpointAction::Wake a{r.text("id")};
       return done<EndpointV>(r, std::move(a));
     }},
    {"shutdown",
     [](ArgMatches& m) {
       FieldReader r(m);
       EndpointAction::Shutdown a{r.opt_text("id")};
       return done<EndpointV>(r, std::move(a));
     }},
    {"stop",
     [](ArgMatches& m) {
       FieldReader r(m);
       EndpointAction::Stop a{r.text("id")};
       return done<EndpointV>(r, std::move(a));
     }},
    {"rename",
     [](ArgMatches& m) {
       FieldReader r(m);
       // Old id first, new id second. Swapped, the record would ask for the opposite rename.
       EndpointAction::Rename a{r.text("old_id"), r.text("new_id")};
       return done<EndpointV>(r, std::move(a));
     }},
    {"purge",
     [](ArgMatches& m) {
       FieldReader r(m);
       EndpointAction::Purge a{r.text("id"), r.flag("yes"), r.flag("force")};
       return done<EndpointV>(r, std::move(a));
     }},
    {"digest",
     [](ArgMatches& m) {
       FieldReader r(m);
       // The two numbers use different reads, `opt_usize` for `last` and `opt_u64` for `after`,
       // and both report through the same reader.
       EndpointAction::Digest a{r.text("id"), r.flag("follow"), r.opt_usize("last"), r.opt_u64("after")};
       return done<EndpointV>(r, std::move(a));
     }},
    {"access",
     [](ArgMatches& m) -> std::expected<EndpointV, CliError> {
       // `m` is already the matches of `access`, so this call takes out the next word. For `access
       // allow`, the outer `extract` consumed "access" and the inner one consumes "allow".
       auto access = AccessAction::from_arg_matches(m);
       // The inner error is passed on as it is, so a missing word after `access` gives the same
       // missing sub-command error as at the top level.
       if (!access) return std::unexpected(access.error());
       return EndpointAction::Access{std::move(*access)};
     }},
    {"description",
     [](ArgMatches& m) -> std::expected<EndpointV, CliError> {
       // Starts with its default action, which is kept when no known word follows. Unlike
       // `access`, this row therefore does not fail on a bare `description`.
       EndpointAction::Description d;
       // The presence test comes first so that the name is asked for only when there is one. An
       // unknown word fails the second test and also leaves the default, where calling `extract`
       // directly would turn it into an error.
       if (m.has_subcommand() && DescriptionAction::has_subcommand(m.subcommand_name())) {
         auto inner = DescriptionAction::from_arg_matches(m);
         // Once the word is known, a failure in its fields is a real error and does not fall back
         // to the default.
         if (!inner) return std::unexpected(inner.error());
         d.action = std::move(*inner);
       }
       return d;
     }},
    {"role",
     [](ArgMatches& m) {
       FieldReader r(m);
       // `overwrite` is read as an optional path and not as a flag, so it carries a value of its
       // own.
       EndpointAction::Role a{r.opt_text("id"), r.opt_path("overwrite")};
       return done<EndpointV>(r, std::move(a));
     }},
};

}  // namespace

std::expected<GrantAction, CliError> GrantAction::from_arg_matches(ArgMatches& m) {
  // Only the action type is named; the variant type and the number of rows are deduced from the
  // table, so adding a row needs no change here.
  return extract<GrantAction>(m, kGrant);
}

std::expected<NotifAction, CliError> NotifAction::from_arg_matches(ArgMatches& m) {
  return extract<NotifAction>(m, kNotif);
}

std::expected<UpdateAction, CliError> UpdateAction::from_arg_matches(ArgMatches& m) {
  return extract<UpdateAction>(m, kUpdate);
}

// Needs just the word, so a caller can test it without giving up its matches, and then call
// `from_arg_matches` if the answer is yes.
bool DaemonAction::has_subcommand(std::string_view word) { return knows(kDaemon, word); }

std::expected<DaemonAction, CliError> DaemonAction::from_arg_matches(ArgMatches& m) {
  return extract<DaemonAction>(m, kDaemon);
}

std::expected<ShellAction, CliError> ShellAction::from_arg_matches(ArgMatches& m) {
  return extract<ShellAction>(m, kShell);
}

bool SubnetAction::has_subcommand(std::string_view word) { return knows(kSubnet, word); }

std::expected<SubnetAction, CliError> SubnetAction::from_arg_matches(ArgMatches& m) {
  return extract<SubnetAction>(m, kSubnet);
}

std::expected<AdapterAction, CliError> AdapterAction::from_arg_matches(ArgMatches& m) {
  return extract<AdapterAction>(m, kAdapter);
}

// Also called by the `access` row of the endpoint table, so a change in its errors shows up there
// as well.
std::expected<AccessAction, CliError> AccessAction::from_arg_matches(ArgMatches& m) {
  return extract<AccessAction>(m, kAccess);
}

// The `description` row relies on this answer to choose between its default and a nested action.
bool DescriptionAction::has_subcommand(std::string_view word) { return knows(kDescription, word); }

std::expected<DescriptionAction, CliError> DescriptionAction::from_arg_matches(ArgMatches& m) {
  return extract<DescriptionAction>(m, kDescription);
}

bool EndpointAction::has_subcommand(std::string_view word) { return knows(kEndpoint, word); }

// Can run `extract` twice on nested matches, once for the endpoint word and once more inside the
// `access` or `description` row.
std::expected<EndpointAction, CliError> EndpointAction::from_arg_matches(ArgMatches& m) {
  return extract<EndpointAction>(m, kEndpoint);
}

}  // namespace kyt::cli
