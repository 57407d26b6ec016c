// Piped input into a remote `kyt rc` between two paired machines: a program
// hosted on A that reads only after a while gets all of what was piped into
// `kyt rc e1@alpha` on B, in order; the transport holds B's rc back
// meanwhile, and rc exits 0 once the input went in.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "e2e/paired_homes_test_support.h"
#include "test-support/piped_text.h"
#include "test-support/test_watchdog.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::piped_text;
using testing::eventually;
using testing::PairedHomes;
using namespace std::chrono_literals;

TEST(RemotePipedInput, ManyMegabytesReachARemoteProgramThatReadsLateWholeAndInOrder) {
  PairedHomes nodes({"alpha", "beta"}, testing::kQuickPumps, "p");
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome &a = nodes[0], &b = nodes[1];

  // An adapter whose program reads nothing for longer than the broker's
  // bound on a network write, then keeps what it reads.
  const fs::path got = a.env.root() / "got.txt";
  const fs::path dir = a.env.root() / "late";
  fs::create_directories(dir);
  testing::write_file(dir / "manifest.toml",
                      "[adapter]\nname = \"late\"\nkind = \"harness\"\nversion = \"1.0\"\n"
                      "min_kyt_core_version = \"0.1\"\n\n[session.self]\ncommand = \"host.sh {id}\"\n");
  testing::write_file(dir / "host.sh", "#!/bin/sh\nstty raw -echo\necho \"ready $1\"\nsleep 20\nexec cat >'" +
                                           got.string() + "'\n");
  fs::permissions(dir / "host.sh", fs::perms::owner_all, fs::perm_options::add);
  ASSERT_TRUE(a.run({"adapter", "add", dir.string()}).exited_with(0));
  auto run = a.run({"endpoint", "run", "--adapter", "late", "--id", "e1", "--start"});
  ASSERT_TRUE(run.exited_with(0)) << run.describe() << a.log();
  ASSERT_TRUE(eventually([&] {
    return testing::read_file(b.registry_dir() / "lab.json").find("\"e1\"") != std::string::npos;
  })) << nodes.logs();

  // Three times what an attach once held before it refused.
  const std::string input = piped_text(std::size_t{24} << 20);
  auto r = b.env.run({"rc", "e1@alpha"}, {{"COMPUTERNAME", b.computer}}, input, testing::test_bound() - 60s);
  EXPECT_TRUE(r.exited_with(0)) << r.describe().substr(0, 2000) << nodes.logs();
  EXPECT_TRUE(r.out.ends_with("\r\n[detached — 'e1@alpha' still running]\n")) << r.out.substr(0, 2000);
  std::error_code ec;
  EXPECT_TRUE(eventually([&] { return fs::file_size(got, ec) >= input.size() && !ec; }, 60s))
      << fs::file_size(got, ec) << " of " << input.size() << " bytes";
  EXPECT_TRUE(testing::read_file(got) == input) << "the program read other bytes than were piped";
}

}  // namespace
}  // namespace kyt
