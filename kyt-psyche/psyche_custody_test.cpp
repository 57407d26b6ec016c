/*
 * Checks the custody record through real files in a temporary folder, then the form of generated
 * ids and the choice of the computer name. The load cases are a table of file text against the
 * expected id, so another accepted or refused form needs just one more row.
 */
#include "kyt-psyche/psyche_custody.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "kyt-store/computer_name.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

TEST(PsycheCustody, LoadTable) {
  testing::TempDir tmp;
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {R"({"session_id":"  "})", std::nullopt},
      {"{\"session_id\":\" \\n abc \\t\"}", "abc"},
      {R"({"session_id":null})", std::nullopt},
      {"{}", std::nullopt},
      {R"("abc")", std::nullopt},
      {R"({"other":[1],"session_id":"s1"})", "s1"},
      {R"(["s2"])", "s2"},
      {R"(["s2","s3"])", std::nullopt},
      {R"({"session_id":"a","session_id":"b"})", std::nullopt},
      {R"({"session_id":"a"} x)", std::nullopt},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so that no file of the case before can answer for a missing one.
    fs::remove_all(tmp / "p");
    fs::create_directories(tmp / "p");
    if (c.file) tmp.write("p/psyche-custody.json", *c.file);
    EXPECT_EQ(PsycheCustody::load(tmp / "p"), c.want) << (c.file ? *c.file : "<none>");
  }
}

TEST(PsycheCustody, SaveLoadAndClear) {
  testing::TempDir tmp;
  // None of these folders exists yet, so save has to create the whole chain.
  const fs::path folder = tmp / "ulkery" / "scout" / "nested" / "scout-psyche";
  // The quotes have to be escaped on writing and come back unchanged on loading.
  ASSERT_TRUE(PsycheCustody::save(folder, "id \"q\""));
  EXPECT_EQ(testing::read_file(folder / "psyche-custody.json"), R"({"session_id":"id \"q\""})");
  EXPECT_EQ(PsycheCustody::load(folder), "id \"q\"");
  ASSERT_TRUE(PsycheCustody::clear(folder));
  EXPECT_EQ(PsycheCustody::load(folder), std::nullopt);
  ASSERT_TRUE(PsycheCustody::clear(folder));  // already gone
  ASSERT_TRUE(PsycheCustody::clear(tmp / "never"));
}

TEST(SessionUuid, VersionFourForm) {
  // The fixed 4 is the version, and [89ab] are the four digits whose top two bits are 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = new_session_uuid();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ComputerName, FromEnvironmentElseHostName) {
  {
    testing::ScopedEnv env(testing::EnvOverrides{{"COMPUTERNAME", "  BOX-1 \t"}});
    EXPECT_EQ(computer_name(), "BOX-1");
    EXPECT_EQ(node_label_or_default("  lab box "), "lab box");
    EXPECT_EQ(node_label_or_default("   "), "BOX-1");
    EXPECT_EQ(node_label_or_default(std::nullopt), "BOX-1");
  }
  {
    // A variable that is set but blank gives no name at all; the host name is used when the
    // variable is unset.
    testing::ScopedEnv env(testing::EnvOverrides{{"COMPUTERNAME", "   "}});
    EXPECT_EQ(computer_name(), std::nullopt);
    EXPECT_EQ(node_label_or_default(std::nullopt), std::nullopt);
  }
  {
    testing::ScopedEnv env(testing::EnvOverrides{{"COMPUTERNAME", std::nullopt}});
    char host[256] = {};
    // One byte is held back in a zeroed array, so the name stays terminated even when it is cut.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(computer_name().value_or(""), std::string(host));
  }
}

}  // namespace
}  // namespace kyt::store
