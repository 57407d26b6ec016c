/*
 * Checks the session command and the spawn request made from small manifests written as text, the
 * error when no broker can be reached, and the shape of provisional ids. adapter_from parses a
 * manifest body behind a fixed [adapter] header, and build fixes the endpoint "ep", the adapter
 * "h" and the session "sid1", so expected words can be read straight off the templates. No running
 * broker is needed: requests are inspected as values, and the one host_harness call is expected to
 * fail while connecting.
 */
#include "kyt-delivery/harness_host.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kyt-runtime/manifest_read.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

// A parse failure is recorded with EXPECT because the fatal ASSERT form cannot be used in a
// function that returns a value. The caller then gets a default manifest. The body must open its
// own table, or its keys would land in [adapter].
runtime::LoadedAdapter adapter_from(const std::string& body, const std::string& kind = "harness") {
  auto m = runtime::read_manifest_document("[adapter]\nname = \"h\"\nkind = \"" + kind +
                                           "\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n" + body);
  EXPECT_TRUE(m);
  runtime::LoadedAdapter a;
  if (m) a.manifest = *m;
  return a;
}

std::expected<HarnessSessionCommand, DeliveryError> build(const runtime::LoadedAdapter& a, bool resume,
                                                        std::optional<std::string> node = "box",
                                                        std::optional<std::filesystem::path> dir = std::nullopt) {
  return build_session_command("ep", "h", "sid1", a, resume, dir, node);
}

TEST(HarnessHost, RoleChoiceKeysAndEnvironment) {
  // The three env entries cover the filter: A is injected with a value, B has the wrong direction
  // and C has no value, so only A appears beside the two built-in variables.
  const auto both = adapter_from(
      "[session.self]\ncommand = \"run {id} {adapter_name} {session_id} {session_name} {node}\"\n"
      "[session.resume]\ncommand = \"again {session_id}\"\n"
      "[env.A]\ndirection = \"inject\"\nvalue = \"id={id}\"\n"
      "[env.B]\ndirection = \"read\"\nvalue = \"x\"\n"
      "[env.C]\ndirection = \"inject\"\n");
  auto fresh = build(both, false);
  ASSERT_TRUE(fresh) << fresh.error();
  // "ep" appears twice because {session_name} is filled with the endpoint, just as {id} is.
  EXPECT_EQ(fresh->words, (std::vector<std::string>{"run", "ep", "h", "sid1", "ep", "box"}));
  // The program is told its endpoint and session; the manifest's values win.
  EXPECT_EQ(fresh->env, (std::map<std::string, std::string>{
                            {"A", "id=ep"}, {"KYT_AGENT_ID", "ep"}, {"ULK_SESSION_ID", "sid1"}}));
  EXPECT_EQ(fresh->translation_binary, std::nullopt);
  const auto own = adapter_from(
      "[session.self]\ncommand = \"run\"\n[env.ULK_SESSION_ID]\ndirection = \"inject\"\nvalue = \"mine-{id}\"\n");
  ASSERT_TRUE(build(own, false));
  EXPECT_EQ(build(own, false)->env.at("ULK_SESSION_ID"), "mine-ep");
  auto resumed = build(both, true);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->words, (std::vector<std::string>{"again", "sid1"}));

  // Resume falls back on the self role; the self role is required otherwise.
  const auto self_only = adapter_from("[session.self]\ncommand = \"solo\"\n");
  ASSERT_TRUE(build(self_only, true));
  EXPECT_EQ(build(self_only, true)->words, (std::vector<std::string>{"solo"}));
  const auto resume_only = adapter_from("[session.resume]\ncommand = \"r\"\n");
  EXPECT_EQ(build(resume_only, false).error(), "adapter 'h' declares no [session.self] — nothing to bring up");

  // An empty node label offers no {node} key.
  EXPECT_EQ(build(both, false, "").error(),
            "no value for substitution key {node} in command: run {id} {adapter_name} {session_id} {session_name} "
            "{node}");
  // Three spaces expand to zero words without an expansion error, so this reaches the separate
  // check for an empty command.
  EXPECT_EQ(build(adapter_from("[session.self]\ncommand = \"   \"\n"), false).error(), "empty session command");
  // This manifest has no session role either, yet the error names the kind, which shows that the
  // kind is checked before the role.
  EXPECT_EQ(build(adapter_from("[shell]\nspawn = \"sh\"\n", "shell"), false).error(),
            "adapter 'h' is kind=Shell, not a harness — `kyt endpoint run` brings up harness endpoints");
}

