// String values and string-file pointers.
#include "kyt-runtime/string_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kyt-runtime/adapter_files.h"
#include "kyt-runtime/adapter_test_support.h"
#include "kyt-runtime/profiles.h"
#include "test-support/fifo_reader_guard.h"
#include "test-support/kyt_env.h"

namespace kyt::runtime {
namespace {

namespace fs = std::filesystem;
using testing::AdapterWorld;
using testing::harness_manifest;

TEST(StringFiles, PointerTarget) {
  // The parsed document's top-level table serves as the value, so one line of TOML is enough to
  // build a pointer table.
  EXPECT_EQ(pointer_target(parse_toml_value("file = \"a.txt\"\n").value()), "a.txt");
  // The second key turns the pointer into an ordinary table, although `file` still holds a string.
  EXPECT_EQ(pointer_target(parse_toml_value("file = \"a.txt\"\nother = 1\n").value()), std::nullopt);
  EXPECT_EQ(pointer_target(parse_toml_value("file = 3\n").value()), std::nullopt);
  EXPECT_EQ(pointer_target(TomlValue("file")), std::nullopt);
}

TEST(StringFiles, ResolvePointer) {
  const fs::path base = "/base/strings";
  // "a\..\x" would stay inside the base if it were normalised, but it is refused too: a ".."
  // component is not allowed anywhere, whether or not it leaves the folder.
  for (const char* bad : {"../x.txt", "C:\\x.txt", "\\x.txt", "/etc/passwd", "", "a/../../x", "a\\..\\x"}) {
    auto r = resolve_string_pointer(base, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(),
              std::string("pointer '") + bad +
                  "' must be a relative path inside the strings/ dir (no absolute paths, no `..` traversal)");
  }
  EXPECT_EQ(resolve_string_pointer(base, "./sub/x.txt").value(), fs::path("/base/strings/sub/x.txt"));
  // A backslash separates components, so the result has a real "sub" folder and not a file name
  // containing a backslash.
  EXPECT_EQ(resolve_string_pointer(base, "sub\\x.txt").value(), fs::path("/base/strings/sub/x.txt"));
}

TEST(StringFiles, CheckPointersReportsTheFirstProblem) {
  kyt::testing::TempDir dir;
  dir.write("sub/x.txt", "x");
  // `a` is fine, and the bad pointer in `list` is not seen because arrays are not walked. Within
  // `n`, `b` comes before `c`, so the missing file is reported and "../bad" is never reached.
  const auto table = parse_toml_value(
                         "a = { file = \"./sub/x.txt\" }\nlist = [{ file = \"../ignored\" }]\n"
                         "[n]\nb = { file = \"missing.txt\" }\nc = { file = \"../bad\" }\n")
                         .value();
  EXPECT_EQ(check_string_pointers(table.as_table(), dir.path()),
            "pointer 'missing.txt' names a file that does not exist at " + (dir / "missing.txt").string());
  EXPECT_EQ(check_string_pointers(parse_toml_value("a = { file = \"sub/x.txt\" }\n")->as_table(), dir.path()),
            std::nullopt);

  // A string file must be a regular file of at most 1 MiB.
  const std::string at_cap(kMaxStringFileBytes, 'y');
  // The two files lie on either side of the bound: exactly kMaxStringFileBytes passes, one byte
  // more is refused.
  dir.write("cap.txt", at_cap);
  dir.write("over.txt", at_cap + "y");
  const struct {
    std::string pointer;
    std::string problem;  // empty when fine
  } cases[] = {
      {"cap.txt", ""},
      {"sub", "pointer 'sub' names " + (dir / "sub").string() + ", which is a folder, not a regular file"},
      {"over.txt", "pointer 'over.txt' names " + (dir / "over.txt").string() +
                       ", which is larger than 1 MiB (1048576 bytes), the most a string file may hold"},
  };
  for (const auto& c : cases) {
    const auto one = parse_toml_value("a = { file = \"" + c.pointer + "\" }\n").value();
    // value_or maps "no problem" to the empty text that marks the fine cases in the table.
    EXPECT_EQ(check_string_pointers(one.as_table(), dir.path()).value_or(""), c.problem) << c.pointer;
  }
}

// Registers one adapter, "s", afresh for each test from a source folder under the temporary world.
// The adapter is copied when added, so tests that change a string file afterwards must change the
// one under adapters/s/strings, not the one under src/s.
class StringLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    w.tmp.write("src/s/strings/greet.txt", "Hello from {adapter_name}\n");
    // The byte FF cannot occur in UTF-8, so this file exists and is small enough but fails when it
    // is read as text.
    w.tmp.write("src/s/strings/bad.txt", std::string("\xff\xfe", 2));
    // The strings cover each path of the lookup: inline text, a good and a bad pointer, a table
    // that only resembles a pointer, an array with a non-string, a boolean and a nested key.
    w.add("s", harness_manifest("s",
                                "[strings]\n"
                                "inline = \"{adapter_name} at {adapter_dir} on {node}, {other}\"\n"
                                "greet = { file = \"greet.txt\" }\n"
                                "bad = { file = \"bad.txt\" }\n"
                                "table = { file = \"greet.txt\", extra = 1 }\n"
                                "list = [\"{adapter_name}\", 2]\n"
                                "flag = true\n"
                                "[strings.messages]\nhi = \"hi\"\n"));
  }
  // A load error is recorded as a failure and then looks like a missing value, so a test that
  // expects an error has to call get_adapter_string itself.
  std::optional<TomlValue> get(const std::string& option, const std::string& key) {
    auto r = get_adapter_string(w.adapters, option, key);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? *r : std::nullopt;
  }
  AdapterWorld w;
};

