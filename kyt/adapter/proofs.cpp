// `adapter digest-proof` and `translate-proof`: the manifest they prove and
// the checks made before anything runs.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kyt-broker/translation_process.h"
#include "kyt-cli/cli_output.h"
#include "kyt-codec/debug_escape.h"
#include "kyt-codec/utf8.h"
#include "kyt-proto/key_cmd.h"
#include "kyt-runtime/adapter_files.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-runtime/command_template.h"
#include "kyt-runtime/digest_source.h"
#include "kyt-runtime/manifest_validate.h"
#include "kyt-runtime/translation_binary.h"
#include "kyt-store/computer_name.h"
#include "kyt-term/projection.h"
#include "kyt/adapter/actions.h"

namespace kyt::cli {
namespace fs = std::filesystem;
namespace {

// What a proof needs to run: the parsed manifest, and the folder that its commands are resolved
// against.
struct ProofTarget {
  fs::path install_dir;
  runtime::Manifest manifest;
};

// The manifest to prove and the folder its programs resolve in: a manifest
// file or install folder on disk when given (no registry, no profile), else
// the registered adapter with the option's profile.
std::expected<ProofTarget, std::string> resolve_adapter_manifest(const fs::path& adapters_dir,
                                                                 const std::string& option, const OptText& dir,
                                                                 const OptText& manifest) {
  if (dir || manifest) {
    // When both are given, `manifest` picks the file and `dir` picks the install folder. With dir
    // "/a" and manifest "/b/m.toml", the text is read from /b/m.toml while programs resolve in /a.
    const fs::path file = manifest ? fs::path(*manifest) : fs::path(*dir) / "manifest.toml";
    fs::path install = dir ? fs::path(*dir) : file.parent_path();
    // A bare file name such as "manifest.toml" has an empty parent path; "." makes it the current
    // folder.
    if (install.empty()) install = ".";
    const std::string shown = proto::utf8_lossy(file.native());
    auto text = runtime::read_manifest_file(file);
    if (!text) return std::unexpected(fmt::format("read manifest {}: {}", shown, text.error().text));
    auto parsed = runtime::parse_manifest(*text);
    if (!parsed) return std::unexpected(fmt::format("parse manifest {}: {}", shown, parsed.error().to_string()));
    return ProofTarget{std::move(install), std::move(*parsed)};
  }
  // The registered route takes the whole option, so a profile named in it is part of the manifest
  // that comes back.
  auto loaded = runtime::load_adapter(adapters_dir, option);
  if (!loaded) return std::unexpected(loaded.error().to_string());
  return ProofTarget{fs::path(loaded->record.source_dir), std::move(loaded->manifest)};
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again: "a" to "aa" turns "aba" into "aabaa". `from` must not be empty, since an empty
// pattern matches at each position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// `["a", "b"]`: each word quoted with debug escapes.
std::string debug_words(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += proto::debug_str(words[i]);
  }
  return out + "]";
}

// Formats one command for the report by its type. The last branch takes whatever is not a key
// press, text or delay and reads its flag, so a new command type needs a branch of its own before
// it.
std::string command_line(const proto::KeyCmd& cmd) {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, proto::KeyPress>) {
          auto escape = proto::key_name_to_escape(c.name);
          // A key name without an escape sequence is shown as unmapped in the report and does not
          // fail the proof.
          if (!escape) return fmt::format("  key   {} -> (unmapped — skipped at apply)", c.name);
          std::string hex;
          // The byte is unsigned so that values from 0x80 up are not sign-extended. The bytes 0x1b
          // 0x5b 0x41 print as "1b 5b 41".
          for (unsigned char b : *escape) hex += fmt::format("{}{:02x}", hex.empty() ? "" : " ", b);
          return fmt::format("  key   {} -> [{}]", c.name, hex);
        } else if constexpr (std::is_same_v<C, proto::KeyText>) {
          return "  text  " + proto::debug_str(c.text);
        } else if constexpr (std::is_same_v<C, proto::KeyDelay>) {
          return fmt::format("  delay {}ms", c.ms);
        } else {
          return fmt::format("  commit {}", c.value ? "true" : "false");
        }
      },
      cmd);
}

