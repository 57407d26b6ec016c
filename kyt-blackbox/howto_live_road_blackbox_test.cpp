// The command lines `kyt how-to live` prints, taken from its output and run
// as printed (placeholders filled in), so that the guide cannot drift from
// what kyt accepts: a harness kyt hosts, a harness started in a terminal of
// one's own with --manifest or --adapter, the worked example word for word,
// the send that reaches it, and the ending.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kyt-blackbox/api_test_support.h"
#include "kyt-blackbox/endpoint_test_support.h"
#include "kyt-blackbox/private_netns_daemon_test_support.h"
#include "kyt-blackbox/readme_blocks_test_support.h"
#include "test-support/eventually.h"
#include "test-support/temp_dir.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::code_blocks;
using testing::readme_block;
using testing::Step;
using testing::steps_of;

// `block` with every placeholder of `values` replaced; a placeholder left
// over fails the test.
std::string filled(std::string block, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values)
    for (auto at = block.find(name); at != std::string::npos; at = block.find(name, at + value.size()))
      block.replace(at, name.size(), value);
  std::smatch left;
  EXPECT_FALSE(std::regex_search(block, left, std::regex("<[a-z_:]+>"))) << "unfilled " << left.str() << " in\n"
                                                                          << block;
  return block;
}

class HowToLiveRoad : public testing::PrivateNetnsDaemonTest {
 protected:
  void SetUp() override { start_daemon({"PATH=" + bin_path()}); }
  // PATH with this build's kyt first, as for a person who installed it.
  static std::string bin_path() {
    const char* path = std::getenv("PATH");
    return testing::kyt_binary().parent_path().string() + ":" + (path ? path : "/usr/bin:/bin");
  }
  testing::EnvOverrides with_path() { return {{"PATH", bin_path()}, {"NO_COLOR", "1"}}; }
  // Runs `script` with sh in this data home, kyt on PATH.
  testing::ProcessResult run_sh(const std::string& script) {
    testing::ProcessOptions o;
    o.env = testing::apply_env(testing::apply_env(testing::clean_env(), kyt.overrides()), with_path());
    return testing::run_process({"/bin/sh", "-c", script}, o);
  }
  std::string file(const std::string& name) { return testing::read_file(kyt.kyt_home() / name); }
  // Runs `script` with sh as a person's terminal would (the last command is
  // not run in the shell's place, so `$$` stays the shell that started it),
  // in `dir`.
  static std::string as_typed(const std::string& script, const fs::path& dir) {
    return "cd '" + dir.string() + "' || exit 9\n" + script + "wait\n";
  }
  // Sends `body` from bob to `id`, whose listener `listener` has said
  // READY, and checks the listener printed it once. A listener that said
  // READY is registered, but on a busy machine it may print a frame later
  // than its sender waits for the acknowledgement: the sender then stores
  // the message and says QUEUED, and that listener prints it from its
  // spool. Both are the success lines of a send to an endpoint here.
  void send_printed_once(const testing::Harness& listener, const std::string& id, const std::string& body) {
    auto r = kyt.run({"send", id, "--from", "bob"}, {}, body);
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_TRUE(r.err == "SENT:" + id + "\n" || r.err == "QUEUED:" + id + "\n") << r.describe();
    const std::string event = testing::msg_event("bob", body);
    EXPECT_TRUE(listener.wait_out(event)) << listener.out();
    // Once no stored copy is pending, none can be printed later.
    testing::ProcessResult audit;
    EXPECT_TRUE(testing::eventually([&] {
      audit = kyt.run({"spool-audit", id});
      return audit.exited_with(0) && audit.out.find(" pending\n") == std::string::npos;
    })) << audit.describe();
    const std::string out = listener.out();
    std::size_t printed = 0;
    for (auto at = out.find(event); at != std::string::npos; at = out.find(event, at + event.size())) ++printed;
    EXPECT_EQ(printed, 1u) << out;
  }
};

