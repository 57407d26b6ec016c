// The README's lines for two machines, run as printed on two data homes
// paired by them, each daemon in a network namespace of its own: A creates
// the subnet, B joins it with the code A shows now and lists both, a listener
// on A takes what B sends to `<id>@A`, and B watches a session of A's. The
// trust commands' `sudo --preserve-env=…` is the form kyt's own hint gives;
// the test runs as root, so the line runs without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/paired_homes_test_support.h"
#include "kyt-blackbox/api_test_support.h"
#include "kyt-blackbox/readme_blocks_test_support.h"
#include "kyt-blackbox/tmux_pane_test_support.h"

namespace kyt {
namespace {

using testing::DaemonHome;
using testing::eventually;
using testing::PairedHomes;
using testing::Step;

constexpr std::string_view kSudo = "sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR ";

// `line` as a person on machine `i` types it: in its network namespace,
// with its environment and this build's kyt first on PATH, the sudo form
// taken off.
std::string typed_on(PairedHomes& nodes, std::size_t i, std::string line) {
  if (line.starts_with(kSudo)) line.erase(0, kSudo.size());
  const DaemonHome& home = nodes[i];
  testing::EnvOverrides vars = home.env.overrides();
  vars["COMPUTERNAME"] = home.computer;
  vars["KYT_FORCE_LAUNCH_RUNG"] = "injob";
  vars["NO_COLOR"] = "1";
  vars["PATH"] = testing::kyt_binary().parent_path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::string command = "env";
  for (const auto& [k, v] : vars)
    if (v) command += " " + testing::sh_quote(k + "=" + *v);
  command += " /bin/sh -c " + testing::sh_quote(line);
  return nodes.namespaced() ? "/usr/sbin/ip netns exec " + nodes.netns(i) + " " + command : command;
}

testing::ProcessResult run_on(PairedHomes& nodes, std::size_t i, const std::string& line) {
  testing::ProcessOptions options;
  options.env = testing::clean_env();
  options.timeout = std::chrono::seconds(150);
  return testing::run_process({"/bin/sh", "-c", typed_on(nodes, i, line)}, options);
}

// Whether every line `step` prints is a line of what it said, where the
// README's example values stand for any: a code, a time, the QR code.
::testing::AssertionResult says_what_readme_shows(const Step& step, const testing::ProcessResult& r) {
  const std::vector<std::string> said = testing::lines_of(r.out + r.err);
  for (std::string pattern : step.printed) {
    if (pattern == "\\(a QR code\\)") continue;
    pattern = std::regex_replace(pattern, std::regex("\\b[0-9]{6}\\b"), "[0-9]{6}");
    pattern = std::regex_replace(pattern, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}"), "[0-9]{2}:[0-9]{2}:[0-9]{2}");
    bool found = false;
    for (const std::string& line : said) found = found || std::regex_match(line, std::regex(pattern));
    if (!found) return ::testing::AssertionFailure() << "no line matches " << pattern << "\n" << r.describe();
  }
  return ::testing::AssertionSuccess();
}

// The one command of the README block holding `part`.
Step readme_step(const std::string& readme, const std::string& part) {
  const std::vector<Step> steps = testing::steps_of(testing::readme_block(readme, part));
  for (const Step& s : steps)
    if (s.command.find(part) != std::string::npos) return s;
  ADD_FAILURE() << "the README shows no " << part;
  return {};
}

TEST(ReadmeTwoMachines, TheLinesForTwoMachinesRunAsPrinted) {
  const std::string readme = testing::readme_text();
  PairedHomes nodes({"A", "B"}, testing::kQuickPumps, "rm");
  ASSERT_NO_FATAL_FAILURE(nodes.start(0));
  ASSERT_NO_FATAL_FAILURE(nodes.start(1));
  DaemonHome &a = nodes[0], &b = nodes[1];

  // Every trust line uses the form the hint gives.
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("sudo ") != std::string::npos && line.find("kyt subnet ") != std::string::npos) {
      EXPECT_NE(line.find(kSudo), std::string::npos) << line;
    }
  }

  const Step create = readme_step(readme, "kyt subnet create lab");
  auto r = run_on(nodes, 0, create.command);
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(says_what_readme_shows(create, r));

  // The code shown now on A, by the README's own show-code line.
  std::smatch shown;
  ASSERT_TRUE(std::regex_search(readme, shown, std::regex("`(sudo [^`]*kyt subnet show-code lab)`")));
  r = run_on(nodes, 0, shown[1].str());
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  std::smatch code;
  ASSERT_TRUE(std::regex_search(r.out, code, std::regex("^([0-9]{6})\n"))) << r.describe();

  const Step join = readme_step(readme, "kyt subnet join lab --code ");
  ASSERT_NE(join.command.find("123456"), std::string::npos) << join.command;
  // A code read just before its 30 s step ends may be stale when the
  // member checks it: then the one shown now.
  std::string joining = code[1].str();
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = run_on(nodes, 1, std::regex_replace(join.command, std::regex("123456"), joining));
    if (r.err.find("wrong code") == std::string::npos) break;
    joining = PairedHomes::code_of(a, "lab");
  }
  ASSERT_TRUE(r.exited_with(0)) << r.describe() << nodes.logs();
  EXPECT_TRUE(says_what_readme_shows(join, r));

  // Both are listed, this machine's row marked.
  const Step status = readme_step(readme, "kyt subnet status --nodes");
  r = run_on(nodes, 1, status.command);
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  ASSERT_TRUE(eventually([&] {
    r = run_on(nodes, 1, status.command);
    return std::regex_search(r.out, std::regex("\\bA\\b")) && std::regex_search(r.out, std::regex("\\bB\\b.*\\(here\\)"));
  })) << r.describe() << nodes.logs();

  // A listener on A, as the README starts one, takes what B sends.
  const Step listen = readme_step(readme, "kyt ready alice");
  testing::Harness alice(a.env, typed_on(nodes, 0, listen.command));
  ASSERT_TRUE(alice.wait_err("READY:alice\n")) << alice.err();
  auto client = a.client();
  auto net = client.net_status();
  ASSERT_TRUE(net && net->node_id_hex);
  const Step send = readme_step(readme, "| kyt send alice@A ");
  ASSERT_EQ(send.printed.size(), 1u);
  Step sent = send;
  sent.printed[0] = std::regex_replace(sent.printed[0], std::regex("<A's node id>"), *net->node_id_hex);
  std::smatch body;
  ASSERT_TRUE(std::regex_search(send.command, body, std::regex("echo \"([^\"]*)\"")));
  ASSERT_TRUE(eventually([&] {
    r = run_on(nodes, 1, send.command);
    return r.exited_with(0);
  })) << r.describe() << nodes.logs();
  EXPECT_TRUE(std::regex_match(r.out + testing::without_start_warn(r.err), testing::printed_pattern(sent)))
      << r.describe();
  EXPECT_TRUE(alice.wait_out(testing::msg_event("bob", body[1].str()))) << alice.out();

  // B watches a session A hosts, in a terminal.
  const Step view = readme_step(readme, "kyt rc e1@A --view");
  ASSERT_NO_FATAL_FAILURE(testing::add_catter_adapter(a));
  ASSERT_NO_FATAL_FAILURE(testing::run_listed_on(nodes, a, b, "catter", "e1"));
  testing::TmuxPane viewer(typed_on(nodes, 1, view.command));
  EXPECT_TRUE(viewer.wait_for("ready e1")) << viewer.last << nodes.logs();
}

}  // namespace
}  // namespace kyt