TEST(HarnessHost, SpawnRequestResolvesTheProgramInTheAdapterFolder) {
  kyt::testing::TempDir dir;
  // Program lookup examines real files, so the folder needs a name with .exe, a name without an
  // extension and a directory.
  std::ofstream(dir.path() / "tool.exe") << "x";
  std::ofstream(dir.path() / "direct") << "x";
  std::filesystem::create_directories(dir.path() / "folder");
  const auto a = adapter_from(
      "[session.self]\ncommand = \"tool --dir {adapter_dir}\"\n"
      "[message-idle-translation-binary]\ncommand = \"typer {adapter_name}\"\n");
  auto cmd = build(a, false, "box", dir.path());
  ASSERT_TRUE(cmd) << cmd.error();
  EXPECT_EQ(cmd->translation_binary, (std::vector<std::string>{"typer", "h"}));
  // The name "h:prof" differs from the "h" used in the build, to show that the request carries the
  // name passed to it, not the one in the command.
  auto req = harness_spawn_request(*cmd, "ep", "h:prof", "/work", dir.path());
  // No file is called plain "tool", so the lookup goes on to tool.exe.
  EXPECT_EQ(req.program, (dir.path() / "tool.exe").string());
  EXPECT_EQ(req.args, (std::vector<std::string>{"--dir", dir.path().string()}));
  EXPECT_EQ(req.rows, 24);
  EXPECT_EQ(req.cols, 80);
  EXPECT_EQ(req.endpoint, "ep");
  EXPECT_EQ(req.cwd, "/work");
  EXPECT_EQ(req.env, cmd->env);
  EXPECT_EQ(req.adapter, "h:prof");
  EXPECT_EQ(req.install_dir, dir.path().string());

  // "direct" matches as written. "missing" exists in neither form, and "folder" exists but is a
  // directory with no folder.exe beside it, so both stay bare words.
  for (const auto& [word, program] : std::vector<std::pair<std::string, std::string>>{
           {"direct", (dir.path() / "direct").string()}, {"missing", "missing"}, {"folder", "folder"}}) {
    HarnessSessionCommand c{{word}, {}, std::nullopt};
    EXPECT_EQ(harness_spawn_request(c, "ep", "h", std::nullopt, dir.path()).program, program) << word;
  }
  // tool.exe is still in the folder, but without an adapter folder no lookup takes place and the
  // word stays bare.
  HarnessSessionCommand c{{"tool"}, {}, std::nullopt};
  EXPECT_EQ(harness_spawn_request(c, "ep", "h", std::nullopt, std::nullopt).program, "tool");
}

TEST(HarnessHost, UnreachableBrokerAndProvisionalIds) {
  const auto a = adapter_from("[session.self]\ncommand = \"x\"\n");
  // The broker socket is looked for in this world's runtime folder.
  const kyt::testing::KytEnv world;
  const auto entered = world.enter();
  auto r = host_harness("kyt-no-such-broker.sock", "ep", "h", "s", a, std::nullopt, false, std::nullopt, "box");
  ASSERT_FALSE(r);
  // Only the prefix is compared, since the rest of the text comes from the connect error.
  EXPECT_TRUE(r.error().message().starts_with("broker connect: ")) << r.error();

  const std::string id = new_provisional_session_id();
  EXPECT_TRUE(is_provisional_session_id(id)) << id;
  EXPECT_NE(id, new_provisional_session_id());
  // In turn: 15 characters, 17 characters, upper-case digits, and a "g" in the last place.
  for (std::string_view bad : {"0123456789abcde", "0123456789abcdef0", "0123456789ABCDEF", "0123456789abcdeg"}) {
    EXPECT_FALSE(is_provisional_session_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace kyt::daemon