TEST_F(HowToLiveRoad, EveryCommandLineOfTheGuideRunsAsPrinted) {
  if (!started_) return;
  auto r = kyt.run({"how-to", "live"}, {{"NO_COLOR", "1"}});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  const std::string guide = r.out;
  const std::vector<std::string> blocks = code_blocks(guide);
  ASSERT_FALSE(blocks.empty()) << guide;

  testing::TempDir work;
  const fs::path manifest = work.write("own/manifest.toml",
                                       "[adapter]\nname = \"own\"\nkind = \"harness\"\nversion = \"1.0\"\n"
                                       "min_kyt_core_version = \"0.1\"\n");
  ASSERT_TRUE(kyt.run({"adapter", "add", manifest.parent_path().string()}).exited_with(0));

  std::vector<std::string> hosted_ids;   // endpoints a hosted block brought up
  std::vector<std::string> later;        // blocks run once a listener of the example listens
  std::vector<std::unique_ptr<testing::Harness>> example;
  int ran = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::string& block = blocks[i];
    SCOPED_TRACE(block);
    if (block.find("<pid>") != std::string::npos) {
      // A harness of one's own: seed, then listen with --manifest, and the
      // same with --adapter in its place, as the guide says it can be.
      const std::string with_adapter =
          std::regex_replace(block, std::regex("--manifest <manifest>"), "--adapter <name:profile>");
      ASSERT_NE(with_adapter, block) << "the guide's own-terminal block names no --manifest";
      int n = 0;
      for (const std::string& variant : {block, with_adapter}) {
        const std::string id = "own" + std::to_string(i) + "-" + std::to_string(n++);
        testing::Harness harness(kyt, as_typed(filled(variant, {{"<pid>", "$$"},
                                                                {"<session>", "s-" + id},
                                                                {"<manifest>", manifest.string()},
                                                                {"<name:profile>", "own"},
                                                                {"<id>", id}}),
                                               work.path()),
                                 with_path());
        ASSERT_TRUE(harness.wait_err("READY:" + id + "\n")) << harness.err();
        EXPECT_TRUE(std::regex_search(harness.err(), std::regex("SEEDED:[0-9]+\nBOUND:" + id + " token=[0-9a-f]{64}\n")))
            << harness.err();
        r = kyt.run({"send", id, "--from", "bob"}, {}, "to " + id);
        EXPECT_EQ(r.err, "SENT:" + id + "\n") << r.describe();
        EXPECT_TRUE(harness.wait_out(testing::msg_event("bob", "to " + id))) << harness.out();
        const auto info = testing::read_perch(kyt, id);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->session_id, "s-" + id);
        EXPECT_EQ(info->adapter, "own");
      }
      ++ran;
    } else if (block.find("api listen <id>") != std::string::npos) {
      // The hosted harness: the block is its adapter's program.
      const std::string id = "hosted" + std::to_string(i);
      const fs::path dir = work.path() / ("hosted" + std::to_string(i));
      fs::create_directories(dir);
      std::ofstream(dir / "manifest.toml") << "[adapter]\nname = \"hosted" << i
                                           << "\"\nkind = \"harness\"\nversion = \"1.0\"\n"
                                              "min_kyt_core_version = \"0.1\"\n\n[session.self]\n"
                                              "command = \"host.sh {id}\"\n";
      std::ofstream(dir / "host.sh") << "#!/bin/sh\nexec >\"$KYT_HOME/got-$1\" 2>\"$KYT_HOME/err-$1\"\n"
                                     << filled(block, {{"<id>", "\"$1\""}});
      fs::permissions(dir / "host.sh", fs::perms::owner_all, fs::perm_options::add);
      ASSERT_TRUE(kyt.run({"adapter", "add", dir.string()}).exited_with(0));
      r = kyt.run({"endpoint", "run", "--adapter", "hosted" + std::to_string(i), "--id", id, "--start"});
      ASSERT_TRUE(r.exited_with(0)) << r.describe();
      ASSERT_TRUE(testing::eventually([&] { return file("err-" + id).find("READY:" + id + "\n") != std::string::npos; }))
          << file("err-" + id);
      r = kyt.run({"send", id, "--from", "bob"}, {}, "to " + id);
      EXPECT_TRUE(r.exited_with(0)) << r.describe();
      EXPECT_TRUE(testing::eventually(
          [&] { return file("got-" + id).find(testing::msg_event("bob", "to " + id)) != std::string::npos; }))
          << file("got-" + id);
      hosted_ids.push_back(id);
      ++ran;
    } else if (block.find("<id>") != std::string::npos) {
      later.push_back(block);
    } else if (block.find("kyt api seed") != std::string::npos) {
      // The worked example, word for word, in a folder of its own.
      const fs::path dir = work.path() / ("example" + std::to_string(i));
      fs::create_directories(dir);
      example.push_back(std::make_unique<testing::Harness>(kyt, as_typed(block, dir), with_path()));
      std::smatch id;
      ASSERT_TRUE(std::regex_search(block, id, std::regex("listen ([a-z0-9-]+)\n")));
      ASSERT_TRUE(example.back()->wait_err("READY:" + id[1].str() + "\n")) << example.back()->err();
      EXPECT_TRUE(std::regex_search(example.back()->err(),
                                    std::regex("SEEDED:[0-9]+\nBOUND:" + id[1].str() + " token=[0-9a-f]{64}\nREADY:")))
          << example.back()->err();
      ++ran;
    } else {
      later.push_back(block);
    }
  }
  ASSERT_FALSE(example.empty()) << "the guide has no worked example";
  ASSERT_FALSE(hosted_ids.empty()) << "the guide shows no hosted harness";

  // What is run once the example listens: the send (its listener prints
  // what the guide says), then the ending of each hosted endpoint.
  for (const std::string& block : later) {
    SCOPED_TRACE(block);
    if (block.find("<id>") == std::string::npos) {
      auto sent = run_sh(block);
      EXPECT_TRUE(sent.exited_with(0)) << sent.describe();
      std::smatch printed;
      ASSERT_TRUE(std::regex_search(guide, printed, std::regex("(<EVENT [^\n]*</EVENT>)")))
          << "the guide does not say what the listener prints";
      EXPECT_TRUE(example.front()->wait_out(printed[1].str() + "\n")) << example.front()->out();
    } else {
      for (const std::string& id : hosted_ids) {
        auto ended = run_sh(filled(block, {{"<id>", id}}));
        EXPECT_TRUE(ended.exited_with(0)) << ended.describe();
        EXPECT_NE(ended.err.find("SHUTDOWN:" + id + " "), std::string::npos) << ended.err;
      }
    }
    ++ran;
  }
  EXPECT_EQ(ran, static_cast<int>(blocks.size()));
}

