/*
 * Describes the `adapter` command tree as constant data. Argument arrays feed the action
 * definitions, kActions lists those by pointer, and kAdapterCommand joins that list to the
 * function that runs the group. Words and ids are matched as text with the readers in
 * adapter/adapter.cpp, so a rename has to be made on both sides. The kinds have to agree as well:
 * `pos` and a required `opt` are read as plain text, `pos_opt` and a plain `opt` as optional text,
 * `flag` as a bool.
 */
#pragma once
// The declarative entries of kyt adapter and its actions: arguments, help and the
// run of each, in tree order. Read only while compiling (command_tree.h);
// each command's reading of its record and its handler are in its
// own file in this folder.
#include "kyt-cli/command_def.h"
#include "kyt/command_table.h"

namespace kyt::cli {

// ---- adapter/adapter.cpp
constexpr std::string_view kGhConflicts[] = {"https"};
// The conflict is declared on both sides, so it can be found from either flag. The test that
// builds full command lines looks only at the later argument's list, which is this one.
constexpr std::string_view kHttpsConflicts[] = {"gh"};

// Only `gh` and `https` exclude each other. No conflict is declared among `path`, `github` and
// `release`, nor any tie of `tag` and `asset` to `release`, so the record can carry such
// combinations to the handler.
constexpr ArgDef kAddArgs[] = {
    pos_opt("path", "Local manifest source (omit when using --github or --release)"),
    opt("github",
        "GitHub source `user/repo` — shallow-clone the repo and register the clone root. Manifest-first, then "
        "install via the declared `[update]` avenue"),
    opt("release",
        "GitHub release source `user/repo` — fetch the adapter archive asset from the release and register it: "
        "ships built binaries, source-free and versioned (the pattern for a monorepo whose adapter is a subdir)"),
    opt("tag", "Release tag for --release (default: the latest release)"),
    opt("asset",
        "Release asset name for --release (default: adapter.kyt — a tar archive whose root holds manifest.toml + "
        "strings/ + binaries)"),
    flag("gh",
         "Force the `gh` CLI transport for --release (the private-repo path; gh honors OAuth + GH_TOKEN, so kyt "
         "custodies no token). Mutually exclusive with --https. Default: auto (gh when installed+authed, else "
         "HTTPS)")
        .with_conflicts(kGhConflicts),
    flag("https",
         "Force direct HTTPS transport for --release (public repos). Mutually exclusive with --gh. Default: auto")
        .with_conflicts(kHttpsConflicts),
};

// `force` reads as false when left out, and by the help the uninstall template is then not run.
constexpr ArgDef kRemoveArgs[] = {
    pos("name"),
    flag("force", "Conduct the manifest `uninstall` template now, without waiting for quiesce"),
};

// The adapter and its profile travel as one argument: `a:p` reaches the record unsplit.
constexpr ArgDef kVersionArgs[] = {
    pos("option", "`<adapter>` or `<adapter>:<profile>`"),
};

// Here the two halves of the address are separate arguments: for the profile `a:p`, type `a` and
// then `p`. An absent `from` stays absent in the record, which the help defines as reading the
// overlay from stdin.
constexpr ArgDef kCreateProfileArgs[] = {
    pos("adapter", "The parent adapter (must be registered)"),
    pos("name", "The local profile name (the `:<profile>` of the composite address)"),
    opt("from", "Read the overlay TOML from this file instead of stdin"),
};

// Two arguments as in create-profile, so `a:p` typed as one word leaves the required `name`
// missing.
constexpr ArgDef kDeleteProfileArgs[] = {
    pos("adapter"),
    pos("name"),
};

// The dots are part of one text: `hook.additionalContext` arrives as a single key, not as a list
// of parts.
constexpr ArgDef kGetStringArgs[] = {
    pos("option", "`<adapter>` or `<adapter>:<profile>`"),
    pos("key", "Dot-separated key path into `[strings]` (e.g. `hook.additionalContext`)"),
};

// Shared by digest-proof and translate-proof, so that both describe `--manifest` in the same
// words.
constexpr std::string_view kManifestHelp =
    "Pin the manifest **file** for the proof (overrides `<dir>/manifest.toml`; absent `--dir`, its parent dir is "
    "the install dir). Lets a bare-file `gh_release` adapter proof without staging an extracted install";

// Only `option` is required. By the help, `--dir d` alone means the manifest `d/manifest.toml`,
// `--manifest m/x.toml` alone makes `m` the install dir, and with both given the named manifest
// file is used with binaries from `d`.
constexpr ArgDef kDigestProofArgs[] = {
    pos("option", "`<adapter>` or `<adapter>:<profile>` (must declare `[digest]`)"),
    opt("sample", "A real session-log sample to run the extractor over (recommended)"),
    opt("session",
        "The `{session_id}` to fill into the extractor command (the daemon fills the live one at runtime). "
        "Defaults to a placeholder so a `{session_id}`-templated extractor — the published shape — proofs; pin a "
        "real id when the file the extractor locates depends on it"),
    opt("dir",
        "Proof against an on-disk install **dir** instead of the registered adapter: binaries resolve in this dir "
        "before PATH (the same resolution the daemon uses) and the manifest defaults to `<dir>/manifest.toml`. No "
        "full extracted install needed — proof a DEV binary from its build dir"),
    opt("manifest", kManifestHelp),
};

// `event` is a named option made mandatory with require(). Dropping that call would clash with its
// reader, which takes it as a plain text and not as an optional one.
constexpr ArgDef kTranslateProofArgs[] = {
    pos("option", "`<adapter>` or `<adapter>:<profile>` (must declare `[message-idle-translation-binary]`)"),
    opt("event",
        "The inbound `<EVENT…>` envelope to feed. `{id}` and `{session_id}` tokens in it are filled as the daemon "
        "fills them")
        .require(),
    opt("session",
        "The `{session_id}` to fill into the event envelope (the daemon fills the live one at runtime). Defaults "
        "to a placeholder; pin a real id when the binary's behavior depends on it"),
    opt("dir",
        "Proof against an on-disk install **dir** instead of the registered adapter: the translation binary "
        "resolves in this dir before PATH (the same resolution the daemon uses) and the manifest defaults to "
        "`<dir>/manifest.toml`. No full extracted install needed — proof a DEV binary from its build dir"),
    opt("manifest", kManifestHelp),
};

// Positionals are told apart by their order alone, so moving a line here changes what users have
// to type.
constexpr ArgDef kSetStringArgs[] = {
    pos("option", "`<adapter>:<profile>` — the local profile to edit"),
    pos("key", "Dot-separated key path into `[strings]`"),
    pos("value", "The string value to store"),
};

// Leaving out the name is meaningful, not an error: it selects every gh_release adapter, so the
// record keeps it optional.
constexpr ArgDef kUpdateArgs[] = {
    pos_opt("name", "A single registered adapter to update (all gh_release adapters if omitted)"),
};

// `target` stays required with `--clear`, since clearing drops the pointer of one adapter or
// binary and not all of them: `use a:p` sets, `use a --clear` clears.
constexpr ArgDef kUseArgs[] = {
    pos("target",
        "`<adapter>[:profile]` to make active — or, with `--clear`, the `<adapter>` or host `<binary>` whose "
        "pointer to drop"),
    flag("clear", "Clear the pointer for `target` instead of setting it"),
};

// Designated initialisers must follow the order in which CommandDef declares its members, and
// members left out take their defaults. The action definitions set no `.run`: the group runs them
// all through cmd_adapter.
constexpr CommandDef kAdd{
    .name = "add",
    .about = "Register an adapter from a local path (a dir holding `manifest.toml`, or the manifest file itself) or "
             "from GitHub (`--github user/repo`, cloned under `adapters/_github/`). Manifest-first: an invalid "
             "manifest registers nothing. Install is the first update — the declared `[update]` avenue is conducted "
             "once after recording",
    .args = kAddArgs,
};

// The name is also the key of this action's reader in kReaders; changing it here alone turns the
// command into an unrecognized sub-command when the record is read.
constexpr CommandDef kRemove{
    .name = "remove",
    .about = "Soft-deregister: hidden from new-creation/discovery; existing and live instances keep running. The "
             "manifest's optional `uninstall` template is conducted only with --force until quiesce detection lands",
    .args = kRemoveArgs,
};

// No `.args`, so there is nothing to read, and the matching reader ignores its FieldReader and
// returns an empty List.
constexpr CommandDef kList{
    .name = "list",
    .about = "List registered adapters (active and soft-deregistered), each followed by its shipped + local "
             "profiles as composite options",
};

constexpr CommandDef kVersion{
    .name = "version",
    .about = "Print a registered adapter's declared version — the `[adapter].version` from its manifest. Resolves "
             "the option's merged view like the other adapter commands; exit 1 if the adapter is not registered",
    .args = kVersionArgs,
};

// The word has a hyphen while the record is CreateProfile. Nothing derives one from the other;
// only the entry in kReaders connects them.
constexpr CommandDef kCreateProfile{
    .name = "create-profile",
    .about = "Create (or overwrite) a **local** profile — a node-local sparse overlay registered beside the adapter "
             "that survives `adapter add` re-registration. The overlay TOML is read from `--from <file>` or piped "
             "stdin (empty = a placeholder profile to populate later with `set-string`). Refuses a name shadowing a "
             "shipped profile, an invalid name, or an overlay that loosens a consent floor — nothing is written "
             "unless every check passes",
    .args = kCreateProfileArgs,
};

constexpr CommandDef kDeleteProfile{
    .name = "delete-profile",
    .about = "Delete a **local** profile. Refuses a shipped profile name (adapter-owned, immutable) and errors if no "
             "local file exists",
    .args = kDeleteProfileArgs,
};

constexpr CommandDef kGetString{
    .name = "get-string",
    .about = "Read a `[strings]` dot-path from an adapter option's merged view (`<adapter>[:profile] <key.path>`). "
             "Resolves through the profile overlay like every other consumer; prints the value (strings raw, else "
             "JSON). Exit 1 if the key is unset. Strings are **data** — never executed",
    .args = kGetStringArgs,
};

// Its counterpart is translate-proof. Both take `session`, `dir` and `manifest`, but here the
// input is an optional sample file, whereas the other needs its event on the command line.
constexpr CommandDef kDigestProof{
    .name = "digest-proof",
    .about = "Prove an adapter's `[digest]` extractor against a real log sample. Runs the declared extractor over "
             "`--sample <log>` (or the declared source) and prints the parsed contract records, the rendered "
             "digest, and **every dropped line with its reason** — the author-time answer to \"`kyt endpoint "
             "digest` returns nothing\" (no silent empty). Exit 1 if any line drops or nothing parses",
    .args = kDigestProofArgs,
};

constexpr CommandDef kTranslateProof{
    .name = "translate-proof",
    .about = "Prove an adapter's `[message-idle-translation-binary]` against an inbound event. Spawns + feeds the "
             "declared translation binary exactly as the daemon does at idle delivery (the `init` line, then the "
             "`--event` envelope) and prints the emitted keystroke-command stream "
             "(`{key}`/`{text}`/`{delay_ms}`/`{commit}`) author-readable. This is the EMIT half ONLY: it proves the "
             "binary's spawn-feed-emit contract, not the daemon's atomic terminal apply or controller buffering. "
             "`{id}` and `{session_id}` are filled into the envelope the same way the daemon fills them "
             "(`--session` pins the session id). Exit 1 if the binary fails to spawn, emits nothing, emits no "
             "commit, or emits an unparseable line",
    .args = kTranslateProofArgs,
};

// Takes the same `option` and `key` as get-string, but by the help it accepts only the
// `<adapter>:<profile>` form, where get-string also takes a bare adapter.
constexpr CommandDef kSetString{
    .name = "set-string",
    .about = "Set a `[strings]` dot-path on a **local** profile (`<adapter>:<profile>`). Sugar over editing the "
             "overlay file; refuses a shipped profile and a bare option (a local target is required — "
             "`create-profile` first)",
    .args = kSetStringArgs,
};

constexpr CommandDef kUpdate{
    .name = "update",
    .about = "Update registered adapters that ship from their own GitHub releases: compare each "
             "`[update] avenue = \"gh_release\"` adapter's latest release version against the installed one and, "
             "when newer, fetch the release archive, verify it against the declared signing key if any (else "
             "trusting HTTPS + GitHub), and re-register. With no name, sweeps every gh_release adapter; with a "
             "name, updates just that one",
    .args = kUpdateArgs,
};

constexpr CommandDef kUse{
    .name = "use",
    .about = "Set or clear the **active-profile pointer** — the default `<adapter>[:profile]` a harness session "
             "binds to when no `--adapter` is given. `kyt adapter use <adapter>[:profile]` points every host "
             "binary the adapter declares at it (run once per host binary you support); `--clear "
             "<adapter|binary>` drops the pointer (resolution falls back to the freshest-registered adapter). "
             "Never changed by install or update",
    .args = kUseArgs,
};

// The list that makes an action part of the command: a definition above that is missing here
// cannot be typed. A listed action also needs its reader, or it parses and then fails as
// unrecognized. The pointers stay valid because the definitions are namespace-scope constants.
constexpr const CommandDef* kActions[] = {
    &kAdd,       &kRemove,         &kList,      &kVersion, &kCreateProfile, &kDeleteProfile,
    &kGetString, &kDigestProof,    &kTranslateProof, &kSetString, &kUpdate, &kUse,
};

// Declared here because its address is a template argument below. The signature must stay equal to
// the definition's; a differing one would declare another overload that has no body.
int cmd_adapter(const AdapterAction& action, bool json);  // adapter/adapter.cpp
// `inline` gives all including sources one shared object, while the plain constants above are
// separate in each. With SubMode::Required a bare `adapter` is no complete command. run_record
// ties the record type to its handler at compile time, so a handler taking another record would
// not fit.
inline constexpr CommandDef kAdapterCommand{
    .name = "adapter",
    .about = "Adapter registration: what this node can drive/launch",
    .long_about = "Adapter registration: what this node can drive/launch.\n\n"
                  "The node-local registered set (one command for harness and shell adapters). Feeds creation-time "
                  "adapter selection, shell discovery, and the self-update ripple.",
    .subcommands = kActions,
    .sub_mode = SubMode::Required,
    .run = run_record<AdapterAction, &cmd_adapter>,
};

}  // namespace kyt::cli
