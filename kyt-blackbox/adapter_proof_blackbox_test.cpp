// `kyt adapter digest-proof` and `translate-proof` running real extractor and translation scripts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::KytTest;
using kyt::testing::ProcessResult;
using kyt::testing::TempDir;
using Args = std::vector<std::string>;

// Expected at the end of stderr when a digest-proof fails without --sample; a failure in a run
// that did pass a sample ends with kTipKeys alone.
const std::string kTipSample = "  tip: pass --sample <log> to run against a real session log\n";
const std::string kTipKeys =
    "  tip: digest-proof fills {id} and {session_id} (use --session <id> to pin the session id); other keys are "
    "runtime-only and won't resolve here\n";

// Fixture for both proof commands: the digest tests build folders with adapter_folder, while the
// translate-proof test uses just the inherited kyt runner and src.
class DigestProof : public KytTest {
 protected:
  // An adapter folder whose [digest] section is `digest` and whose
  // extract.sh (executable) has the body `script`.
  fs::path adapter_folder(const std::string& name, const std::string& digest, const std::string& script) {
    // The digest text goes last because a TOML table runs until the next header, so callers can
    // pass bare key lines. PROOF_HOME is declared with a fallback value, which shows up in a proof
    // when the environment does not set it.
    const fs::path dir = src.write(name + "/manifest.toml",
                                   "[adapter]\nname = \"" + name +
                                       "\"\nversion = \"1.0\"\nmin_kyt_core_version = \"0.30\"\n"
                                       "[env.PROOF_HOME]\ndirection = \"read\"\nvalue = \"declared\"\n"
                                       "[digest]\n" + digest)
                             .parent_path();
    const fs::path script_path = src.write(name + "/extract.sh", "#!/bin/sh\n" + script);
    // Adds the execute bits to whatever mode the file already has; the manifests name the script
    // itself as the extractor, so it must be executable.
    fs::permissions(script_path, fs::perms::owner_all, fs::perm_options::add);
    return dir;
  }
  // A failed ASSERT in a helper returns from the helper alone, so the calling test still goes on
  // to its proof after a failed add.
  void add(const fs::path& dir) {
    auto r = kyt.run({"adapter", "add", dir.string()});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }
  // The adapter id comes first in `more`, followed by any flags. The exit code is left to the
  // caller, since several tests expect 1.
  ProcessResult proof(const Args& more, const kyt::testing::EnvOverrides& env = {}) {
    Args args{"adapter", "digest-proof"};
    args.insert(args.end(), more.begin(), more.end());
    return kyt.run(args, env);
  }
  // Each test gets a new fixture and so a new folder, which means adapter names need to differ
  // only within one test.
  TempDir src;
};