// The example of `kyt api listen --help`, as printed, with the adapter it
// names registered.
TEST_F(HowToLiveRoad, TheListenHelpsExampleRunsAsPrinted) {
  if (!started_) return;
  auto r = kyt.run({"api", "listen", "--help"}, {{"NO_COLOR", "1"}});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // The text above the usage (the option list below it is indented too).
  const std::vector<std::string> blocks = code_blocks(r.out.substr(0, r.out.find("\nUsage:")));
  ASSERT_EQ(blocks.size(), 1u) << r.out;
  std::smatch named;
  ASSERT_TRUE(std::regex_search(blocks[0], named, std::regex("--adapter ([a-z0-9-]+) listen ([a-z0-9-]+)\n")));
  testing::TempDir work;
  const fs::path manifest = work.write(named[1].str() + "/manifest.toml",
                                       "[adapter]\nname = \"" + named[1].str() +
                                           "\"\nkind = \"harness\"\nversion = \"1.0\"\nmin_kyt_core_version = \"0.1\"\n");
  ASSERT_TRUE(kyt.run({"adapter", "add", manifest.parent_path().string()}).exited_with(0));
  testing::Harness harness(kyt, as_typed(blocks[0], work.path()), with_path());
  const std::string id = named[2].str();
  ASSERT_TRUE(harness.wait_err("READY:" + id + "\n")) << harness.err();
  r = kyt.run({"send", id, "--from", "bob"}, {}, "hi");
  EXPECT_EQ(r.err, "SENT:" + id + "\n") << r.describe();
  EXPECT_TRUE(harness.wait_out(testing::msg_event("bob", "hi"))) << harness.out();
}

// The README's road for a harness started in one's own terminal: its
// command lines (those after "$ "), with the README's example adapter.
TEST_F(HowToLiveRoad, TheReadmesOwnTerminalRoadRunsAsPrinted) {
  if (!started_) return;
  const std::string readme = testing::readme_text();
  const std::string block = readme_block(readme, "$ kyt api seed");
  ASSERT_FALSE(block.empty()) << "the README shows no own-terminal road";
  std::string script;
  std::istringstream lines(block);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("$ ")) script += line.substr(2) + "\n";
  std::smatch id;
  ASSERT_TRUE(std::regex_search(script, id, std::regex("listen ([a-z0-9-]+)\n")));

  // The README's adapter, from its first toml block.
  const auto open = readme.find("```toml\n");
  ASSERT_NE(open, std::string::npos);
  const auto body = open + 8;
  testing::TempDir work;
  const fs::path manifest = work.write("echoer/manifest.toml", readme.substr(body, readme.find("```\n", body) - body));
  ASSERT_TRUE(kyt.run({"adapter", "add", manifest.parent_path().string()}).exited_with(0));

  testing::Harness harness(kyt, as_typed(script, work.path()), with_path());
  ASSERT_TRUE(harness.wait_err("READY:" + id[1].str() + "\n")) << harness.err();
  EXPECT_TRUE(std::regex_search(harness.err(), std::regex("SEEDED:[0-9]+\nBOUND:" + id[1].str() + " token=")))
      << harness.err();
  send_printed_once(harness, id[1].str(), "hi");
}

