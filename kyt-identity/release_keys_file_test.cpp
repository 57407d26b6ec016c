/*
 * Pins down which texts decode as a trust file, the exact decode errors, and how reading tells a
 * missing file from a broken one.
 */
#include "kyt-identity/release_keys_file.h"

#include <gtest/gtest.h>

#include "kyt-json/json_codec.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

// A key id repeated inside "keys" keeps its last value, here "cc", while a repeated top-level
// field fails the text. Unknown fields such as "x" are ignored.
TEST(ReleaseKeysFileRead, Forms) {
  const struct {
    std::string text;
    ReleaseKeysFile want;
  } cases[] = {
      {"{}", {}},
      {"[]", {}},
      {" {\"x\":[{}]}\r\n", {}},
      {R"({"revoked":["b","a","b"]})", {{}, {"a", "b"}, {}}},
      {R"({"keys":{"k1":"aa","k2":"bb","k1":"cc"},"channel":"beta"})", {{{"k1", "cc"}, {"k2", "bb"}}, {}, "beta"}},
      {R"({"channel":null})", {}},
      {R"([{"k":"v"},["r"],"stable"])", {{{"k", "v"}}, {"r"}, "stable"}},
  };
  for (const auto& c : cases) {
    auto got = json::from_str<ReleaseKeysFile>(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Columns count from 1. In the first text the error sits at 12, the last letter of null; in the
  // repeated field it sits at 23, the closing quote of the second name.
  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {R"({"keys":null})", "invalid type: null, expected a map at line 1 column 12"},
      {R"({"revoked":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"revoked":[],"revoked":[]})", "duplicate field `revoked` at line 1 column 23"},
      {R"({"keys":{"k":1}})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"[{},[],null,1]", "trailing characters at line 1 column 13"},
      {"7", "invalid type: integer `7`, expected struct ReleaseKeysFile at line 1 column 1"},
  };
  for (const auto& c : bad) {
    auto got = json::from_str<ReleaseKeysFile>(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().to_string(), c.error) << c.text;
  }
}

TEST(ReleaseKeysFileLoad, MissingIsToldFromUndecodable) {
  testing::TempDir dir;
  auto missing = read_release_keys_file(dir / "release-keys.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // A missing parent folder gives ENOENT as well, so it also counts as no file.
  EXPECT_FALSE(read_release_keys_file(dir / "no-such-folder" / "release-keys.json")->has_value());

  dir.write("release-keys.json", R"({"revoked":["old"],"channel":"stable"})");
  auto loaded = read_release_keys_file(dir / "release-keys.json");
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->revoked, std::set<std::string>{"old"});

  // A damaged file is an error with its reason, never "no file".
  dir.write("release-keys.json", "\xef\xbb\xbf{\"revoked\":[\"old\"]}");
  // The byte-order mark makes valid JSON after it undecodable, and the error must carry the
  // decoder's own text.
  auto bom = read_release_keys_file(dir / "release-keys.json");
  ASSERT_FALSE(bom);
  EXPECT_EQ(bom.error().code, StoreErrc::InvalidData);
  EXPECT_EQ(bom.error().message(), "expected value at line 1 column 1");
  dir.write("release-keys.json", R"({"revoked":["old"],})");
  auto typo = read_release_keys_file(dir / "release-keys.json");
  ASSERT_FALSE(typo);
  EXPECT_EQ(typo.error().code, StoreErrc::InvalidData);

  // Present but unreadable is an error too.
  std::filesystem::remove(dir / "release-keys.json");
  // A directory under the file's name makes the read fail with an error other than ENOENT. The
  // file has to be removed first, or the directory could not be created in its place.
  std::filesystem::create_directory(dir / "release-keys.json");
  EXPECT_FALSE(read_release_keys_file(dir / "release-keys.json"));
}

}  // namespace
}  // namespace kyt::store
