// Session roles with real child processes, template validation and the
// translation binary's words.
#include "kyt-runtime/session_roles.h"

#include <gtest/gtest.h>

#include <thread>

#include "kyt-platform/process_facts.h"
#include "kyt-runtime/manifest_validate.h"
#include "kyt-runtime/translation_binary.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kyt::testing::read_file;

// Puts a minimal [adapter] table in front, so `rest` has to open with a table header of its own; a
// bare key would land in [adapter].
Manifest parse_roles(const std::string& rest) {
  auto m = parse_manifest("[adapter]\nname = \"roles\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n" + rest);
  EXPECT_TRUE(m) << (m ? "" : m.error().to_string());
  return m ? *m : Manifest{};
}

class SessionRoles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tool reports what it was given: each argument followed by '|', then its working folder
    // on the same line, then GUARD, KEEP and DROP run together on a second line.
    const fs::path tool =
        dir.write("bin/tool", "#!/bin/sh\nprintf '%s|' \"$@\"; pwd; printf '%s' \"$GUARD$KEEP$DROP\"\n");
    // A script has to be executable to be started as a program.
    fs::permissions(tool, fs::perms::owner_all);
  }
  kyt::testing::TempDir dir;
};

TEST_F(SessionRoles, RunWithSubstitutionCwdAndEnvironment) {
  // The role's cwd expands to this folder, which must exist before the child can start in it.
  fs::create_directories(dir / "work" / "s1");
  const Manifest m = parse_roles(
      "[session.psyche_resume]\ncommand = \"{adapter_dir}/bin/tool {session_id} {adapter_name}\"\n"
      "cwd = \"{adapter_dir}/work/{session_id}\"\nrecursion_guard_env = \"GUARD\"\nenv_remove = [\"DROP\", "
      "\"KEEP\"]\n");
  // These values sit in the test's own environment, which children inherit, so each one shows
  // whether it was stripped or replaced.
  kyt::testing::ScopedEnv env(kyt::testing::EnvOverrides{{"DROP", "dropped"}, {"KEEP", "x"}, {"GUARD", "0"}});
  // KEEP is both in the role's env_remove and set here, which checks that stripping happens before
  // setting.
  const auto launcher = ManifestRoleLauncher(m, dir.path()).with_adapter_name("roles").with_env({{"KEEP", "-kept"}});
  auto out = launcher.run_role_bounded("psyche_resume", {{"session_id", "s1"}}, 30s);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->exit_code, 0);
  // The arguments are s1 and roles and the folder is the filled cwd. The last line is "1" for
  // GUARD, changed from 0, then "-kept" for KEEP, then nothing for the stripped DROP.
  EXPECT_EQ(out->out, "s1|roles|" + (dir / "work" / "s1").string() + "\n1-kept");

  // The caller's own adapter_dir wins.
  auto keys = build_role_command(launcher, *m.session.psyche_resume, {{"session_id", "s1"}, {"adapter_dir", "/x"}});
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->program, "/x/bin/tool");
}

TEST_F(SessionRoles, InputAndExitCodeReachTheCaller) {
  // The script holds blanks and semicolons yet reaches sh as one argument, because the command is
  // split into words before values are put in. {script} is not a fillable key, but a launch only
  // needs a value for it.
  const Manifest m = parse_roles("[session.psyche_resume]\ncommand = \"sh -c {script}\"\n");
  const ManifestRoleLauncher launcher(m, std::nullopt);
  auto out = launcher.run_role_with_input("psyche_resume", {{"script", "cat; echo oops >&2; exit 4"}}, 30s,
                                          std::string("the turn's input"));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->out, "the turn's input");
  EXPECT_EQ(out->err, "oops\n");
  // A nonzero exit is an ordinary result with its output, not a LaunchError.
  EXPECT_EQ(out->exit_code, 4);
}

TEST_F(SessionRoles, TimeoutKillsTheRole) {
  // The child would sleep 1000 seconds, so only the 200 ms bound can end the wait. The message
  // quotes the filled command, not the template.
  const Manifest m = parse_roles("[session.echo_commune]\ncommand = \"sleep {id}\"\n");
  const ManifestRoleLauncher launcher(m, dir.path());
  auto out = launcher.run_role_bounded("echo_commune", {{"id", "1000"}}, 200ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "bounded invocation timed out after 200ms (killed): sleep 1000");
}

