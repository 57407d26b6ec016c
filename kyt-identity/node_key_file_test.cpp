/*
 * Tests the life of the key file: minting on first use, which texts decode, and several processes
 * starting at once. The tests work in a temporary directory or a test environment of their own,
 * and compare what the functions return with the bytes and mode found on disk.
 */
#include "kyt-identity/node_key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "kyt-store/data_home_paths.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Written in lower case, so that key_to_hex of a decoded key can be compared with it directly,
// even when the input was upper case.
const std::string kSecret = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";

TEST(NodeKeyFile, MintsOnceAndReadsTheSameKeyBack) {
  testing::KytEnv env;
  auto in_env = env.enter();
  // These checks must come before load_node_key: they show that the read-only functions find
  // nothing and leave no file behind.
  EXPECT_FALSE(read_node_key());
  EXPECT_EQ(local_node_id_hex(), std::nullopt);
  EXPECT_FALSE(fs::exists(node_key_path()));

  auto key = load_node_key();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(local_node_id_hex(), proto::key_to_hex(key->verifying_key().bytes()));
  const std::string text = read_file(node_key_path());
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text, proto::key_to_hex(key->secret_bytes()));
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(node_key_path().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = load_node_key();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->verifying_key(), key->verifying_key());
  EXPECT_EQ(read_node_key()->verifying_key(), key->verifying_key());
}

TEST(NodeKeyFile, AcceptedAndCorruptTexts) {
  TempDir dir;
  struct Case {
    std::string text;
    bool ok;
  };
  std::string upper = kSecret;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {kSecret, true},
      {kSecret + "\n", true},
      {" \t" + kSecret + "\r\n", true},
      {upper, true},
      {kSecret.substr(0, 63), false},
      {kSecret + "0", false},
      {kSecret.substr(0, 63) + "g", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // The file exists in every case, even with the empty text, so load_or_create_node_key has to
    // decode it and cannot mint.
    const fs::path path = dir.write("node.key", c.text);
    auto key = load_or_create_node_key(path);
    EXPECT_EQ(key.has_value(), c.ok) << c.text;
    EXPECT_EQ(read_node_key_from(path).has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(proto::key_to_hex(key->secret_bytes()), kSecret);
    } else {
      EXPECT_EQ(key.error(), NodeKeyError::corrupt());
      EXPECT_EQ(read_file(path), c.text) << "a corrupt key file was replaced";
    }
  }
  EXPECT_EQ(NodeKeyError::corrupt().message(),
            "node.key exists but is corrupt; restore it (or delete it to deliberately mint a NEW node identity "
            "\u2014 old trust/registry rows will not recognize this node)");

  // A directory in the key's place makes the read fail with something other than "not found",
  // which must give Io and no new key.
  fs::create_directories(dir / "dir.key");
  auto unreadable = load_or_create_node_key(dir / "dir.key");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("node.key io: ")) << unreadable.error().message();
}

TEST(NodeKeyFile, ConcurrentFirstStartsAgreeOnOneKey) {
  TempDir dir;
  const fs::path path = dir / "identity" / "node.key";
  int pipes[4][2];
  pid_t kids[4];
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    // The lock has to hold between processes, so the race is run with forks. Each child loads or
    // mints the key and sends its public half through its own pipe.
    kids[i] = ::fork();
    if (kids[i] == 0) {
      auto key = load_or_create_node_key(path);
      // _exit ends the child without running destructors or exit handlers, which belong to the
      // parent's test run.
      if (!key) ::_exit(1);
      std::string hex = proto::key_to_hex(key->verifying_key().bytes());
      (void)!::write(pipes[i][1], hex.data(), hex.size());
      ::_exit(0);
    }
    ::close(pipes[i][1]);
  }
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    char buf[64];
    // The parent closed its write end before the next fork, so a child that failed gives end of
    // file here, and n is 0 instead of 64.
    ssize_t n = ::read(pipes[i][0], buf, sizeof buf);
    ::close(pipes[i][0]);
    int status = 0;
    ::waitpid(kids[i], &status, 0);
    ASSERT_EQ(n, 64);
    seen.emplace(buf, 64);
  }
  // Four equal ids collapse into one set element; a second minted key would make it two.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen.begin(), proto::key_to_hex(read_node_key_from(path)->verifying_key().bytes()));
}

}  // namespace
}  // namespace kyt::store