// The README's hosting road, its command lines run as printed (all but the
// attach, which takes the terminal) with its example adapter, whose program
// is one that does what the README says: runs `kyt api listen` for its id.
// Each printed line after a command is what that command says ("…" stands
// for what differs between runs).
TEST_F(HowToLiveRoad, TheReadmesHostingRoadRunsAsPrinted) {
  if (!started_) return;
  const std::string readme = testing::readme_text();
  const std::string block = readme_block(readme, "$ kyt adapter add ./echoer");
  ASSERT_FALSE(block.empty()) << "the README shows no hosting road";
  const auto open = readme.find("```toml\n");
  ASSERT_NE(open, std::string::npos);
  const auto body = open + 8;
  testing::TempDir work;
  work.write("echoer/manifest.toml", readme.substr(body, readme.find("```\n", body) - body));
  const fs::path agent = work.write("echoer/my-agent", "#!/bin/sh\n[ \"$1\" = --id ] || exit 9\nexec kyt api listen \"$2\"\n");
  fs::permissions(agent, fs::perms::owner_all, fs::perm_options::add);

  const std::vector<Step> steps = steps_of(block);
  ASSERT_GE(steps.size(), 2u) << block;
  std::string id;
  for (const auto& [command, printed] : steps) {
    SCOPED_TRACE(command);
    if (command.starts_with("kyt rc ")) continue;
    auto r = run_sh("cd '" + work.path().string() + "' && " + command);
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    std::string said = r.out + testing::without_start_warn(r.err);
    EXPECT_TRUE(std::regex_match(said, testing::printed_pattern({command, printed})))
        << "printed:\n" << said << "README:\n" << block;
    std::smatch named;
    if (std::regex_search(command, named, std::regex("--id ([a-z0-9-]+)"))) id = named[1].str();
  }
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(testing::eventually([&] { return testing::listed_status(kyt, id) == "ONLINE"; }))
      << testing::listed_status(kyt, id);
}

// The README's first messages: a listener started as printed, the send to
// it as printed, and what each prints as the README shows it.
TEST_F(HowToLiveRoad, TheReadmesFirstMessageRunsAsPrinted) {
  if (!started_) return;
  const std::string readme = testing::readme_text();
  std::string listen, send;
  for (const std::string& b : code_blocks(readme)) {
    if (b.starts_with("$ kyt ready ")) listen = b;
    if (b.starts_with("$ echo ") && b.find("| kyt send ") != std::string::npos && send.empty()) send = b;
  }
  ASSERT_FALSE(listen.empty() || send.empty()) << "the README shows no first message";
  const auto line = [](const std::string& b, int n) {
    std::istringstream in(b);
    std::string l;
    for (int i = 0; i <= n && std::getline(in, l); ++i) {
    }
    return l;
  };
  testing::TempDir work;
  testing::Harness listener(kyt, as_typed(line(listen, 0).substr(2) + "\n", work.path()), with_path());
  ASSERT_TRUE(listener.wait_err(line(listen, 1) + "\n")) << listener.err();
  auto r = run_sh(line(send, 0).substr(2));
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out + r.err, line(send, 1) + "\n");
  EXPECT_TRUE(listener.wait_out(line(listen, 2) + "\n")) << listener.out();
}

