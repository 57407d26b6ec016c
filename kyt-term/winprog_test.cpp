/*
 * Checks both lookups: the Windows rules against a made-up file set, and the system lookup against
 * real files in a temporary folder. FakeFiles supplies a LookupEnv whose check answers from a set
 * of names and logs each question, so the tests can compare results as well as the order of the
 * search. The ProgramLookup fixture builds folders "a" and "b" anew for each test and removes them
 * afterwards.
 */
#include "kyt-term/winprog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace kyt::term {
namespace {

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A Windows-like file set: names compare without regard to case. Records
// every path asked about.
struct FakeFiles {
  // Names must be entered in lower case, because only the path asked about is lowered before the
  // comparison. The candidate itself keeps its case, so a file "c:\b\agent.cmd" is reported as
  // "C:\b\agent.CMD", with the letters of PATH and the extension list.
  std::set<std::string> files;
  std::vector<std::string> asked;
  LookupEnv env(std::optional<std::string> path, std::optional<std::string> pathext = std::nullopt) {
    // The check holds a pointer to this object, so the FakeFiles must outlive the LookupEnv made
    // from it.
    return {std::move(path), std::move(pathext), [this](const std::string& p) {
              asked.push_back(p);
              return files.contains(lower(p));
            }};
  }
};

TEST(WindowsProgram, Cases) {
  struct Case {
    const char* name;
    std::string program;
    std::optional<std::string> path;
    std::set<std::string> files;  // lower case
    ResolvedProgram expected;
  };
  const std::vector<Case> cases = {
      {"cmd script without looking at PATH", "tool.cmd", "C:\\bin", {"c:\\bin\\tool.cmd"},
       {"cmd.exe", {"/d", "/c", "tool.cmd"}}},
      {"bat script", "x\\go.BAT", std::nullopt, {}, {"cmd.exe", {"/d", "/c", "x\\go.BAT"}}},
      {"ps1 in any case", "C:\\scripts\\run.PS1", std::nullopt, {},
       {"powershell.exe", {"-NoProfile", "-File", "C:\\scripts\\run.PS1"}}},
      {"exe unchanged, on PATH or not", "node.exe", "C:\\node", {"c:\\node\\node.exe"}, {"node.exe", {}}},
      {"found .cmd runs through cmd.exe", "agent", "C:\\a;C:\\b", {"c:\\b\\agent.cmd"},
       {"cmd.exe", {"/d", "/c", "C:\\b\\agent.CMD"}}},
      {"earlier folder wins", "agent", "C:\\a;C:\\b", {"c:\\b\\agent.exe", "c:\\a\\agent.cmd"},
       {"cmd.exe", {"/d", "/c", "C:\\a\\agent.CMD"}}},
      {"extension order within a folder", "agent", "C:\\a", {"c:\\a\\agent.bat", "c:\\a\\agent.exe"},
       {"C:\\a\\agent.EXE", {}}},
      {"leading dot is no extension", ".hidden", "C:\\a", {"c:\\a\\.hidden.exe"}, {"C:\\a\\.hidden.EXE", {}}},
      {"folder part searched alone", "bin\\tool", "C:\\a", {"c:\\a\\tool.exe"}, {"bin\\tool", {}}},
      {"folder part found", "bin/tool", "C:\\a", {"bin\\tool.com"}, {"bin\\tool.COM", {}}},
      {"bare name on PATH without extension", "tool", "C:\\a;\"C:\\b;c\"", {"c:\\b;c\\tool"},
       {"C:\\b;c\\tool", {}}},
      {"nothing found", "tool", "C:\\a", {}, {"tool", {}}},
      {"no PATH", "tool", std::nullopt, {}, {"tool", {}}},
  };
  for (const auto& c : cases) {
    FakeFiles fs;
    fs.files = c.files;
    EXPECT_EQ(resolve_windows_program(c.program, fs.env(c.path)), c.expected) << c.name;
  }
}

TEST(WindowsProgram, SearchOrder) {
  FakeFiles fs;
  // Two folders times four default extensions give eight questions, then the bare name in both
  // folders makes ten. The second folder already ends in "\" and must not get another.
  resolve_windows_program("agent", fs.env("C:\\a;C:\\b\\"));
  const std::vector<std::string> want = {
      "C:\\a\\agent.COM", "C:\\a\\agent.EXE", "C:\\a\\agent.BAT", "C:\\a\\agent.CMD",
      "C:\\b\\agent.COM", "C:\\b\\agent.EXE", "C:\\b\\agent.BAT", "C:\\b\\agent.CMD",
      "C:\\a\\agent",     "C:\\b\\agent",
  };
  EXPECT_EQ(fs.asked, want);

  FakeFiles explicit_ext;
  resolve_windows_program("tool.cmd", explicit_ext.env("C:\\a"));
  EXPECT_TRUE(explicit_ext.asked.empty());
}

TEST(WindowsProgram, PathextAndParentFolder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(pathext_list(std::nullopt), (V{".COM", ".EXE", ".BAT", ".CMD"}));
  // " exe " is trimmed and given its dot, the blank piece is dropped, and ".Cmd" keeps its case.
  EXPECT_EQ(pathext_list(" exe ; ;.Cmd"), (V{".exe", ".Cmd"}));
  EXPECT_EQ(pathext_list("\xff.exe"), (V{".COM", ".EXE", ".BAT", ".CMD"}));  // not valid UTF-8
  EXPECT_EQ(parent_folder("tool"), std::nullopt);
  // Only the last separator splits, whichever kind it is; the earlier "\" stays in the folder.
  EXPECT_EQ(parent_folder("a\\b/c"), "a\\b");
  EXPECT_EQ(parent_folder("\\tool"), "");
}

// The lookup used on this system, against real files.
class ProgramLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/kyt-lookup-XXXXXX";
    ASSERT_TRUE(mkdtemp(t));
    dir_ = t;
    ::mkdir((dir_ + "/a").c_str(), 0755);
    ::mkdir((dir_ + "/b").c_str(), 0755);
    ::mkdir((dir_ + "/b/sub").c_str(), 0755);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void make(const std::string& rel, mode_t mode) {
    // The temporary stream is closed at the end of this statement, so the content is written
    // before the mode is set. Setting the mode by chmod keeps the umask out of it.
    std::ofstream(dir_ + "/" + rel) << "#!/bin/sh\n";
    ::chmod((dir_ + "/" + rel).c_str(), mode);
  }
  std::string dir_;
};

