/*
 * Runs stage_release_archive and install_adapter_staged on archives packed with the system tar,
 * and on one file that is no archive. The usual path is to lay out a source tree in a temporary
 * folder, pack it, call the function, then read back the target folder and the exact error text.
 * Every case gets its own TempDir, so no state passes between them. What must not happen is
 * checked as well as the result: nothing moved after a refusal, no stage folder left over, no
 * installed file lost. The platform cases expect an x86_64-unknown-linux-gnu build.
 */
#include "kyt-cli/adapter_release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;

// Packs the tree `from` into `archive` with tar.
void pack(const fs::path& from, const fs::path& archive) {
  // The "-C from ." form stores names relative to the tree, such as "./README", so the temporary
  // folder's own path never enters the archive. ASSERT_EQ returns from this helper alone; the
  // failure is recorded, but the calling test runs on.
  kyt::testing::ProcessOptions o;
  o.env = kyt::testing::clean_env();
  auto r = kyt::testing::run_process({"/usr/bin/tar", "-cf", archive.string(), "-C", from.string(), "."}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST(StageReleaseArchive, PicksThisPlatformOrTheWholeFlatArchive) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, std::string>> installed;  // expected in dest
    std::vector<std::string> absent;
    std::string error;  // display text of the failure, "" on success
  };
  // In the first case README exists twice: the common one is moved first and this platform's
  // replaces it, so dest ends with "linux readme". The aarch64-apple-darwin folder is laid out
  // like a common entry, while the windows-msvc folder is left out. In the second case a musl
  // folder does not stand in for the gnu one.
  const std::vector<Case> cases{
      {"per platform",
       {{"README", "common"},
        {"x86_64-unknown-linux-gnu/bin/tool", "linux"},
        {"x86_64-unknown-linux-gnu/README", "linux readme"},
        {"x86_64-pc-windows-msvc/bin/tool.exe", "windows"},
        {"aarch64-apple-darwin/lib", "other triple"}},
       {{"bin/tool", "linux"}, {"README", "linux readme"}, {"aarch64-apple-darwin/lib", "other triple"}},
       {"bin/tool.exe", "x86_64-pc-windows-msvc", "x86_64-unknown-linux-gnu"},
       ""},
      {"other platforms only",
       {{"x86_64-pc-windows-msvc/a", "w"}, {"x86_64-unknown-linux-musl/a", "m"}},
       {},
       {"a"},
       "NoArtifactForPlatform(x86_64-unknown-linux-gnu)"},
      {"flat", {{"manifest.toml", "m"}, {"strings/en.toml", "s"}}, {{"manifest.toml", "m"}, {"strings/en.toml", "s"}}, {}, ""},
  };
  for (const Case& c : cases) {
    kyt::testing::TempDir dir;
    for (const auto& [path, body] : c.files) dir.write("src/" + path, body);
    pack(dir / "src", dir / "a.kyt");
    const fs::path dest = dir / "dest";
    fs::create_directories(dest);
    // Lies in dest before the call and must survive both success and refusal, which shows that
    // staging merges into dest rather than replacing it.
    dir.write("dest/keep", "kept");
    auto staged = stage_release_archive(dir / "a.kyt", dest);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not read on a
      // result that holds no error.
      ASSERT_TRUE(staged) << c.name << ": " << staged.error().display();
    } else {
      ASSERT_FALSE(staged) << c.name;
      EXPECT_EQ(staged.error().display(), c.error) << c.name;
    }
    for (const auto& [path, body] : c.installed) EXPECT_EQ(kyt::testing::read_file(dest / path), body) << c.name << " " << path;
    for (const auto& path : c.absent) EXPECT_FALSE(fs::exists(dest / path)) << c.name << " " << path;
    EXPECT_EQ(kyt::testing::read_file(dest / "keep"), "kept") << c.name;
    EXPECT_FALSE(fs::exists(dir / "dest.kyt-stage")) << c.name;
  }
}

TEST(StageReleaseArchive, RefusesLinksBeforeMovingAnything) {
  kyt::testing::TempDir dir;
  dir.write("src/manifest.toml", "m");
  // tar stores the link itself, not the file it points to. The plain manifest.toml beside it could
  // have been moved, so an empty dest shows that the whole stage is checked before the first move.
  fs::create_symlink("/etc/passwd", dir / "src" / "passwd");
  pack(dir / "src", dir / "a.kyt");
  fs::create_directories(dir / "dest");
  auto staged = stage_release_archive(dir / "a.kyt", dir / "dest");
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().display(), "io: archive holds a link or special file: passwd");
  EXPECT_TRUE(fs::is_empty(dir / "dest"));
}