TEST_F(StringLookup, InlineValuesAreSubstituted) {
  // {adapter_dir} stands for the source folder, even though the string files are read from the
  // copy.
  const std::string src = (w.tmp / "src" / "s").string();
  {
    // The override fixes the computer name, which would otherwise depend on the machine. It is
    // needed only while {node} is filled, hence the inner scope.
    kyt::testing::ScopedEnv env(kyt::testing::EnvOverrides{{"COMPUTERNAME", "box"}});
    EXPECT_EQ(get("s", "inline"), TomlValue("s at " + src + " on box, {other}"));
  }
  EXPECT_EQ(get("s", "messages.hi"), TomlValue("hi"));
  EXPECT_EQ(get("s", "flag"), TomlValue(true));
  // Strings inside the array are filled, and the number next to them passes through untouched.
  EXPECT_EQ(get("s", "list"), TomlValue(TomlValue::Array{TomlValue("s"), TomlValue(2)}));
  // With its extra key this is no pointer, so the table comes back as it is and greet.txt is not
  // read.
  EXPECT_EQ(get("s", "table"), parse_toml_value("file = \"greet.txt\"\nextra = 1\n").value());
  EXPECT_EQ(get("s", "nothing"), std::nullopt);
  // An unknown adapter is an error, in contrast to an unknown key of a known adapter, which is
  // just no value.
  EXPECT_EQ(get_adapter_string(w.adapters, "nope", "x").error().to_string(), "adapter not registered: nope");
}

TEST_F(StringLookup, FilesFromTheAdapterAndLocalProfiles) {
  EXPECT_EQ(get("s", "greet"), TomlValue("Hello from s\n"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(get("s", "bad"), std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "STRINGS_FILE_SKIP: cannot read string file " + (w.adapters / "s" / "strings" / "bad.txt").string() +
                     " (stream did not contain valid UTF-8)\n");
  // A string file that is a FIFO is skipped at once, not waited on.
  const fs::path fifo = w.adapters / "s" / "strings" / "bad.txt";
  // mkfifo fails on a path that already exists, so the regular file has to go first.
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  // Opening a FIFO to read normally blocks until a writer appears. The guard checks that the
  // lookup returns without one, so a regression shows as a failed expectation.
  EXPECT_TRUE(kyt::testing::returns_without_fifo_writer(fifo, [&] { EXPECT_EQ(get("s", "bad"), std::nullopt); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "STRINGS_FILE_SKIP: cannot read string file " + fifo.string() + " (a FIFO, not a regular file)\n");
  // One that grew past the bound after it was added is skipped as well.
  fs::remove(fifo);
  // This is the same path as `fifo`, whose FIFO was removed just before. The file holds one byte
  // more than the bound, which shows that the limit is applied at every lookup and not only when
  // an adapter is added.
  w.tmp.write("adapters/s/strings/bad.txt", std::string(kMaxStringFileBytes + 1, 'z'));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(get("s", "bad"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "STRINGS_FILE_SKIP: cannot read string file " + fifo.string() +
                " (larger than 1 MiB (1048576 bytes), the most a string file may hold)\n");

  ASSERT_TRUE(write_local_profile(w.adapters, "s", "me", "[strings]\ngreet = { file = \"mine.txt\" }\n"));
  // The file lies beside the profile in adapters/s/profiles, the base for pointers that a local
  // profile declares itself.
  w.tmp.write("adapters/s/profiles/mine.txt", "mine for {adapter_name}");
  EXPECT_EQ(get("s:me", "greet"), TomlValue("mine for s"));
  // Without the profile the same key still leads to the adapter's own file, so the profile's
  // pointer applies only to "s:me".
  EXPECT_EQ(get("s", "greet"), TomlValue("Hello from s\n"));

  // A profile that points outside its folder is refused at lookup.
  w.tmp.write("adapters/s/profiles/esc.toml", "[strings]\ngreet = { file = \"../record.toml\" }\n");
  ::testing::internal::CaptureStderr();
  // The refusal gives no value rather than an error, and it comes from the pointer's text, before
  // any file is opened.
  EXPECT_EQ(get("s:esc", "greet"), std::nullopt);
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("STRINGS_FILE_SKIP: pointer '../record.toml'"));
}

}  // namespace
}  // namespace kyt::runtime