// Feeds the binary one event and reports the keystroke commands it emits
// within 5 s (until a commit with a true flag).
int run_translate_proof(const AdapterAction::TranslateProof& a, const std::vector<std::string>& words) {
  const std::string session = a.session ? *a.session : std::string("proof-session");
  // The two placeholders cannot be confused: "{session_id}" does not contain "{id}", because the
  // brace must stand directly before "id". The identifiers are pasted in as plain text.
  const std::string envelope = replace_all(replace_all(a.event, "{id}", a.option), "{session_id}", session);
  auto [sender, receiver] = daemon::make_key_cmd_channel();
  // The sending end moves into the process, leaving this function with the receiver alone, which
  // is what it reads in the loop below.
  auto process = daemon::spawn_translation(words, std::move(sender));
  if (!process) {
    print_err(fmt::format("TRANSLATE_PROOF_SPAWN_FAIL:{}: {}: {}\n", a.option, debug_words(words), process.error().message()));
    return 1;
  }
  (void)(*process)->write_record(daemon::TranslationInit{a.option, store::computer_name().value_or("")});
  // The init record goes first, and its write result is dropped. A failed write of the event
  // itself ends the proof, as there would be nothing to translate.
  if (auto fed = (*process)->write_record(daemon::TranslationEvent{envelope}); !fed) {
    print_err(fmt::format("TRANSLATE_PROOF_FEED_FAIL:{}: {}\n", a.option, fed.error().message()));
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  // A steady clock keeps the 5 s limit unaffected by changes of the system time.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::vector<proto::KeyCmd> commands;
  bool committed = false;
  while (!committed && Clock::now() < deadline) {
    // Waits in slices of at most 250 ms and not beyond the deadline: with 100 ms left, the wake
    // time is 100 ms away.
    const auto wake = std::min(deadline, Clock::now() + std::chrono::milliseconds(250));
    std::optional<proto::KeyCmd> got;
    const auto wait = receiver.recv_until(wake, got);
    // A closed channel can deliver nothing more, so the loop stops early and keeps what it has. A
    // timeout only goes round to test the deadline again.
    if (wait == decltype(receiver)::Wait::Closed) break;
    if (wait == decltype(receiver)::Wait::Timeout) continue;
    // The commit must be looked at before the command is moved into the list. It is stored like
    // the others, so it counts among the emitted commands; a commit with a false flag does not end
    // the loop.
    if (const auto* commit = std::get_if<proto::KeyCommit>(&*got); commit && commit->value) committed = true;
    commands.push_back(std::move(*got));
  }
  std::string report = fmt::format("=== translate-proof: {} ===\nemitted {} command(s), commit: {}\n\n"
                                   "--- emitted keystroke commands ---\n",
                                   a.option, commands.size(), committed ? "yes" : "no");
  for (const proto::KeyCmd& c : commands) report += command_line(c) + "\n";
  // The report goes to standard output before the verdict is decided, so a failing proof still
  // shows what was emitted. The verdict goes to the error output.
  print_out(report);
  // Tested before `committed`, so that the no-commit message below is reached with at least one
  // command collected.
  if (commands.empty()) {
    print_err(fmt::format(
        "TRANSLATE_PROOF_EMPTY:{}: binary emitted no keystroke commands (a silent-empty translation)\n", a.option));
    return 1;
  }
  if (committed) {
    print_err(fmt::format("TRANSLATE_PROOF_OK:{}\n", a.option));
    return 0;
  }
  print_err(fmt::format(
      "TRANSLATE_PROOF_NO_COMMIT:{}: binary emitted {} command(s) but never a terminating {{commit}} — the broker "
      "would hit the commit deadline and FAULT\n",
      a.option, commands.size()));
  return 1;
}

}  // namespace

