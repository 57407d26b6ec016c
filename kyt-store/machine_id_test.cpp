/*
 * Checks how the raw id is chosen, hashed and kept, mostly through machine_id_from, which takes
 * its files as arguments and so can run against a temporary folder. Expected ids come from
 * hash_machine_id, which the first test compares with a digest computed directly by libsodium. The
 * last test alone uses the real system files.
 */
#include "kyt-store/machine_id.h"

#include <sodium.h>
#include <sys/stat.h>

#include <array>

#include <gtest/gtest.h>

#include "kyt-codec/hex.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

bool is_lower_hex_64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(MachineId, HashOfTheTrimmedRawId) {
  // Spelled out rather than shared with the code, so a change of the prefix, which would change
  // every machine's id, fails here.
  std::string input = "kyt-machine-id:1234abcd-ef";
  std::array<unsigned char, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(input.data()), input.size());
  const std::string want = proto::hex_encode(std::span<const std::uint8_t>(d.data(), d.size()));
  EXPECT_EQ(hash_machine_id(" 1234abcd-ef \n"), want);
  EXPECT_EQ(hash_machine_id("1234abcd-ef"), want);
  EXPECT_TRUE(is_lower_hex_64(want));
  // A single changed character has to give another id.
  EXPECT_NE(hash_machine_id("1234abcd-ef"), hash_machine_id("1234abcd-eg"));
}

TEST(MachineId, SystemIdentityFirstThenTheDataHomeFile) {
  TempDir dir;
  const fs::path etc = dir.write("etc-machine-id", "  \n");  // blank: skipped
  const fs::path dbus = dir.write("dbus-machine-id", " 1234abcd-ef \n");
  // The order matters: the blank first file has to be passed over for the second to be used.
  const std::array<fs::path, 2> system{etc, dbus};
  // Two data homes on one machine share the id, and neither gets a file.
  EXPECT_EQ(machine_id_from(system, dir / "home1/identity/machine-id"), hash_machine_id("1234abcd-ef"));
  EXPECT_EQ(machine_id_from(system, dir / "home2/identity/machine-id"), hash_machine_id("1234abcd-ef"));
  // Even the folder is not made when a system file supplies the raw id.
  EXPECT_FALSE(fs::exists(dir / "home1"));

  // A file written by hand is used, trimmed.
  dir.write("home3/identity/machine-id", "\tabc \n");
  // A path that does not exist stands for a machine without a system identity.
  const std::array<fs::path, 1> none{dir / "absent"};
  EXPECT_EQ(machine_id_from(none, dir / "home3/identity/machine-id"), hash_machine_id("abc"));
}

TEST(MachineId, MadeOnceAndKeptWithoutASystemIdentity) {
  TempDir dir;
  const std::array<fs::path, 1> none{dir / "absent"};
  const fs::path file = dir / "home/identity/machine-id";
  auto first = machine_id_from(none, file);
  ASSERT_TRUE(first);
  const std::string raw = read_file(file);
  EXPECT_TRUE(is_lower_hex_64(raw)) << raw;
  EXPECT_EQ(*first, hash_machine_id(raw));
  // The stored value is the raw id, so it must differ from the id handed out.
  EXPECT_NE(*first, raw);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second call reads the stored file instead of making a new raw id.
  EXPECT_EQ(machine_id_from(none, file), first);

  // A blank file is replaced by a new raw id.
  dir.write("home/identity/machine-id", " \n ");
  auto again = machine_id_from(none, file);
  ASSERT_TRUE(again);
  EXPECT_NE(again, first);
  EXPECT_TRUE(is_lower_hex_64(read_file(file)));
}

TEST(MachineId, NoneWhenTheFileCannotBeWritten) {
  TempDir dir;
  // With a plain file in place of the folder, the fallback can neither be read nor written, and no
  // id is given rather than one that would not last.
  dir.write("home/identity", "a file where the folder belongs");
  const std::array<fs::path, 1> none{dir / "absent"};
  EXPECT_EQ(machine_id_from(none, dir / "home/identity/machine-id"), std::nullopt);
}

TEST(MachineId, ThisMachine) {
  testing::KytEnv env;
  auto in_env = env.enter();
  auto id = machine_id();
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_lower_hex_64(*id));
  // Holds with or without a system identity: in the second case the first call stores the raw id
  // that this one reads.
  EXPECT_EQ(machine_id(), id);
}

}  // namespace
}  // namespace kyt::store