TEST_F(SessionRoles, LaunchFailures) {
  // Each of these roles fails at a different step: filling the command, filling the cwd, starting
  // an empty program and starting a missing one.
  const Manifest m = parse_roles(
      "[session.self]\ncommand = \"tool {id}\"\n"
      "[session.signoff]\ncommand = \"tool\"\ncwd = \"{session_id}\"\n"
      "[session.resume]\ncommand = \"\\\"\\\"\"\n"
      "[session.notif]\ncommand = \"/nonexistent/notify {notif_id}\"\n");
  const ManifestRoleLauncher launcher(m, dir.path());
  // A known role that this manifest leaves out gets the same message as an invented name.
  EXPECT_EQ(launcher.run_role_bounded("psyche_resume", {}, 1s).error().to_string(),
            "manifest declares no [session.psyche_resume] role");
  EXPECT_EQ(launcher.spawn_role("bogus", {}).error().to_string(), "manifest declares no [session.bogus] role");
  EXPECT_EQ(launcher.spawn_role("self", {}).error().to_string(),
            "no value for substitution key {id} in command: tool {id}");
  // The command itself is fine here. The missing key is in the cwd, and the message shows the cwd
  // text in the place of the command.
  EXPECT_EQ(launcher.spawn_role("signoff", {}).error().to_string(),
            "no value for substitution key {session_id} in command: {session_id}");
  // The quoted empty string counts as one word, so this is a spawn failure and not an empty
  // command.
  auto empty_program = launcher.spawn_role("resume", {});
  ASSERT_FALSE(empty_program);
  EXPECT_EQ(empty_program.error().kind, LaunchError::Kind::spawn);
  // A detached start still reports that the program could not be run. Only the beginning is
  // compared, as the rest is the system's error text.
  auto missing = launcher.spawn_role_detached("notif", {{"notif_id", "n1"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("failed to spawn session: ")) << missing.error().to_string();
}

TEST_F(SessionRoles, DetachedRoleRunsOnItsOwn) {
  const fs::path marker = dir / "notified";
  const Manifest m = parse_roles("[session.notif]\ncommand = \"sh -c {script}\"\n");
  const ManifestRoleLauncher launcher(m, std::nullopt);
  // With sh -c and no further arguments, $0 is the name the shell was started under, so the marker
  // receives "sh".
  auto pid = launcher.spawn_role_detached("notif", {{"script", "echo \"$0\" > '" + marker.string() + "'"}});
  ASSERT_TRUE(pid) << pid.error().to_string();
  EXPECT_GT(*pid, 0u);
  // Nobody waits for a detached child, so the test polls for its file: up to 500 rounds of 10 ms,
  // about 5 seconds.
  for (int i = 0; i < 500 && read_file(marker).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(marker), "sh\n");
}

TEST(SessionTemplates, Validation) {
  // Several rows differ in one point: notif_body is refused for signoff and accepted for notif,
  // and stripping TOKEN is refused when it is read and accepted when it is injected.
  const struct {
    std::string rest;
    std::string error;  // empty: valid
  } cases[] = {
      {"[session.signoff]\ncommand = \"x {notif_body}\"\n",
       "[session.signoff] command: `{notif_body}` is not a substitution key kyt-core can fill for this role — "
       "retired or misspelled? (`adapter add`/`update` refuses it before registering)"},
      {"[session.notif]\ncommand = \"x {notif_body} {notif_id}\"\n", ""},
      {"[session.self]\ncommand = \"x\"\nkeys = [\"session_id\"]\n", ""},
      {"[session.self]\ncommand = \"x\"\nkeys = [\"sessionid\"]\n",
       "[session.self] keys: declared `{sessionid}` is not a substitution key kyt-core can fill for this role"},
      {"[session.self]\ncommand = \"x\"\ncwd = \"{id\"\n",
       "[session.self] cwd: unterminated `{` — every placeholder needs a closing `}`"},
      {"[session.self]\ncommand = \"x\"\nenv_remove = [\"TOKEN\"]\n[env.TOKEN]\ndirection = \"read\"\n",
       "[session.self] env_remove strips `TOKEN`, but [env.TOKEN] is direction = \"read\" (captured + threaded onto "
       "the spawn env) — a var cannot be both stripped and threaded"},
      {"[session.self]\ncommand = \"x\"\nenv_remove = [\"TOKEN\"]\n[env.TOKEN]\ndirection = \"inject\"\nvalue = "
       "\"v\"\n",
       ""},
      {"[env.A]\ndirection = \"inject\"\nvalue = \"{notif_id}\"\n",
       "[env.A] value: `{notif_id}` is not a substitution key kyt-core can fill (retired or misspelled?)"},
      {"[env.A]\ndirection = \"read\"\nvalue = \"{id\"\n",
       "[env.A] value: unterminated `{` — every placeholder needs a closing `}`"},
  };
  for (const auto& c : cases) {
    // parse_roles expects each text to parse, so the refusals come from the template check and not
    // from the parser.
    auto r = validate_session_templates(parse_roles(c.rest));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.rest << (r ? "" : r.error().to_string());
    } else {
      ASSERT_FALSE(r) << c.rest;
      EXPECT_EQ(r.error().to_string(), "manifest invalid: " + c.error);
    }
  }
}

TEST(SessionTemplates, RetiredRoleOnlyWarns) {
  // {id} can be filled and gives no notice. The others give three, in this order: the command's
  // {bogus}, the declared key nope, and the unclosed {also.
  const Manifest m = parse_roles("[session.psyche_init]\ncommand = \"x {bogus} {id} {also\"\nkeys = [\"nope\"]\n");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(validate_session_templates(m));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "MANIFEST_DEAD_KEY:roles: [session.psyche_init] references `{bogus}`, not a fillable key — this role is "
            "retired (never spawned); remove the dead reference\n"
            "MANIFEST_DEAD_KEY:roles: [session.psyche_init] references `{nope}`, not a fillable key — this role is "
            "retired (never spawned); remove the dead reference\n"
            "MANIFEST_DEAD_KEY:roles: [session.psyche_init] has an unterminated `{` — this role is retired (never "
            "spawned); fix or remove the template\n");
}