// Runs the digest extractor once, parses its lines into records and renders them. It exits with 0
// when at least one record parsed and no line was dropped, with 2 when the manifest has no digest
// section, and with 1 for the other failures.
int adapter_digest_proof(const AdapterFrame& frame, const AdapterAction::DigestProof& a) {
  auto target = resolve_adapter_manifest(frame.adapters_dir, a.option, a.dir, a.manifest);
  if (!target) {
    print_err(fmt::format("DIGEST_PROOF_FAIL:{}: {}\n", a.option, target.error()));
    return 1;
  }
  if (!target->manifest.digest) {
    print_err(fmt::format("DIGEST_PROOF_NO_SECTION:{}: adapter declares no [digest] extractor\n", a.option));
    return 2;
  }
  const runtime::Manifest& manifest = target->manifest;

  // A sample replaces the declared source: the extractor reads it on stdin.
  runtime::DigestSection section = *manifest.digest;
  // `section` is a copy, so swapping its strategy and source leaves the manifest unchanged; its
  // remaining settings still apply to the sample.
  if (a.sample) {
    section.strategy = runtime::DigestStrategy::locate_normalize;
    section.source = *a.sample;
  }

  runtime::SubstitutionMap keys;
  keys["id"] = a.option;
  keys["session_id"] = a.session ? *a.session : std::string("proof-session");
  std::map<std::string, std::string> captured;
  for (const auto& [name, var] : manifest.env) {
    // Only variables the manifest marks as read are captured. One that is not set in the
    // environment is left out of the map, not stored as empty.
    if (var.direction != runtime::EnvDirection::read) continue;
    if (const char* v = std::getenv(name.c_str())) captured[name] = v;
  }
  runtime::fill_read_env_keys(keys, manifest.env, captured);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // try_emplace keeps a "cwd" that is already among the keys, so the current folder is just a
  // fallback. When it cannot be determined, the key is not added here.
  if (!ec) keys.try_emplace("cwd", proto::utf8_lossy(cwd.native()));

  auto lines = runtime::fill_digest_command(section, manifest.history, keys, std::chrono::seconds(30),
                                            target->install_dir);
  if (!lines) {
    std::string text = fmt::format("DIGEST_PROOF_EXTRACT_FAIL:{}: {}\n", a.option, lines.error().to_string());
    if (!a.sample) text += "  tip: pass --sample <log> to run against a real session log\n";
    text +=
        "  tip: digest-proof fills {id} and {session_id} (use --session <id> to pin the session id); other keys "
        "are runtime-only and won't resolve here\n";
    print_err(text);
    return 1;
  }

  // A line that did not parse, with the reason. `number` is the position in the extractor's
  // output, counted from 1.
  struct Dropped {
    std::size_t number;
    std::string line;
    std::string reason;
  };
  std::vector<term::DigestRecord> records;
  std::vector<std::string> parsed_lines;
  std::vector<Dropped> dropped;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const std::string& line = (*lines)[i];
    if (proto::trim_white_space(line).empty()) continue;
    auto record = term::parse_digest_record(line);
    if (record) {
      // `records` feeds the digest while `parsed_lines` keeps the raw text for the report, so both
      // must be appended together.
      records.push_back(std::move(*record));
      parsed_lines.push_back(line);
    } else {
      dropped.push_back({i + 1, line, record.error().text()});
    }
  }

  term::DigestSettings settings;
  // A setting that the section leaves out keeps the value DigestSettings starts with.
  if (section.window_turns) settings.window_turns = *section.window_turns;
  if (section.arg_truncation) settings.arg_truncation = *section.arg_truncation;
  if (section.sprint_collapse) settings.sprint_collapse = *section.sprint_collapse;
  const proto::Digest digest{term::project_record_digest(records, settings)};
  const std::string rendered = digest.render_text();

  std::string report = fmt::format("=== digest-proof: {} ===\nparsed {} record(s), dropped {}\n\n--- parsed records ---\n",
                                   a.option, records.size(), dropped.size());
  for (const std::string& line : parsed_lines) report += fmt::format("  {}\n", line);
  report += "\n--- rendered digest ---\n";
  report += proto::trim_white_space(rendered).empty() ? std::string("  (empty)\n") : rendered;
  if (!dropped.empty()) {
    report += "\n--- dropped lines ---\n";
    for (const Dropped& d : dropped) report += fmt::format("  line {}: {} \u2014 {}\n", d.number, d.line, d.reason);
  }
  print_out(report);

  // Drops are judged before success: nine parsed records and one dropped line still exit with 1.
  if (!dropped.empty()) {
    print_err(fmt::format("DIGEST_PROOF_DROPS:{}: {} line(s) did not match the contract\n", a.option, dropped.size()));
    return 1;
  }
  if (!records.empty()) {
    print_err(fmt::format("DIGEST_PROOF_OK:{}\n", a.option));
    return 0;
  }
  print_err(fmt::format(
      "DIGEST_PROOF_EMPTY:{}: extractor produced no contract records (a silent-empty digest)\n", a.option));
  return 1;
}

// Resolves the manifest and the command words, then leaves the run to run_translate_proof.
// Whatever is missing from the manifest is reported here, before a process is started.
int adapter_translate_proof(const AdapterFrame& frame, const AdapterAction::TranslateProof& a) {
  auto target = resolve_adapter_manifest(frame.adapters_dir, a.option, a.dir, a.manifest);
  if (!target) {
    print_err(fmt::format("TRANSLATE_PROOF_FAIL:{}: {}\n", a.option, target.error()));
    return 1;
  }
  // A reference into `target`, which must stay alive until the command words are built.
  const auto& section = target->manifest.message_idle_translation_binary;
  if (!section) {
    print_err(fmt::format("TRANSLATE_PROOF_NO_SECTION:{}: adapter declares no [message-idle-translation-binary]\n",
                          a.option));
    return 2;
  }
  const auto words = runtime::translation_command(*section, target->install_dir, target->manifest.adapter.name);
  // A section that yields no command is treated like a missing one and exits with 2, apart from
  // the 1 of a manifest that cannot be resolved.
  if (!words) {
    print_err(fmt::format("TRANSLATE_PROOF_EMPTY:{}: translation binary resolves to nothing\n", a.option));
    return 2;
  }
  return run_translate_proof(a, *words);
}

}  // namespace kyt::cli