TEST_F(ProgramLookup, FindsTheFirstExecutableOnPath) {
  make("a/tool", 0644);  // not executable: passed over
  make("b/tool", 0755);
  LookupEnv env = system_lookup_env();
  // The search must pass a file without execute permission, a relative entry and an empty one
  // before it reaches "b/", whose trailing slash must not be doubled.
  env.path = dir_ + "/a:relative/dir::" + dir_ + "/b/";
  EXPECT_EQ(resolve_program("tool", env), (ResolvedProgram{dir_ + "/b/tool", {}}));
  EXPECT_EQ(resolve_program("sub", env), (ResolvedProgram{"sub", {}}));  // a folder is no program
  EXPECT_EQ(resolve_program("missing", env), (ResolvedProgram{"missing", {}}));
  EXPECT_EQ(resolve_program("./tool", env), (ResolvedProgram{"./tool", {}}));
  env.path.reset();
  // Without a PATH there is nothing to search, so even an existing tool comes back as typed.
  EXPECT_EQ(resolve_program("tool", env), (ResolvedProgram{"tool", {}}));
}

TEST_F(ProgramLookup, RealPathFindsSh) {
  // Uses the PATH of the test process, which must lead to an "sh"; a failed search would return
  // the bare name and fail the check for a leading "/".
  auto r = resolve_program("sh");
  EXPECT_TRUE(r.program.starts_with("/")) << r.program;
  EXPECT_TRUE(r.leading_args.empty());
}

}  // namespace
}  // namespace kyt::term