TEST(TranslationBinary, Words) {
  kyt::testing::TempDir dir;
  // An empty file is enough: it lets the path "tx" be found in the adapter folder, while "other",
  // which is not there, stays a bare word.
  dir.write("tx", "");
  const fs::path f = dir.path();
  using Words = std::vector<std::string>;
  const auto words = [&](std::optional<std::string> command, std::optional<std::string> path) {
    return translation_command(IdleTranslationBinary{command, path}, f, std::string("ad"));
  };
  // Only the adapter placeholders are filled, also inside a word as in --name=; {node} is left in
  // place.
  EXPECT_EQ(words("\"{adapter_dir}/tx\" --fast {node} --name={adapter_name}", std::nullopt),
            (Words{(f / "tx").string(), "--fast", "{node}", "--name=ad"}));
  // A blank command counts as absent and the path is used instead; if that is blank or absent too,
  // there is no command at all.
  EXPECT_EQ(words("  ", "tx"), (Words{(f / "tx").string()}));
  EXPECT_EQ(words(std::nullopt, "other"), (Words{"other"}));
  EXPECT_EQ(words("  ", " "), std::nullopt);
  EXPECT_EQ(words(std::nullopt, std::nullopt), std::nullopt);
  // Two quotes are not blank: they make one empty word, and so a command.
  EXPECT_EQ(words("\"\"", std::nullopt), (Words{""}));
  // A folder with blanks stays inside its word.
  const fs::path spaced = dir / "a folder";
  EXPECT_EQ(translation_command(IdleTranslationBinary{std::string("{adapter_dir}/tx -v"), std::nullopt}, spaced,
                                std::nullopt),
            (Words{(spaced / "tx").string(), "-v"}));
}

}  // namespace
}  // namespace kyt::runtime
