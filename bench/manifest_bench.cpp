// Reading a realistic adapter manifest (about 200 lines): the document route
// that every adapter load takes, with and without validation, and the value
// route that applying a profile takes.
#include <benchmark/benchmark.h>

#include <string>

#include "kyt-runtime/manifest_read.h"
#include "kyt-runtime/manifest_validate.h"
#include "kyt-runtime/toml_document.h"

namespace {

const std::string kManifest = R"toml(# Adapter manifest of a terminal coding agent.
[adapter]
name = "codewright"
kind = "harness"
version = "2.14.3"
min_kyt_core_version = "0.30.0"
hostable_types = ["coding", "review", "research"]
shortcut_basename = "cw"
host_binaries = ["codewright", "codewright.bin", "cw"]

[identity]
session_id_source = "uuid_inject"
parent_ancestor_name = "codewright"

[session]
commune_dir = ".codewright/commune"
signoff_dir = ".codewright/signoff"

[session.self]
command = "codewright --session-id {session_id} --cwd {cwd} --model {model}"
cwd = "{cwd}"
recursion_guard_env = "CODEWRIGHT_HOSTED"
detach = false
env_remove = ["CODEWRIGHT_SESSION", "CODEWRIGHT_PARENT"]
keys = ["session_id", "cwd", "model"]

[session.resume]
command = "codewright --resume {session_id} --cwd {cwd}"
cwd = "{cwd}"
recursion_guard_env = "CODEWRIGHT_HOSTED"
env_remove = ["CODEWRIGHT_SESSION"]
keys = ["session_id", "cwd"]

[session.psyche_init]
command = "codewright --print --session-id {session_id} --system-prompt-file {prompt_file}"
cwd = "{cwd}"
keys = ["session_id", "prompt_file", "cwd"]

[session.psyche_resume]
command = "codewright --print --resume {session_id} --input-file {event_file}"
cwd = "{cwd}"
recursion_guard_env = "CODEWRIGHT_HOSTED"
keys = ["session_id", "event_file", "cwd"]

[session.echo_commune]
command = "codewright --print --resume {session_id} --prompt 'write your commune notes'"
cwd = "{cwd}"
keys = ["session_id", "cwd"]

[session.signoff]
command = "codewright --print --resume {session_id} --prompt 'save context and sign off'"
cwd = "{cwd}"
keys = ["session_id", "cwd"]

[session.notif]
command = "notify-send --app-name=kyt {notif_from} {notif_body}"
detach = true
keys = ["notif_id", "notif_from", "notif_subnet", "notif_body"]

[message-idle-translation-binary]
command = "bin/cw-translate --adapter-dir {adapter_dir} --mode keystrokes"

[inject]
activity = ["hook", "pty"]
idle = ["pty", "relay"]

[hooks.session_start]
fires = "when a session starts or resumes"
reads = ["session_id", "cwd", "transcript_path"]
can_inject = true

[hooks.user_prompt]
fires = "before each user prompt is sent to the model"
reads = ["prompt", "session_id"]
can_inject = true

[hooks.tool_use]
fires = "after each tool use"
reads = ["tool_name", "tool_input", "tool_output"]
can_inject = false

[hooks.stop]
fires = "when the agent finishes its turn"
reads = ["session_id"]
can_inject = true

[hooks.compact]
fires = "before the context is compacted"
reads = ["session_id", "summary"]

[env.CODEWRIGHT_AGENT_ID]
direction = "inject"
value = "{endpoint_id}"
channel = "pty"

[env.CODEWRIGHT_NODE]
direction = "inject"
value = "{node}"

[env.CODEWRIGHT_HOME]
direction = "read"
value = "~/.codewright"

[env.CODEWRIGHT_CONFIG_DIR]
direction = "read"
value = "~/.config/codewright"
channel = "config"

[env.KYT_ADAPTER]
direction = "inject"
value = "codewright"

[history]
strategy = "locate_normalize"
locate_template = "{CODEWRIGHT_HOME}/projects/{cwd_slug}/{session_id}.jsonl"
normalize_command = "bin/cw-normalize --format markdown --max-turns 200"

[digest]
strategy = "locate_normalize"
extractor = "bin/cw-digest --source {source} --format jsonl"
window_turns = 4
arg_truncation = 40
sprint_collapse = true

[update]
avenue = "gh_release"
repo = "codewright/kyt-adapter"
asset = "codewright-adapter.kyt"
signing_key = "9f2c4e8a1b3d5f7092c4e6a8b0d2f4168a3c5e7091b3d5f7a9c1e3f5071b2d4e"
self_verifies = false
uninstall = "bin/cw-uninstall --all"
message = """
# codewright adapter updated

Restart running *codewright* endpoints to pick up the new hooks.
See `kyt adapter version codewright` for the installed version.
"""
transport = "auto"

[update.post]
command = "bin/cw-post-install --verify"
self_verifies = true

[profiles.fast.adapter]
version = "2.14.3-fast"

[profiles.fast.session.self]
command = "codewright --session-id {session_id} --cwd {cwd} --model small"

[profiles.fast.digest]
window_turns = 2
arg_truncation = 20

[profiles.careful.session.self]
command = "codewright --session-id {session_id} --cwd {cwd} --model large --plan-first"

[profiles.careful.inject]
activity = ["hook"]
idle = ["relay"]

[profiles.review]
description = "read-only review profile"
read_only = true
max_files = 200
started = 2024-03-01T09:30:00Z

[strings]
welcome = "Welcome to codewright, hosted by kyt."
handoff = """
You are being handed a task by another agent.
Read the task, restate it in one sentence, and start.
"""
signoff_prompt = "Summarise what you did and what is left."

[strings.prompts]
system = "You are a careful coding agent."
review = "Review the change for correctness and safety."
commit = "Write a short imperative commit subject."

[strings.limits]
max_tokens = 64000
temperature = 0.2
tools = ["read", "write", "bash", "search"]

[[hints]]
keywords = ["deploy", "release", "ship it"]
text = "Use `kyt adapter update` to publish a new adapter release."
regex = false

[[hints]]
keywords = ["(?i)\\bmerge conflict\\b", "(?i)rebase"]
text = "Resolve conflicts in the worktree, then run the test suite before pushing."
regex = true

[[hints]]
keywords = ["flaky", "intermittent"]
text = "Re-run the failing test three times and record the seeds."

[[hints]]
keywords = ["secret", "token", "password"]
text = "Never paste secrets into a prompt; use the environment instead."

[[hints]]
keywords = ["slow", "performance"]
text = "Profile first: run the benchmarks under bench/ before changing code."
regex = false

[[hints]]
keywords = ["^todo:", "^fixme:"]
text = "Track follow-ups in the issue tracker, not in comments."
regex = true
)toml";

void BM_ParseTomlOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = kyt::runtime::parse_toml_document(kManifest);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_ParseTomlOnly)->Unit(benchmark::kMicrosecond);

void BM_ReadManifestDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto m = kyt::runtime::read_manifest_document(kManifest);
    if (!m) state.SkipWithError(m.error().to_string().c_str());
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ReadManifestDocument)->Unit(benchmark::kMicrosecond);

void BM_ParseManifest(benchmark::State& state) {
  for (auto _ : state) {
    auto m = kyt::runtime::parse_manifest(kManifest);
    if (!m) state.SkipWithError(m.error().to_string().c_str());
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ParseManifest)->Unit(benchmark::kMicrosecond);

// Writing the read manifest as a value tree and reading it back, as applying
// a profile does (without the overlay itself).
void BM_ManifestValueRoundTrip(benchmark::State& state) {
  const auto base = kyt::runtime::read_manifest_document(kManifest);
  if (!base) {
    state.SkipWithError(base.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    auto tree = kyt::runtime::manifest_to_value(*base);
    auto m = kyt::runtime::read_manifest_value(std::move(*tree));
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ManifestValueRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