// tar would install an absolute entry inside the stage without its leading
// "/", and unpack the rest of an archive whose entry climbs out with "..":
// both are refused before anything is unpacked.
TEST(StageReleaseArchive, RefusesEntriesOutsideTheArchiveFolder) {
  // "a/../../c" goes one folder down and two up, ending one level above the start, so looking only
  // at the first part of a name would not catch it.
  for (const std::string name : {"/etc/kyt-x", "../up", "a/../../c"}) {
    kyt::testing::TempDir dir;
    dir.write("src/manifest.toml", "m");
    dir.write("src/x", "x");
    kyt::testing::ProcessOptions o;
    o.env = kyt::testing::clean_env();
    // -P keeps the leading "/" and the ".." that tar would otherwise strip while packing. The
    // transform renames just the entry "./x"; its delimiter is a comma because the new names
    // contain slashes.
    auto r = kyt::testing::run_process({"/usr/bin/tar", "-cPf", (dir / "a.kyt").string(), "-C", (dir / "src").string(),
                                        "--transform", "s,^\\./x$," + name + ",", "."},
                                       o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    fs::create_directories(dir / "dest");
    auto staged = stage_release_archive(dir / "a.kyt", dir / "dest");
    ASSERT_FALSE(staged) << name;
    EXPECT_EQ(staged.error().display(), "io: archive entry " + name + " is absolute or climbs out with ..");
    EXPECT_TRUE(fs::is_empty(dir / "dest")) << name;
    EXPECT_FALSE(fs::exists(dir / "dest.kyt-stage")) << name;
  }
}

// Unpacked as root, tar keeps set-user-ID and set-group-ID bits and the
// owners the archive names; the install keeps neither: its files belong to
// the user who unpacked them.
TEST(StageReleaseArchive, ClearsSetIdBitsAndArchiveOwners) {
  kyt::testing::TempDir dir;
  dir.write("src/bin/suid", "s");
  // 06755 is set-user-ID (04000) plus set-group-ID (02000) on top of 0755, and 02755 on the folder
  // is set-group-ID alone. Both must come out as plain 0755.
  fs::permissions(dir / "src" / "bin" / "suid", fs::perms(06755));
  fs::permissions(dir / "src" / "bin", fs::perms(02755));
  kyt::testing::ProcessOptions o;
  o.env = kyt::testing::clean_env();
  // The archive names numeric owners unlike those of a usual test user. Only a run as root puts
  // the owner check to the test, since tar gives files unpacked by an ordinary user to that user
  // anyway.
  auto r = kyt::testing::run_process({"/usr/bin/tar", "-cf", (dir / "a.kyt").string(), "--owner=4242",
                                      "--group=4343", "--numeric-owner", "-C", (dir / "src").string(), "."},
                                     o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  fs::create_directories(dir / "dest");
  ASSERT_TRUE(stage_release_archive(dir / "a.kyt", dir / "dest"));
  for (const fs::path& p : {dir / "dest" / "bin" / "suid", dir / "dest" / "bin"}) {
    EXPECT_EQ(fs::status(p).permissions(), fs::perms(0755)) << p;
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, ::geteuid()) << p;
    EXPECT_EQ(st.st_gid, ::getegid()) << p;
  }
}

TEST(StageReleaseArchive, TarFailuresAreTarErrors) {
  kyt::testing::TempDir dir;
  // tar itself fails on this file, so the error has the kind Tar and its text starts with "tar: "
  // instead of "io: ".
  dir.write("a.kyt", "not an archive");
  fs::create_directories(dir / "dest");
  auto staged = stage_release_archive(dir / "a.kyt", dir / "dest");
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().display(), "tar: exited with code 2");
}

// Covers the three places a file can be: in both trees (manifest.toml, replaced), only in the
// archive (bin/tool, added with its folder) and only in the install (local.toml, kept).
TEST(InstallAdapterStaged, SwapsChangedFilesAndKeepsTheRest) {
  kyt::testing::TempDir dir;
  dir.write("src/manifest.toml", "new manifest");
  dir.write("src/bin/tool", "new tool");
  pack(dir / "src", dir / "a.kyt");
  dir.write("install/manifest.toml", "old manifest");
  dir.write("install/local.toml", "user file");
  ASSERT_TRUE(install_adapter_staged(dir / "a.kyt", dir / "install"));
  EXPECT_EQ(kyt::testing::read_file(dir / "install/manifest.toml"), "new manifest");
  EXPECT_EQ(kyt::testing::read_file(dir / "install/bin/tool"), "new tool");
  EXPECT_EQ(kyt::testing::read_file(dir / "install/local.toml"), "user file");
  EXPECT_FALSE(fs::exists(dir / "install" / "crc-stage"));
}

}  // namespace
}  // namespace kyt::cli
