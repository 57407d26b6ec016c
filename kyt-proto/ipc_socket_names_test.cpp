#include "kyt-proto/ipc_socket_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kyt::proto {
namespace {

std::string hex(std::uint64_t h) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string le64(std::uint64_t n) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(n >> (8 * i));
  return s;
}

// The hash rule over a drive-letter path of the other platform's form: the
// prefix (kind 5, then the drive letter) and the components, split at both
// separators.
TEST(SocketNames, HashRuleMatchesTheWorkedExample) {
  const std::string disk_d = le64(5) + "D";
  for (std::string_view rest : {"\\agents", "/agents/", "\\.\\agents", "\\\\agents", "agents"})
    EXPECT_EQ(hex(detail::path_components_hash(disk_d, rest, "\\/")), "ba66e9fc9ad42b6d") << rest;
  EXPECT_NE(hex(detail::path_components_hash(disk_d, "\\Agents", "\\/")), "ba66e9fc9ad42b6d");
  // A "." at the very start of the rest, and "..", are names like any other.
  EXPECT_NE(hex(detail::path_components_hash(disk_d, ".\\agents", "\\/")), "ba66e9fc9ad42b6d");
}

TEST(SocketNames, PosixPathsHashByComponents) {
  const std::string base = socket_name_hash_for("/home/u/.local/share/kyt-core");
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(socket_name_hash_for("/home/u//.local/share/./kyt-core/"), base);
  EXPECT_NE(socket_name_hash_for("/home/u/.local/share/Kyt-core"), base);
  EXPECT_NE(socket_name_hash_for("/home/u/.local/share/kyt-core/.."), base);
  // A relative data home is taken from the current folder.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(socket_name_hash_for("rel/home"), socket_name_hash_for(std::string(cwd) + "/rel/home"));

  const SocketNames n = socket_names_for("/home/u/.local/share/kyt-core");
  EXPECT_EQ(n.broker, "kyt-daemon-broker-" + base + ".sock");
  EXPECT_EQ(n.seed, "kyt-daemon-seed-" + base + ".sock");
  EXPECT_EQ(n.drive, "kyt-daemon-drive-" + base + ".sock");
  EXPECT_EQ(n.digest, "kyt-daemon-digest-" + base + ".sock");
  EXPECT_EQ(n.tunnel, "kyt-daemon-tunnel-" + base + ".sock");
}

TEST(SocketNames, FollowTheDataHomeOnEveryCall) {
  const char* saved = std::getenv("KYT_HOME");
  const std::string kept = saved ? saved : "";
  ::setenv("KYT_HOME", "/srv/kyt-one", 1);
  EXPECT_EQ(broker_socket_name().value_or(""), socket_names_for("/srv/kyt-one").broker);
  ::setenv("KYT_HOME", "/srv/kyt-two", 1);
  EXPECT_EQ(tunnel_socket_name().value_or(""), socket_names_for("/srv/kyt-two").tunnel);
  EXPECT_EQ(socket_name_hash().value_or(""), socket_name_hash_for("/srv/kyt-two"));
  if (saved) ::setenv("KYT_HOME", kept.c_str(), 1);
  else ::unsetenv("KYT_HOME");
}

}  // namespace
}  // namespace kyt::proto