TEST_F(DigestProof, FetcherFillsProofKeysAndRendersTheDigest) {
  // Without --session the id is "proof-session"; read-direction env keys
  // come from the environment, else the declared value.
  add(adapter_folder("fx",
                     "strategy = \"fetcher\"\nextractor = \"extract.sh {id} {session_id} {PROOF_HOME}\"\n",
                     "printf '{\"role\":\"input\",\"text\":\"%s %s %s\"}\\n' \"$1\" \"$2\" \"$3\"\n"
                     "echo '{\"role\":\"agent\",\"text\":\"done\"}'\n"));
  // The script prints its three arguments into the record text, so the output shows how each
  // placeholder was filled: {id} became fx, {session_id} became proof-session and {PROOF_HOME}
  // became declared.
  auto r = proof({"fx"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out,
            "=== digest-proof: fx ===\nparsed 2 record(s), dropped 0\n\n--- parsed records ---\n"
            "  {\"role\":\"input\",\"text\":\"fx proof-session declared\"}\n  {\"role\":\"agent\",\"text\":\"done\"}\n"
            "\n--- rendered digest ---\n» fx proof-session declared\n  done\n");
  EXPECT_EQ(r.err, "DIGEST_PROOF_OK:fx\n");

  // Overrides both defaults at once: the flag replaces proof-session and the environment replaces
  // the declared value.
  r = proof({"fx", "--session", "s-42"}, {{"PROOF_HOME", "fromenv"}});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_NE(r.out.find("» fx s-42 fromenv\n"), std::string::npos) << r.out;
}

TEST_F(DigestProof, SampleLinesAreClassifiedAndDropsReported) {
  // The extractor is a plain cat, so the records are exactly the sample's lines. The declared
  // source does not exist, so a successful parse shows that the sample took its place.
  add(adapter_folder("sx", "extractor = \"extract.sh\"\nsource = \"/nonexistent/{session_id}.log\"\n",
                     "cat\n"));
  const fs::path sample = src.write("sample.log",
                                    "{\"role\":\"input\",\"text\":\"hi\"}\n\n"
                                    "{\"role\":\"tool\",\"tool\":{\"name\":\"Read\",\"arg\":\"a.txt\"}}   \n"
                                    "not json\n");
  auto r = proof({"sx", "--sample", sample.string()});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  // Only the start is compared, because the text after the last colon is the detail of the parse
  // error.
  EXPECT_TRUE(r.out.starts_with("=== digest-proof: sx ===\nparsed 2 record(s), dropped 1\n\n--- parsed records ---\n"
                                "  {\"role\":\"input\",\"text\":\"hi\"}\n"
                                "  {\"role\":\"tool\",\"tool\":{\"name\":\"Read\",\"arg\":\"a.txt\"}}\n"
                                "\n--- rendered digest ---\n» hi\n  used: Read(a.txt)\n"
                                "\n--- dropped lines ---\n  line 3: not json — not a valid contract record: "))
      << r.out;
  EXPECT_EQ(r.err, "DIGEST_PROOF_DROPS:sx: 1 line(s) did not match the contract\n");

  // Without the sample the declared source is read, and is missing.
  r = proof({"sx"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_TRUE(r.err.starts_with("DIGEST_PROOF_EXTRACT_FAIL:sx: reading the digest source failed: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(kTipSample + kTipKeys)) << r.err;
  // The failure comes before any report is printed, so stdout stays empty.
  EXPECT_EQ(r.out, "");
}

TEST_F(DigestProof, EmptyAndFailingExtractors) {
  const fs::path empty = adapter_folder("ex", "strategy = \"fetcher\"\nextractor = \"extract.sh\"\n", "exit 0\n");
  // A manifest path alone: its folder is the install folder, no registry.
  auto r = proof({"ex", "--manifest", (empty / "manifest.toml").string()});
  // An extractor that exits 0 without output still fails the proof, though the report is printed
  // with its empty sections.
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.out,
            "=== digest-proof: ex ===\nparsed 0 record(s), dropped 0\n\n--- parsed records ---\n"
            "\n--- rendered digest ---\n  (empty)\n");
  EXPECT_EQ(r.err, "DIGEST_PROOF_EMPTY:ex: extractor produced no contract records (a silent-empty digest)\n");

  const fs::path failing = adapter_folder("fl", "extractor = \"extract.sh\"\nsource = \"{session_id}\"\n",
                                          "echo broken >&2\nexit 3\n");
  // The script ignores its input, so the content does not matter; passing a sample keeps the run
  // from stopping at the source, which would otherwise be a path named after the session id.
  const fs::path sample = src.write("s.log", "x\n");
  r = proof({"fl", "--dir", failing.string(), "--sample", sample.string()});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "DIGEST_PROOF_EXTRACT_FAIL:fl: digest extractor exited with code 3: broken\n" + kTipKeys);

  // An id that would climb out of the intended folder is refused before any
  // file is read.
  r = proof({"fl", "--dir", failing.string(), "--session", "../../etc/passwd"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_TRUE(r.err.starts_with("DIGEST_PROOF_EXTRACT_FAIL:fl: [digest] source/extractor fill failed: value of "
                                "{session_id} is not usable in a path"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with(kTipSample + kTipKeys));
}

// An install folder whose translation binary (emit.sh) runs `script` with
// the event record line in $line.
fs::path translator(TempDir& src, const std::string& name, const std::string& script) {
  // Takes the temporary folder as a parameter so that a caller can give each case its own.
  const fs::path dir = src.write(name + "/manifest.toml",
                                 "[adapter]\nname = \"" + name +
                                     "\"\nversion = \"1.0\"\nmin_kyt_core_version = \"0.30\"\n"
                                     "[message-idle-translation-binary]\ncommand = \"emit.sh\"\n")
                           .parent_path();
  // The script is pasted into a case arm ahead of the closing ;; and so must be a complete shell
  // command list. It runs once per matching line, other input lines are skipped, and an exit in it
  // ends the whole program.
  const fs::path bin = src.write(name + "/emit.sh",
                                 "#!/bin/sh\nwhile IFS= read -r line; do\n  case \"$line\" in\n"
                                 "    '{\"type\":\"event\"'*) " + script + " ;;\n  esac\ndone\n");
  fs::permissions(bin, fs::perms::owner_all, fs::perm_options::add);
  return dir;
}

TEST_F(DigestProof, TranslateProofReportsTheEmittedCommands) {
  // The envelope reaches the binary with {id} and {session_id} filled.
  const fs::path ok = translator(
      src, "tr",
      "printf '%s\\n' '{\"key\":\"up\"}' '{\"text\":\"hi\"}' '{\"key\":\"nope\"}' '{\"delay_ms\":7}' "
      "'{\"commit\":false}'; printf '%s\\n' \"$line\" | grep -q 'tr tr s9 {node}' && echo '{\"commit\":true}'");
  // The event fills to "tr tr s9 {node}", with the unknown key left as it stands. The script's
  // grep looks for that text before printing the sixth command, so a wrong fill would give a count
  // of 5.
  auto r = kyt.run({"adapter", "translate-proof", "tr", "--dir", ok.string(), "--session", "s9", "--event",
                    "{id} {id} {session_id} {node}"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  // A key without a mapping is still counted and listed, and does not fail the proof.
  EXPECT_EQ(r.out,
            "=== translate-proof: tr ===\nemitted 6 command(s), commit: yes\n\n--- emitted keystroke commands ---\n"
            "  key   up -> [1b 5b 41]\n  text  \"hi\"\n  key   nope -> (unmapped — skipped at apply)\n"
            "  delay 7ms\n  commit false\n  commit true\n");
  EXPECT_EQ(r.err, "TRANSLATE_PROOF_OK:tr\n");

  struct Case {
    std::string script, out_summary, err;
  };
  for (const Case& c : std::vector<Case>{
           {"echo '{\"key\":\"enter\"}'", "emitted 1 command(s), commit: no",
            "TRANSLATE_PROOF_NO_COMMIT:t2: binary emitted 1 command(s) but never a terminating {commit} — the broker "
            "would hit the commit deadline and FAULT\n"},
           {"exit 0", "emitted 0 command(s), commit: no",
            "TRANSLATE_PROOF_EMPTY:t2: binary emitted no keystroke commands (a silent-empty translation)\n"},
       }) {
    // Both cases use the name t2, so a folder per round keeps the second from meeting the first
    // one's files.
    TempDir own;
    const fs::path dir = translator(own, "t2", c.script);
    r = kyt.run({"adapter", "translate-proof", "t2", "--dir", dir.string(), "--event", "e"});
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_NE(r.out.find(c.out_summary), std::string::npos) << r.out;
    EXPECT_EQ(r.err, c.err);
  }

  // A program that does not start.
  const fs::path missing =
      src.write("gone/manifest.toml",
                "[adapter]\nname = \"gone\"\nversion = \"1.0\"\nmin_kyt_core_version = \"0.30\"\n"
                "[message-idle-translation-binary]\ncommand = \"no-such-translator --x\"\n")
          .parent_path();
  r = kyt.run({"adapter", "translate-proof", "gone", "--dir", missing.string(), "--event", "e"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  // The command string appears split into program and argument. What follows is the reason the
  // start failed, which is not pinned.
  EXPECT_TRUE(r.err.starts_with("TRANSLATE_PROOF_SPAWN_FAIL:gone: [\"no-such-translator\", \"--x\"]: ")) << r.err;
}

}  // namespace
}  // namespace kyt::cli