// The README's ring lines, run as printed: a ring answered by its target
// prints the answer, one from a sender that listens itself says where the
// answer goes, and one left unanswered says so in the README's words (with a
// shorter wait than the README's).
TEST_F(HowToLiveRoad, TheReadmesRingLinesRunAsPrinted) {
  if (!started_) return;
  const std::string readme = testing::readme_text();
  const std::vector<Step> steps = steps_of(readme_block(readme, "| kyt ring "));
  ASSERT_EQ(steps.size(), 2u) << "the README shows no ring";
  std::smatch named, body, answer;
  ASSERT_TRUE(std::regex_search(steps[0].command, named, std::regex("kyt ring ([a-z0-9-]+) --from ([a-z0-9-]+)")));
  const std::string target = named[1].str(), sender = named[2].str();
  ASSERT_TRUE(std::regex_search(steps[0].command, body, std::regex("echo \"([^\"]*)\"")));
  ASSERT_EQ(steps[0].printed.size(), 1u);
  const std::string printed = steps[0].printed[0];
  ASSERT_TRUE(std::regex_search(printed, answer, std::regex("from=\"" + target + "\">([^<]*)<")));
  testing::TempDir work;
  testing::Harness listener(kyt, as_typed("kyt ready " + target + "\n", work.path()), with_path());
  ASSERT_TRUE(listener.wait_err("READY:" + target + "\n")) << listener.err();

  {
    SCOPED_TRACE(steps[0].command);
    testing::Harness ring(kyt, as_typed(steps[0].command + "\n", work.path()), with_path());
    ASSERT_TRUE(listener.wait_out(testing::msg_event(sender, body[1].str()))) << listener.out();
    auto r = kyt.run({"send", sender, "--from", target}, {}, answer[1].str());
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_TRUE(ring.wait_out("\n")) << ring.err();
    EXPECT_TRUE(std::regex_match(ring.out(), testing::printed_pattern(steps[0]))) << ring.out() << ring.err();
  }
  {
    SCOPED_TRACE(steps[1].command);
    testing::Harness own(kyt, as_typed("kyt ready " + sender + "\n", work.path()), with_path());
    ASSERT_TRUE(own.wait_err("READY:" + sender + "\n")) << own.err();
    auto r = run_sh("cd '" + work.path().string() + "' && " + steps[1].command);
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_TRUE(std::regex_match(r.out + testing::without_start_warn(r.err), testing::printed_pattern(steps[1])))
        << r.describe();
  }
  // The time-out line, its wait made short.
  std::smatch timeout;
  ASSERT_TRUE(std::regex_search(readme, timeout, std::regex("`(TIMEOUT:[^`]*within )60s`")));
  ASSERT_NE(steps[0].command.find("--timeout 60"), std::string::npos);
  const std::string shortened = std::regex_replace(steps[0].command, std::regex("--timeout 60"), "--timeout 1");
  auto r = run_sh("cd '" + work.path().string() + "' && " + shortened);
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out + testing::without_start_warn(r.err), timeout[1].str() + "1s\n") << r.describe();
}

// The README's shell lines, run as printed with the shell adapter of
// docs/adapter-manifest.md, whose program takes its commands on standard
// input: spawned for an endpoint, sent a command, torn down.
TEST_F(HowToLiveRoad, TheReadmesShellLinesRunAsPrinted) {
  if (!started_) return;
  const std::vector<Step> steps = steps_of(readme_block(testing::readme_text(), "$ kyt shell spawn "));
  ASSERT_EQ(steps.size(), 3u) << "the README shows no shell road";
  const std::string docs = testing::read_file(testing::kyt_source_dir() / "docs" / "adapter-manifest.md");
  const auto example = docs.find("## Example: a shell adapter");
  ASSERT_NE(example, std::string::npos);
  const auto open = docs.find("```toml\n", example);
  ASSERT_NE(open, std::string::npos);
  const auto body = open + 8;
  testing::TempDir work;
  work.write("lamp/manifest.toml", docs.substr(body, docs.find("```\n", body) - body));
  // The program the manifest names, on the daemon's PATH: it reads what it
  // is sent.
  const fs::path program = work.write("bin/lamp-server", "#!/bin/sh\nexec cat >/dev/null\n");
  fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
  ASSERT_TRUE(kyt.run({"daemon", "stop", "--force"}).exited_with(0));
  start_daemon({"PATH=" + program.parent_path().string() + ":" + bin_path()});
  if (!started_) return;
  auto r = kyt.run({"adapter", "add", (work.path() / "lamp").string()});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  std::smatch owner;
  ASSERT_TRUE(std::regex_search(steps[0].command, owner, std::regex("--owner ([a-z0-9-]+)")));
  ASSERT_TRUE(kyt.run({"ready", owner[1].str(), "--once"}).exited_with(0));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    // The command is sent once the program runs to read it.
    const bool sends = step.command.find(" shell cmd ") != std::string::npos;
    testing::ProcessResult said;
    const bool done = testing::eventually([&] {
      said = run_sh("cd '" + work.path().string() + "' && " + step.command);
      return !sends || said.err.find("SHELL_SPOOLED") == std::string::npos;
    });
    EXPECT_TRUE(done) << said.describe();
    EXPECT_TRUE(said.exited_with(0)) << said.describe();
    EXPECT_TRUE(std::regex_match(said.out + testing::without_start_warn(said.err), testing::printed_pattern(step)))
        << said.describe();
  }
}

}  // namespace
}  // namespace kyt
