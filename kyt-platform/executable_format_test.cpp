/*
 * Takes the start of the running test's own image as the sample that must pass and changes single
 * header bytes for those that must not, so the expectations hold on whatever machine runs it.
 */
#include "kyt-platform/executable_format.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace kyt::platform {
namespace {

TEST(ExecutableFormat, OnlyWhatThisMachineCanStartPasses) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string own(64, '\0');
  self.read(own.data(), static_cast<std::streamsize>(own.size()));
  // A read that comes up short of 64 bytes also fails here, so the header bytes used below are
  // real.
  ASSERT_TRUE(self) << "/proc/self/exe cannot be read";
  std::string other_machine = own;
  // XOR with a nonzero value changes the byte whatever it was.
  other_machine[18] = static_cast<char>(other_machine[18] ^ 0x7f);  // e_machine
  std::string other_class = own;
  other_class[4] = own[4] == 2 ? 1 : 2;  // 32-bit against 64-bit
  const struct {
    const char* name;
    std::string bytes;
    bool runs;
  } cases[] = {
      {"this process's own image", own, true},
      {"a script of an interpreter that is here", "#!/bin/sh\nexit 1\n", true},
      {"a script with blanks before its interpreter", "#! /bin/sh -e\n", true},
      {"a script of an interpreter that is not here", "#!/no/such/shell\n", false},
      {"a script naming no path", "#!sh\n", false},
      {"an image for another machine", other_machine, false},
      {"an image of the other word size", other_class, false},
      {"a truncated image", own.substr(0, 10), false},
      {"no executable at all", "x\x01\x02garbage", false},
      {"nothing", "", false},
  };
  // The 10-byte image still starts with the ELF magic and fails on length alone.
  for (const auto& c : cases) EXPECT_EQ(runs_on_this_machine(c.bytes), c.runs) << c.name;
}

}  // namespace
}  // namespace kyt::platform
