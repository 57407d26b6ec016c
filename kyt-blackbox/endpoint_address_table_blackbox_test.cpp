// Which machine a command of an endpoint acts on, for every command of the
// command table that takes an endpoint (its argument marked so in the
// table): the rows are made from the table itself, so a command added later
// is in them without anyone listing it. Two data homes on loopback, A with
// a live perch bob; every command runs on B, where bob is not.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <string>
#include <vector>

#include "kyt-blackbox/two_homes_with_bob_test_support.h"
#include "kyt/command_table.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using cli::Arg;
using cli::Command;
using testing::DaemonHome;

// One command line of the table with its endpoint argument left open.
struct EndpointCommand {
  std::string path;                  // "endpoint stop"
  std::vector<std::string> before;   // the words up to the endpoint's value
  std::vector<std::string> after;    // the words after it
};

std::string long_of(const Arg& arg) {
  if (!arg.long_name().empty()) return std::string(arg.long_name());
  std::string name(arg.id());
  for (char& c : name)
    if (c == '_') c = '-';
  return name;
}

// A value the parser takes for an argument that is not the endpoint.
std::string filler(const Arg& arg) {
  if (!arg.possible_values().empty()) return std::string(arg.possible_values().front());
  switch (arg.kind()) {
    case cli::ValueKind::U64:
    case cli::ValueKind::U32:
    case cli::ValueKind::Usize: return "1";
    default: return "x1";
  }
}

// The words of `cmd` with `endpoint` as the open value and every other
// required argument filled.
EndpointCommand line_for(const std::vector<std::string>& words, Command cmd, const Arg& endpoint) {
  EndpointCommand line{fmt::format("{}", fmt::join(words, " ")), words, {}};
  std::vector<std::string>* at = &line.before;
  for (const Arg& arg : cmd.args()) {
    if (arg == endpoint) {
      if (!arg.positional()) at->push_back("--" + long_of(arg));
      at = &line.after;
      continue;
    }
    // A sender is named so that a send or ring goes as far as its target.
    const bool sender = arg.id() == "from";
    if ((!arg.required() && !sender) || arg.kind() == cli::ValueKind::Flag) continue;
    if (!arg.positional()) at->push_back("--" + long_of(arg));
    at->push_back(filler(arg));
  }
  return line;
}

void collect(Command cmd, std::vector<std::string> words, std::vector<EndpointCommand>& out) {
  for (const Arg& arg : cmd.args())
    if (arg.names_endpoint()) out.push_back(line_for(words, cmd, arg));
  for (Command sub : cmd.subcommands()) {
    std::vector<std::string> deeper = words;
    deeper.emplace_back(sub.name());
    collect(sub, deeper, out);
  }
}

std::vector<EndpointCommand> endpoint_commands() {
  std::vector<EndpointCommand> out;
  collect(cli::cli_root(), {}, out);
  return out;
}

// The commands of the table that take an endpoint, each with its argument
// marked: the ones the README names are among them.
TEST(EndpointAddressTable, EveryCommandOfAnEndpointIsInTheTable) {
  std::vector<std::string> paths;
  for (const EndpointCommand& c : endpoint_commands()) paths.push_back(c.path);
  for (const char* named : {"send", "ring", "rc", "endpoint suspend", "endpoint wake", "endpoint shutdown",
                            "endpoint stop", "endpoint rename", "endpoint purge", "endpoint digest",
                            "endpoint access allow", "endpoint fork", "endpoint role", "endpoint description set",
                            "endpoint description show"})
    EXPECT_NE(std::find(paths.begin(), paths.end(), named), paths.end()) << named;
}

using EndpointAddresses = testing::TwoHomesWithBob;

// Every command of an endpoint, run on B with an address that names B (or
// no machine, or nothing that parses) for an id that lives on A only or
// nowhere: it refuses, exit non-zero, and changes nothing on A. An address
// naming this machine is this machine's endpoint, never the id wherever it
// runs.
TEST_F(EndpointAddresses, AnAddressActsOnTheMachineItNamesOrIsRefused) {
  const std::string here = b.id();
  const std::string before = bob_on_a();
  ASSERT_EQ(before.substr(before.find('/')), "/live") << before;
  struct Row {
    const char* state;
    std::string address;
    std::string says;  // a text the refusal holds; empty: any
    int exit_code;     // 0: any non-zero code; -1: any code (a send may queue, a show may show)
  };
  const std::vector<Row> rows = {
      {"nowhere", "ghost", "", 0},
      {"nowhere, named here", "ghost@" + here, "", 0},
      {"elsewhere, named here", "bob@" + here, "", 0},
      {"elsewhere, named here by prefix", "bob@" + here.substr(0, 8), "", 0},
      {"an unknown node", "bob@nonode", "unknown node 'nonode'", 1},
      {"no address", "bob@", "its node part is invalid", 0},
  };
  // Runs every command of the table on B with each row's address; B's
  // record of bob, when it has one, stays as it was too.
  const auto run_rows = [&](const std::vector<Row>& table) {
    const fs::path kept = b.env.kyt_home() / "ulkery" / "bob" / "info.json";
    const std::string b_record = testing::read_file(kept);
    for (const EndpointCommand& command : endpoint_commands()) {
      for (const Row& row : table) {
        std::vector<std::string> argv = command.before;
        argv.push_back(row.address);
        argv.insert(argv.end(), command.after.begin(), command.after.end());
        SCOPED_TRACE(fmt::format("{} ({}): kyt {}", command.path, row.state, fmt::join(argv, " ")));
        const testing::ProcessResult r = b.env.run(argv, {{"COMPUTERNAME", b.computer}}, std::string("hello\n"),
                                                   std::chrono::seconds(20));
        EXPECT_FALSE(r.timed_out) << r.describe();
        if (row.exit_code < 0) {
          EXPECT_TRUE(r.spawn_error.empty() && r.term_signal == 0) << r.describe();
        } else if (row.exit_code != 0) {
          EXPECT_TRUE(r.exited_with(row.exit_code)) << r.describe();
        } else {
          EXPECT_TRUE(r.spawn_error.empty() && r.term_signal == 0 && r.exit_code > 0) << r.describe();
        }
        if (!row.says.empty()) {
          EXPECT_NE((r.out + r.err).find(row.says), std::string::npos) << r.describe();
        }
        EXPECT_EQ(bob_on_a(), before) << r.describe() << logs();
        EXPECT_EQ(testing::read_file(kept), b_record) << r.describe();
      }
    }
  };
  run_rows(rows);

  // bob ran on B too and was stopped there: it moved to A. An address
  // naming B is B's stopped copy: no command acts on A's bob for it, and
  // none changes the copy (a send may wait in its spool, a role be shown).
  auto once = b.run({"ready", "bob", "--once"});
  ASSERT_TRUE(once.exited_with(0)) << once.describe();
  auto stopped = b.run({"endpoint", "stop", "bob"});
  ASSERT_TRUE(stopped.exited_with(0)) << stopped.describe();
  run_rows({{"moved away, named here", "bob@" + here, "", -1}});
}

}  // namespace
}  // namespace kyt
