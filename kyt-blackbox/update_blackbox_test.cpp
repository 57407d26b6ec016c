// `kyt update fetch` and `kyt update apply` against a local HTTPS release
// origin, with a copy of the binary as the running executable and a signer
// whose key the test provisions in release-keys.json.
#include "kyt-blackbox/update_test_support.h"

namespace kyt::cli::test {
namespace {

TEST_F(UpdateCommands, FetchWithoutTrustAsksNothing) {
  publish(metadata_json({}, artifact), artifact);
  auto r = run({"update", "fetch"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "UPDATE_FETCH_FAIL: no trusted release keys\n");
  EXPECT_EQ(origin.requests(), "");
  EXPECT_FALSE(std::filesystem::exists(releases()));
}

TEST_F(UpdateCommands, FetchStagesASignedSetOnce) {
  trust_signer();
  publish(metadata_json({}, artifact), artifact);
  auto first = run({"update", "fetch"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, fmt::format("UPDATE_STAGED:7 (set, 1 platforms, from {}) — run `kyt update apply` to apply\n",
                                   kRepo));
  EXPECT_EQ(first.err, fmt::format("Fetching update set from {}…\n  fetching kyt-{} ({})…\n", kRepo, kTriple, kTriple));
  EXPECT_EQ(read_bytes(releases() / "artifacts" / (std::string(kTriple) + ".bin")), artifact);

  auto again = run({"update", "fetch"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "Update (counter 7) is already downloaded. Run `kyt update apply` to install it.\n");
  // Staged and not applied: status says this machine's own trial decides.
  const auto staged = run({"daemon", "status"});
  EXPECT_NE(staged.out.find("(release 7) is staged here and not applied \u2014 `kyt update apply` tries it on this "
                            "machine"),
            std::string::npos)
      << staged.out;

  // An older set of the same channel is a rollback.
  publish(metadata_json({.version = 5}, artifact), artifact);
  auto older = run({"update", "fetch"});
  EXPECT_EQ(older.exit_code, 1);
  EXPECT_EQ(older.err, fmt::format("Fetching update set from {}…\nUPDATE_FETCH_REJECTED: rollback rejected: candidate "
                                   "5 not greater than current 7\n",
                                   kRepo));

  // Another channel only when asked for, and then above the staged counter.
  publish(metadata_json({.version = 8, .channel = "beta"}, artifact), artifact);
  auto pinned = run({"update", "fetch"});
  EXPECT_EQ(pinned.exit_code, 1);
  EXPECT_TRUE(pinned.err.ends_with("UPDATE_FETCH_REJECTED: channel \"beta\" does not match pinned \"stable\"\n"))
      << pinned.err;
  auto beta = run({"update", "fetch", "--channel", "beta"});
  EXPECT_EQ(beta.exit_code, 0) << beta.err;
  EXPECT_TRUE(beta.out.starts_with("UPDATE_STAGED:8 (set, 1 platforms")) << beta.out;
}

TEST_F(UpdateCommands, FetchSweepsWhatAKilledFetchLeft) {
  trust_signer();
  publish(metadata_json({}, artifact), artifact);
  // A private releases folder holding the scratch file of a fetch that was
  // killed midway, and one of a fetch that is still running (this process).
  std::filesystem::create_directories(releases());
  std::filesystem::permissions(releases(), std::filesystem::perms::owner_all);
  const auto scratch = [&](std::uint32_t pid) {
    return releases() / fmt::format(".fetch-kyt-{}-{}.part", kTriple, pid);
  };
  const auto killed = scratch(kyt::testing::dead_pid());
  const auto running = scratch(static_cast<std::uint32_t>(::getpid()));
  write_bytes(killed, "half an artifact");
  write_bytes(running, "still arriving");

  auto r = run({"update", "fetch"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(killed));
  EXPECT_EQ(read_bytes(running), "still arriving");
  EXPECT_EQ(read_bytes(releases() / "artifacts" / (std::string(kTriple) + ".bin")), artifact);
}

TEST_F(UpdateCommands, FetchRejectsAndLeavesStagingUntouched) {
  trust_signer();
  const std::string good = metadata_json({}, artifact);
  struct Case {
    std::string name;
    std::function<void()> publish_it;
    std::string last_line;
  };
  const std::string wrong_digest(64, 'a');
  std::vector<Case> cases{
      {"digest", [&] { publish(metadata_json({.signed_digest = wrong_digest}, artifact), artifact); },
       fmt::format("UPDATE_FETCH_REJECTED: artifact digest mismatch: signed {}, actual {}\n", wrong_digest,
                   proto::sha256_hex(artifact))},
      {"re-spaced", [&] { publish(good, artifact, kTriple, " " + good); },
       "UPDATE_FETCH_REJECTED: signature did not verify\n"},
      {"unknown key", [&] { publish(metadata_json({.key_id = "other"}, artifact), artifact); },
       "UPDATE_FETCH_REJECTED: unknown signing key id \"other\"\n"},
      {"other platform",
       [&] { publish(metadata_json({.platform = "x86_64-pc-windows-msvc"}, artifact), artifact, "x86_64-pc-windows-msvc"); },
       "UPDATE_FETCH_REJECTED:NoArtifactForPlatform(\"x86_64-unknown-linux-gnu\")\n"},
  };
  // An asset name is a file of the release's downloads: one that would lead
  // the download elsewhere is refused before it is asked for, even when the
  // file there carries the signed digest.
  origin.put("Dornwick/evil-kyt", artifact);
  origin.put(std::string(kDownload) + "sub/kyt", artifact);
  for (const std::string name : {"../../../../evil-kyt", "sub/kyt", "..\\evil-kyt", "kyt.."}) {
    cases.push_back({"asset " + name, [&, name] { publish(metadata_json({.asset_name = name}, artifact), artifact); },
                     fmt::format("UPDATE_FETCH_FAIL: set artifact for {} has an asset_name that is not a plain file "
                                 "name: {}\n",
                                 kTriple, name)});
  }
  for (const Case& c : cases) {
    c.publish_it();
    auto r = run({"update", "fetch"});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_TRUE(r.err.ends_with(c.last_line)) << c.name << ": " << r.err;
    EXPECT_FALSE(std::filesystem::exists(releases() / "release.json")) << c.name;
    // What was downloaded for a rejected set is gone too.
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(releases(), ec))
      EXPECT_FALSE(e.is_regular_file()) << c.name << ": " << e.path();
  }
  EXPECT_EQ(origin.requests().find("evil"), std::string::npos) << origin.requests();
  EXPECT_EQ(origin.requests().find("sub/kyt"), std::string::npos) << origin.requests();
}

TEST_F(UpdateCommands, ApplyWithoutDaemonInstallsOnDisk) {
  EXPECT_EQ(run({"update", "apply"}).out, "NO_UPDATE\n");
  trust_signer();
  publish(metadata_json({}, artifact), artifact);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  const std::string old_bytes = read_bytes(exe());

  auto r = run({"update", "apply"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Installed kyt-core v0.31.0 on disk. The daemon is offline, so nothing is running the new version yet — "
            "run `kyt update apply --finish` to bring it up on the new version now (any hosted sessions come back "
            "automatically), or `kyt daemon start`; if `kyt` cannot run then, `" +
                (bin_dir() / "kyt.old-7").string() +
                " daemon start` tries it from the previous build, which rolls a failing build back.\n" + changelog());
  EXPECT_EQ(read_bytes(exe()), artifact);
  struct stat st {};
  ASSERT_EQ(::stat(exe().c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(read_bytes(bin_dir() / "kyt.old-7"), old_bytes);
  EXPECT_NE(read_bytes(releases() / "applied-state.json").find(R"("phase":"applied-pending","version":7)"),
            std::string::npos);

  // The old binary, asked again, finds the pending version installed and
  // waiting for a daemon to try it.
  auto again = run({"update", "apply"}, bin_dir() / "kyt.old-7");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out,
            "kyt-core v0.31.0 is installed and waits for its trial, which runs when the daemon starts (`kyt daemon "
            "start`). `kyt update apply --finish` restarts the daemon onto it and waits for the verdict; `kyt daemon "
            "status` shows it.\n");
  const auto status = run({"daemon", "status"}, bin_dir() / "kyt.old-7");
  EXPECT_NE(status.out.find("\nupdate: v0.31.0 (release 7) is installed and waits for its trial"), std::string::npos)
      << status.out;
}

// A build that cannot run here, installed with the daemon down: the way
// back the apply names, run as it words it, tries the build from the
// previous one and rolls it back, and `kyt` runs again.
TEST_F(UpdateCommands, TheWayBackAnApplyWithTheDaemonDownNamesRollsAnUnrunnableBuildBack) {
  trust_signer();
  publish(metadata_json({}, failing), failing);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  const std::string old_bytes = read_bytes(exe());
  const auto applied = run({"update", "apply"});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_NE(run({"--version"}).exit_code, 0);
  const std::size_t end = applied.out.find(" daemon start` tries it from the previous build");
  ASSERT_NE(end, std::string::npos) << applied.out;
  const std::size_t begin = applied.out.rfind('`', end);
  const std::string way_back = applied.out.substr(begin + 1, end - begin - 1) + " daemon start";
  StopDaemonAtExit stop{[&] { (void)run({"daemon", "stop", "--force"}); }, kyt.kyt_home()};
  const auto started = run_as_written(way_back, {});
  ASSERT_EQ(started.exit_code, 0) << way_back << "\n" << started.err;
  ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 120s)) << applied_state() << log();
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  EXPECT_EQ(run({"--version"}).exit_code, 0);
}

TEST_F(UpdateCommands, ApplyRefusesWhatItMustNotInstall) {
  trust_signer();
  struct Case {
    std::string name;
    std::uint32_t brain_ipc_version;
    std::string applied_state;  // written after the fetch when not empty
    std::string err;
  };
  const std::vector<Case> cases{
      {"older brain", 0, "", "UPDATE_APPLY_REFUSED:BrokerCompatible (this build applies only a brain-only release in place)\n"},
      {"quarantined", 1, R"({"phase":"rolled-back","quarantine_version":7,"running_version":6,"rollback_binary":"x"})",
       "UPDATE_APPLY_QUARANTINED:v7 failed readiness on this node and was auto-rolled-back — refusing to re-apply "
       "it. Stage a newer version; the daemon is healthy on the previous one.\n"},
  };
  const std::string old_bytes = read_bytes(exe());
  for (const Case& c : cases) {
    std::filesystem::remove_all(releases());
    publish(metadata_json({.brain_ipc_version = c.brain_ipc_version}, artifact), artifact);
    ASSERT_EQ(run({"update", "fetch"}).exit_code, 0) << c.name;
    if (!c.applied_state.empty()) write_bytes(releases() / "applied-state.json", c.applied_state);
    auto r = run({"update", "apply"});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(read_bytes(exe()), old_bytes) << c.name;
  }
  // A set signed by a key the trust no longer has.
  std::filesystem::remove(releases() / "applied-state.json");
  write_bytes(kyt.kyt_home() / "identity" / "release-keys.json", TestSigner().keys_file("new-key"));
  auto r = run({"update", "apply"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "UPDATE_APPLY_REJECTED:UnknownKey(\"test-key\")\n");
}

// The broker keeps running while the brain restarts on the new executable
// and is promoted; --finish then restarts the whole daemon onto it.
TEST_F(UpdateCommands, ApplyWithDaemonRestartsTheBrainAndPromotesIt) {
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(read_bytes(exe())));  // the "new" release: this very build

  auto r = run({"update", "apply"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Updated kyt-core to v0.31.0.\n" + changelog() +
                       "The daemon is restarting its brain on the new version and tries it: it keeps the new version "
                       "once it is ready, or rolls it back to the previous one by itself. `kyt daemon status` shows "
                       "the trial and its outcome. The daemon's broker runs the previous version until the daemon "
                       "restarts (`kyt update apply --finish` restarts it and waits for the verdict).\n");
  EXPECT_TRUE(kyt::testing::eventually([&] { return read_bytes(releases() / "applied.json") == R"({"version":7})"; },
                                       std::chrono::seconds(60)))
      << read_bytes(releases() / "applied-state.json");

  auto finish = run({"update", "apply", "--finish"});
  ASSERT_EQ(finish.exit_code, 0) << finish.err;
  EXPECT_EQ(finish.out,
            "kyt-core v0.31.0 was already installed; restarted the daemon onto it — the new version is fully live.\n" +
                changelog());
}

// A correctly signed release whose executable exits at once: the trial
// brain fails three times, the rollback puts the previous executable back
// at its own path, and every command runs on it again. The quarantined
// release is not offered for installing again.
TEST_F(UpdateCommands, AFailedUpdateRollsBackToTheExecutableThatRanBefore) {
  const std::string old_bytes = read_bytes(exe());
  const auto version = run({"--version"});
  ASSERT_EQ(version.exit_code, 0) << version.err;
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(failing));

  auto r = run({"update", "apply"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Updated kyt-core to v0.31.0.\n")) << r.out;
  // Three trial exits 4 s and 8 s apart, then the rollback.
  ASSERT_TRUE(kyt::testing::eventually(
      [&] { return read_bytes(releases() / "applied-state.json").find("rolled-back") != std::string::npos; },
      std::chrono::seconds(120)))
      << read_bytes(releases() / "applied-state.json") << log();
  // Nothing was promoted on this node before: the rollback names no version
  // it never had.
  EXPECT_NE(log().find("BRAIN_ROLLBACK: update v7 failed readiness \u2014 rolling back to the build installed before "
                       "it ("),
            std::string::npos)
      << log();
  EXPECT_NE(applied_state().find(R"("quarantine_version":7,"running_version":0,)"), std::string::npos)
      << applied_state();

  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  struct stat st {};
  ASSERT_EQ(::stat(exe().c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_FALSE(fs::exists(bin_dir() / "kyt.old-7")) << "the kept copy went back to its place";
  const auto after = run({"--version"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, version.out);
  const auto status = run({"daemon", "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("daemon: running")) << status.out;

  auto fetch = run({"update", "fetch"});
  EXPECT_EQ(fetch.exit_code, 0) << fetch.err;
  EXPECT_EQ(fetch.out,
            "Update (counter 7) is already downloaded, but it failed to come up on this node and was rolled back: it "
            "stays quarantined and is not installed again. Wait for a newer release.\n");
  auto apply = run({"update", "apply"});
  EXPECT_EQ(apply.exit_code, 1);
  EXPECT_TRUE(apply.err.starts_with("UPDATE_APPLY_QUARANTINED:v7 ")) << apply.err;
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
}

// Between the starts of a brain that keeps failing no brain process runs:
// status does not call the brain's subscribers healthy then. A brain of
// another daemon runs on the machine meanwhile (played by a process named
// like one), which is not this daemon's.
TEST_F(UpdateCommands, StatusSaysNoBrainRunsWhileNoneDoes) {
  struct Elsewhere {
    pid_t pid = -1;
    ~Elsewhere() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } elsewhere;
  char name[] = "kyt daemon brain";
  char seconds[] = "120";
  char* argv[] = {name, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&elsewhere.pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(failing));
  ASSERT_EQ(run({"update", "apply"}).exit_code, 0);
  // The second early exit is followed by an 8 s back-off.
  ASSERT_TRUE(kyt::testing::eventually(
      [&] { return log().find("BRAIN_TRIAL_EXIT: candidate exited pre-ready (2/3)") != std::string::npos; }, 60s))
      << log();
  const auto brains = [&] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string stat = read_bytes(entry.path() / "stat");
      const std::size_t paren = stat.rfind(')');
      if (paren == std::string::npos || std::atol(stat.c_str() + stat.find(' ', paren + 2)) != broker_pid()) continue;
      std::string line = read_bytes(entry.path() / "cmdline");
      std::replace(line.begin(), line.end(), '\0', ' ');
      if (line.find(" daemon brain") != std::string::npos && !process_gone(std::atoi(entry.path().filename().c_str())))
        ++count;
    }
    return count;
  };
  ASSERT_TRUE(kyt::testing::eventually([&] { return brains() == 0; }, 5s));
  const auto status = run({"daemon", "status"}, runnable());
  ASSERT_EQ(brains(), 0) << "a brain started meanwhile";
  EXPECT_NE(status.out.find("\nbrain subscribers: none \u2014 no brain process runs under the daemon now"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(status.out.find("healthy"), std::string::npos) << status.out;
  ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 60s)) << applied_state() << log();
  // The previous build's brain starts 2 s after the rollback.
  std::string after;
  EXPECT_TRUE(kyt::testing::eventually(
      [&] {
        after = run({"daemon", "status"}).out;
        return after.find("\nbrain subscribers: healthy") != std::string::npos;
      },
      30s))
      << after;
}

// A signed release whose artifact cannot be executed at all (bytes for
// another platform): every start of the candidate brain fails, the third
// failure rolls it back, and `kyt` runs the previous build again.
TEST_F(UpdateCommands, AReleaseThatCannotExecuteIsRolledBack) {
  std::string unrunnable(4096, '\0');
  std::mt19937 random(82);
  for (char& c : unrunnable) c = static_cast<char>(random());
  unrunnable[0] = 'x';  // no "#!" and no executable header
  const std::string old_bytes = read_bytes(exe());
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(unrunnable));

  auto r = run({"update", "apply"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 120s)) << applied_state() << log();
  EXPECT_NE(log().find("BRAIN_TRIAL_EXIT: candidate could not be started (3/3)"), std::string::npos) << log();
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  EXPECT_EQ(run({"--version"}).exit_code, 0);
  const auto status = run({"daemon", "status"});
  EXPECT_TRUE(status.out.starts_with("daemon: running")) << status.out << status.err;
  auto apply = run({"update", "apply"});
  EXPECT_EQ(apply.exit_code, 1);
  EXPECT_TRUE(apply.err.starts_with("UPDATE_APPLY_QUARANTINED:v7 ")) << apply.err;
}

// A rollback that put the previous build back but could not write its
// record (a full data home) leaves the record pending: what `update` says
// follows the installed build, and the daemon starts no trial for a build
// that is not installed but records the rollback.
TEST_F(UpdateCommands, APendingRecordForABuildNoLongerInstalledIsARollback) {
  trust_signer();
  publish(metadata_json({}, failing), failing);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  const std::string old_bytes = read_bytes(exe());
  ASSERT_EQ(run({"update", "apply"}).exit_code, 0);
  fs::rename(bin_dir() / "kyt.old-7", exe());  // what the rollback does before its record
  ASSERT_NE(applied_state().find(R"("phase":"applied-pending")"), std::string::npos) << applied_state();

  for (const std::vector<std::string>& args : {std::vector<std::string>{"update", "apply"},
                                               std::vector<std::string>{"update", "apply", "--finish"}}) {
    auto apply = run(args);
    EXPECT_EQ(apply.exit_code, 1) << apply.out;
    EXPECT_TRUE(apply.err.starts_with("UPDATE_APPLY_QUARANTINED:v7 ")) << apply.err;
  }
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  // With no daemon (a --finish killed right after it put the previous build
  // back), status says the daemon is stopped and how to start it.
  const auto stopped = run({"daemon", "status"});
  EXPECT_TRUE(stopped.out.starts_with("daemon: not running")) << stopped.out;
  EXPECT_NE(stopped.out.find("\nupdate: v0.31.0 (release 7) was rolled back \u2014 the previous build is installed "
                             "again and v0.31.0 (release 7) stays quarantined; the daemon is stopped: `kyt daemon "
                             "start` starts it on the previous build.\n"),
            std::string::npos)
      << stopped.out;

  auto started = run({"daemon", "start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  StopDaemonAtExit stop{[&] { (void)run({"daemon", "stop", "--force"}); }, kyt.kyt_home()};
  ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 60s)) << applied_state() << log();
  const auto running = run({"daemon", "status"});
  EXPECT_NE(running.out.find("\nupdate: v0.31.0 (release 7) was rolled back at "), std::string::npos) << running.out;
  EXPECT_NE(running.out.find(" \u2014 the daemon runs the previous build again and v0.31.0 (release 7) stays quarantined.\n"),
            std::string::npos)
      << running.out;
  EXPECT_NE(log().find("BRAIN_TRIAL_SKIPPED: update v7 is no longer installed"), std::string::npos) << log();
  EXPECT_EQ(log().find("BRAIN_PROMOTE_REJECTED"), std::string::npos) << log();
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
}

// --finish restarts the whole daemon from the installed executable, the new
// build (not the file this command runs, which the swap renamed aside), and
// says it is live only once the daemon's trial promoted it.
TEST_F(UpdateCommands, FinishRunsTheDaemonOnTheInstalledBuildAndReportsItsPromotion) {
  const std::string good = this_build_renewed();
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(good));

  auto finish = run({"update", "apply", "--finish"});
  ASSERT_EQ(finish.exit_code, 0) << finish.err << log();
  EXPECT_EQ(finish.out,
            "Updated kyt-core to v0.31.0 and restarted the daemon \u2014 the new version is fully live.\n" + changelog());
  EXPECT_EQ(read_bytes(releases() / "applied.json"), R"({"version":7})") << applied_state() << log();
  EXPECT_EQ(log().find("BRAIN_ROLLBACK"), std::string::npos) << log();
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(good));
  EXPECT_EQ(image_of(broker_pid()), exe());
  EXPECT_EQ(image_of(brain_pid()), exe());
}

// Two --finish of one data home at once take turns to the verdict: one
// installs the release and restarts the daemon onto it, the other waits and
// then says the daemon runs it, without restarting it again.
TEST_F(UpdateCommands, TwoFinishesAtOnceTakeTurnsAndTheSecondSaysWhatRuns) {
  const std::string good = this_build_renewed();
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(good));
  auto racing = std::async(std::launch::async, [&] { return run({"update", "apply", "--finish"}, {}, 150s); });
  const auto mine = run({"update", "apply", "--finish"}, {}, 150s);
  const auto theirs = racing.get();
  const pid_t broker = broker_pid();
  EXPECT_EQ(mine.exit_code, 0) << mine.out << mine.err << log();
  EXPECT_EQ(theirs.exit_code, 0) << theirs.out << theirs.err << log();
  const std::string updated =
      "Updated kyt-core to v0.31.0 and restarted the daemon \u2014 the new version is fully live.\n" + changelog();
  const std::string current = "kyt-core is already up to date (v0.31.0) and the daemon runs it.\n";
  EXPECT_TRUE((mine.out == updated && theirs.out == current) || (mine.out == current && theirs.out == updated))
      << mine.out << "\n" << theirs.out;
  EXPECT_EQ(read_bytes(releases() / "applied.json"), R"({"version":7})") << applied_state();
  EXPECT_EQ(image_of(broker), exe());
  EXPECT_EQ(image_of(brain_pid()), exe());
}

// --finish ends a hosted shell with the old daemon and says so (shells do
// not come back), apart from the sessions it cycles.
TEST_F(UpdateCommands, FinishSaysThatShellsEndWithTheOldDaemon) {
  const fs::path adapter = kyt.root() / "src" / "loop";
  fs::create_directories(adapter);
  write_bytes(adapter / "manifest.toml",
              "[adapter]\nname = \"loop\"\nkind = \"shell\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n"
              "[shell]\nspawn = 'sh -c \"sleep 300 & wait\" {link_token}'\n");
  ASSERT_EQ(run({"adapter", "add", adapter.string()}).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(this_build_renewed()));
  auto spawned = run({"shell", "spawn", "loop", "--owner", "bob"});
  ASSERT_EQ(spawned.exit_code, 0) << spawned.err;
  ASSERT_TRUE(spawned.err.starts_with("SHELL_SPAWNED:")) << spawned.err;
  const std::string name = spawned.err.substr(14, spawned.err.find(' ') - 14);

  auto finish = run({"update", "apply", "--finish"});
  ASSERT_EQ(finish.exit_code, 0) << finish.err << log();
  EXPECT_NE(finish.err.find("Ending 1 shell(s) with the old daemon (shells do not come back; start them again): "
                            "bob/shells/" +
                            name + "\n"),
            std::string::npos)
      << finish.err;
  EXPECT_EQ(finish.err.find("Cycling"), std::string::npos) << finish.err;
}

// A build that is ready and then keeps crashing passes its trial (readiness
// ends it) and is kept: `daemon status` says the brain keeps restarting, from
// the running broker's own account, and the way back the README and `kyt
// update --help` give, run as they word it, brings the previous build back
// with a daemon that stays up.
TEST_F(UpdateCommands, ABuildThatCrashesAfterItIsReadyIsToldByStatusAndTheWayBackRestoresThePreviousBuild) {
  const std::string old_bytes = read_bytes(exe());
  const std::string crashing = this_build_renewed();
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(crashing));
  // Another broker's account of restarts is not this one's.
  write_bytes(kyt.kyt_home() / "brain.restarts",
              fmt::format(R"({{"broker_pid":{},"count":3,"since_ms":1700000000000,"last":"exit status 1"}})",
                          broker_pid() + 100000));
  auto status = run({"daemon", "status"});
  EXPECT_EQ(status.out.find("brain: keeps restarting"), std::string::npos) << status.out;

  const std::uint64_t before_ms = wall_ms();
  BrainCrasher crasher(kyt.kyt_home() / "brain.ready", proto::sha256_hex(crashing), 2s);
  auto finish = run({"update", "apply", "--finish"});
  ASSERT_EQ(finish.exit_code, 0) << finish.err << log();
  EXPECT_TRUE(finish.out.starts_with("Updated kyt-core to v0.31.0 and restarted the daemon \u2014 the new version is "
                                     "fully live.\n"))
      << finish.out;
  ASSERT_TRUE(kyt::testing::eventually(
      [&] {
        status = run({"daemon", "status"});
        return status.out.find("brain: keeps restarting") != std::string::npos;
      },
      60s))
      << status.out << log();
  EXPECT_NE(status.out.find("brain: keeps restarting \u2014 2 unplanned restarts since "), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("(last: killed by signal 9); the daemon log ("), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("`kyt update --help` gives the way back to the previous build."), std::string::npos)
      << status.out;
  auto json_status = run({"--json", "daemon", "status"});
  auto doc = json::parse(json_status.out);
  ASSERT_TRUE(doc && doc->is_object()) << json_status.out;
  const json::Value* count = doc->find("brain_restarts");
  const json::Value* since = doc->find("brain_restarting_since_ms");
  ASSERT_TRUE(count != nullptr && count->kind() == json::Value::Kind::Unsigned) << json_status.out;
  ASSERT_TRUE(since != nullptr && since->kind() == json::Value::Kind::Unsigned) << json_status.out;
  EXPECT_GE(count->as_u64(), 2u);
  EXPECT_GE(since->as_u64(), before_ms);
  EXPECT_LE(since->as_u64(), wall_ms());

  // The way back, word for word as the README and the help give it.
  const std::vector<std::string> way_back{
      "<folder of kyt>/kyt.old-<version> daemon stop --force",
      "ln <folder of kyt>/kyt <folder of kyt>/kyt.quarantined-<version>",
      "mv <folder of kyt>/kyt.old-<version> <folder of kyt>/kyt",
      "kyt daemon start",
  };
  const std::string readme = squeezed(read_bytes(testing::kyt_source_dir() / "README.md"));
  const std::string help = squeezed(run({"update", "--help"}).out);
  for (const std::string& command : way_back) {
    EXPECT_NE(readme.find("`" + command + "`"), std::string::npos) << command;
    EXPECT_NE(help.find(command), std::string::npos) << command << "\n" << help;
    const auto done = run_as_written(command, {{"<folder of kyt>", bin_dir().string()}, {"<version>", "7"}});
    ASSERT_EQ(done.exit_code, 0) << command << ": " << done.out << done.err << log();
  }
  const int crashes = crasher.kills();
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  EXPECT_EQ(image_of(broker_pid()), exe());
  EXPECT_EQ(run({"--version"}).exit_code, 0);
  // Its brain comes up on the previous build, which nothing crashes: status
  // tells no restarts.
  ASSERT_TRUE(kyt::testing::eventually([&] { return brain_pid() > 0 && image_of(brain_pid()) == exe(); }, 30s))
      << log();
  status = run({"daemon", "status"});
  EXPECT_TRUE(status.out.starts_with("daemon: running")) << status.out << status.err;
  EXPECT_EQ(status.out.find("brain: keeps restarting"), std::string::npos) << status.out;
  EXPECT_EQ(crasher.kills(), crashes);
  // The crashing build the link kept goes once nothing runs it: the daemon's
  // start removed it.
  EXPECT_FALSE(fs::exists(bin_dir() / "kyt.quarantined-7")) << ::testing::PrintToString(install_files("kyt"));
  // The record no longer names the way back the mv took.
  EXPECT_EQ(applied_state().find("kyt.old-7"), std::string::npos) << applied_state();
  // The release is no longer installed: status says so, and neither `update
  // fetch` nor `update apply` calls it up to date; apply installs it again.
  EXPECT_NE(status.out.find("\nupdate: v0.31.0 (release 7) was applied, but the installed kyt is another build"),
            std::string::npos)
      << status.out;
  auto fetched = run({"update", "fetch"});
  EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(fetched.out, "Update (counter 7) is already downloaded. Run `kyt update apply` to install it.\n");
  auto again = run({"update", "apply"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("Updated kyt-core to v0.31.0.")) << again.out;
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(crashing));
}

// The new daemon killed while --finish waits for its trial (once its start
// was seen through): --finish says the daemon is not running and fails,
// rather than "still on trial".
TEST_F(UpdateCommands, FinishSaysWhenTheDaemonEndsDuringItsWait) {
  const fs::path brain_started = kyt.root() / "brain-started";
  // Runs the daemon on the previous build; its brain never gets ready.
  const std::string slow_brain =
      fmt::format("#!/bin/sh\n[ \"$2\" = brain ] && : > {} && exec sleep 30\nexec {} \"$@\"\n",
                  brain_started.string(), (bin_dir() / "kyt.old-7").string());
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(slow_brain));
  const pid_t old_broker = broker_pid();

  // Its standard error goes to a file read meanwhile: the launch lines come
  // once the new daemon answered in the start window.
  const fs::path finish_err = kyt.root() / "finish.err";
  auto finishing = std::async(std::launch::async, [&] {
    return run({"-c", "exec \"$0\" update apply --finish 2>\"$1\"", exe().string(), finish_err.string()}, "/bin/sh");
  });
  // The new daemon serves and tries the new brain: --finish now waits.
  ASSERT_TRUE(kyt::testing::eventually(
      [&] {
        return fs::exists(brain_started) && broker_pid() != old_broker && broker_pid() > 0 &&
               read_bytes(finish_err).find("DETACH_IN_JOB: ") != std::string::npos;
      },
      30s))
      << log();
  ASSERT_EQ(::kill(broker_pid(), SIGKILL), 0);
  auto finish = finishing.get();
  finish.err = read_bytes(finish_err);
  EXPECT_EQ(finish.exit_code, 1) << finish.out << finish.err;
  EXPECT_EQ(finish.err.find("DAEMON_START_FAIL"), std::string::npos) << finish.err;
  EXPECT_NE(finish.err.find("\nUPDATE_TRIAL_INTERRUPTED:v0.31.0 \u2014 the daemon is not running, so the trial of "
                            "the new version was not decided."),
            std::string::npos)
      << finish.err;
  EXPECT_EQ(finish.out, "");
}

// --finish with a build whose brain never comes up waits for the trial and
// reports the rollback; with a build that cannot even start the daemon it
// rolls back itself and brings the daemon up on the previous build. Either
// way every daemon process then runs the previous build.
TEST_F(UpdateCommands, FinishReportsARollbackAndFailsWithIt) {
  trust_signer();
  const std::string old_bytes = read_bytes(exe());
  // Runs the daemon's broker on a build of its own but fails every brain.
  const fs::path release_broker = kyt.root() / "release-broker";
  write_bytes(release_broker, this_build_renewed());
  fs::permissions(release_broker, fs::perms::owner_all);
  const std::string brain_fails = fmt::format("#!/bin/sh\n[ \"$2\" = brain ] && exit 1\nexec {} \"$@\"\n",
                                              release_broker.string());
  struct Case {
    std::string name;
    std::string build;
    bool start_fails;  // the daemon cannot start on it
  };
  // Cannot bring the daemon up either: it hangs in place of serving.
  const fs::path candidate_pid = kyt.root() / "candidate.pid";
  const std::string hangs = fmt::format("#!/bin/sh\necho $$ > {}\nexec sleep 600\n", candidate_pid.string());
  const std::vector<Case> cases{
      {"brain fails", brain_fails, false},
      {"nothing runs", failing, true},
      {"hangs", hangs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(releases());
    publish(metadata_json({}, c.build), c.build);
    ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
    auto started = run({"daemon", "start"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    StopDaemonAtExit stop{[&] { (void)run({"daemon", "stop", "--force"}); }, kyt.kyt_home()};

    auto finish = run({"update", "apply", "--finish"});
    EXPECT_EQ(finish.exit_code, 1) << finish.out << log();
    EXPECT_EQ(finish.out, "");
    EXPECT_EQ(finish.err.find("\nDAEMON_START_FAIL: ") != std::string::npos, c.start_fails) << finish.err;
    EXPECT_TRUE(finish.err.ends_with("UPDATE_ROLLED_BACK:v0.31.0 failed to come up and was rolled back \u2014 the "
                                     "daemon runs the previous build again and v0.31.0 stays quarantined.\n"))
        << finish.err << log();
    // The daemon puts the previous build back before it records the
    // rollback, and --finish tells it from the build: the record follows.
    EXPECT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 10s)) << applied_state();
    EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
    const auto status = run({"daemon", "status"});
    EXPECT_TRUE(status.out.starts_with("daemon: running")) << status.out << status.err;
    // The broker and its brain both run the installed, previous build.
    EXPECT_EQ(image_of(broker_pid()), exe()) << log();
    EXPECT_TRUE(kyt::testing::eventually([&] { return brain_pid() > 0 && image_of(brain_pid()) == exe(); }, 30s))
        << log();
    if (c.build == hangs) {
      // The candidate that never came up was ended, with the data home it had.
      const pid_t hung = static_cast<pid_t>(std::atol(read_bytes(candidate_pid).c_str()));
      ASSERT_GT(hung, 0);
      EXPECT_TRUE(kyt::testing::eventually([&] { return process_gone(hung); }, 10s)) << "pid " << hung;
      EXPECT_NE(status.out.find("update: v0.31.0 (release 7) was rolled back at "), std::string::npos) << status.out;
      EXPECT_NE(status.out.find(": it could not start the daemon"), std::string::npos) << status.out;
    }
  }
}

// After a rollback `kyt daemon status` names the build the daemon's broker
// runs, by the bytes its process runs: the rolled-back build itself (one
// installed with the daemon down and tried by `kyt daemon start`, whose
// brain never gets ready), or the build it started with before a good update
// and a failing one, each with a plain apply.
TEST_F(UpdateCommands, StatusAfterARollbackNamesTheBuildTheBrokerRuns) {
  trust_signer();
  const std::string original = read_bytes(exe());
  const std::string renewed = this_build_renewed();
  const auto image_digest = [&] { return proto::sha256_hex(read_bytes(fmt::format("/proc/{}/exe", broker_pid()))); };
  {
    SCOPED_TRACE("the broker runs the rolled-back build");
    publish(metadata_json({}, renewed), renewed);
    ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
    ASSERT_EQ(run({"update", "apply"}).exit_code, 0);
    // No brain can say it is ready: the trial of the new build times out.
    fs::create_directories(kyt.kyt_home() / "brain.ready" / "held");
    const auto started = run({"daemon", "start"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    StopDaemonAtExit stop{[&] { (void)run({"daemon", "stop", "--force"}); }, kyt.kyt_home()};
    ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 90s)) << applied_state() << log();
    EXPECT_EQ(image_digest(), proto::sha256_hex(renewed));
    const auto status = run({"daemon", "status"});
    EXPECT_NE(status.out.find(" \u2014 the previous build is installed and runs in the daemon's brain again, but the "
                              "daemon's broker still runs v0.31.0 (release 7): `kyt daemon stop --force`, then `kyt "
                              "daemon start`, runs the previous build in every daemon process. v0.31.0 (release 7) "
                              "stays quarantined.\n"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("\nbroker image: 0.30.5 (running) \u2014 the build of v0.31.0 (release 7), which was "
                              "rolled back; installed is 0.30.5, the previous build: "),
              std::string::npos)
        << status.out;
    EXPECT_EQ(status.out.find("still on the previous version"), std::string::npos) << status.out;
  }
  fs::remove_all(kyt.kyt_home() / "brain.ready");
  fs::remove_all(releases());
  {
    SCOPED_TRACE("the broker runs the build it started with");
    publish(metadata_json({.version = 8}, renewed), renewed);
    ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
    const auto started = run({"daemon", "start"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    StopDaemonAtExit stop{[&] { (void)run({"daemon", "stop", "--force"}); }, kyt.kyt_home()};
    ASSERT_EQ(run({"update", "apply"}).exit_code, 0);
    ASSERT_TRUE(kyt::testing::eventually([&] { return read_bytes(releases() / "applied.json") == R"({"version":8})"; }, 60s)) << applied_state() << log();
    publish(metadata_json({.version = 9}, failing), failing);
    ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
    ASSERT_EQ(run({"update", "apply"}).exit_code, 0);
    ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 120s)) << applied_state() << log();
    EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(renewed));
    EXPECT_EQ(image_digest(), proto::sha256_hex(original));
    const auto status = run({"daemon", "status"});
    EXPECT_NE(status.out.find(" \u2014 the previous build is installed and runs in the daemon's brain again; the "
                              "daemon's broker still runs the build it started with, from before the previous one "
                              "(`kyt daemon stop --force`, then `kyt daemon start`, runs the previous build in every "
                              "daemon process). v0.31.0 (release 9) stays quarantined.\n"),
              std::string::npos)
        << status.out;
    EXPECT_EQ(status.out.find("broker still runs v0.31.0"), std::string::npos) << status.out;
  }
}

// The install folder fills while a failing build is on trial: the rollback
// still puts the previous executable back, and only then says rolled-back.
TEST_F(UpdateOnSmallDisks, ARollbackOnAFullInstallFolderRestoresThePreviousBuild) {
  ASSERT_NO_FATAL_FAILURE(mount_small_disk(bin_dir()));
  if (IsSkipped()) return;
  fs::copy_file(testing::kyt_binary(), exe());
  const std::string old_bytes = read_bytes(exe());
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(failing));

  ASSERT_EQ(run({"update", "apply"}).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(fill_disk(bin_dir()));
  ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 120s)) << applied_state() << log();
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes)) << log();
  EXPECT_EQ(log().find("ROLLBACK_RESTORE_FAIL"), std::string::npos) << log();
  EXPECT_EQ(run({"--version"}).exit_code, 0);
  EXPECT_EQ(run({"whoami"}).exit_code, 0);
}

// The data home fills while a build is on trial whose brain never gets ready
// (it stops itself and stays stopped): the trial times out and the rollback
// puts the previous build back but cannot record it. What --finish and
// `update apply` say follows the installed build, no trial is started again
// for the build that is no longer installed, and once there is room the
// daemon records the rollback with when and why.
TEST_F(UpdateOnSmallDisks, ADataHomeThatFillsDuringATrialLeavesTrueAnswers) {
  ASSERT_NO_FATAL_FAILURE(mount_small_disk(kyt.kyt_home()));
  if (IsSkipped()) return;
  const std::string old_bytes = read_bytes(exe());
  const fs::path held = kyt.root() / "brain-held";
  // Runs the daemon on the previous build; its brain holds itself (SIGSTOP).
  const std::string held_brain =
      fmt::format("#!/bin/sh\n[ \"$2\" = brain ] && : > {} && kill -STOP $$\nexec {} \"$@\"\n", held.string(),
                  (bin_dir() / "kyt.old-7").string());
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(held_brain));

  // --finish waits for the verdict of a 30 s trial.
  auto finishing = std::async(std::launch::async, [&] { return run({"update", "apply", "--finish"}, {}, 150s); });
  ASSERT_TRUE(kyt::testing::eventually([&] { return fs::exists(held); }, 60s)) << log();
  ASSERT_NO_FATAL_FAILURE(fill_disk(kyt.kyt_home()));
  const auto finish = finishing.get();
  EXPECT_EQ(finish.exit_code, 1) << finish.out << finish.err;
  EXPECT_EQ(finish.out, "");
  EXPECT_TRUE(finish.err.ends_with("UPDATE_ROLLED_BACK:v0.31.0 failed to come up and was rolled back \u2014 the "
                                   "daemon runs the previous build again and v0.31.0 stays quarantined.\n"))
      << finish.err;
  // The previous build is back; the full data home kept the record pending.
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  ASSERT_NE(applied_state().find(R"("phase":"applied-pending")"), std::string::npos) << applied_state();

  auto apply = run({"update", "apply"});
  EXPECT_EQ(apply.exit_code, 1) << apply.out;
  EXPECT_EQ(apply.out, "");
  // The daemon's settle of the folder, or its retry of the record, may hold
  // the folder's lock a moment: the apply then says it waits for it, first.
  std::string_view refused = apply.err;
  if (refused.starts_with("This data home's daemon (pid ")) {
    EXPECT_NE(refused.find(", settling an update or rolling one back) is changing " + bin_dir().string() +
                           "; waiting for it to finish, at most 120 s\u2026\n"),
              std::string::npos)
        << apply.err;
    refused.remove_prefix(refused.find('\n') + 1);
  }
  EXPECT_TRUE(refused.starts_with("UPDATE_APPLY_QUARANTINED:v7 ")) << apply.err;
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));

  // With room again, the running daemon records the rollback, with when
  // and why, and tries no build that is not installed.
  fs::remove(kyt.kyt_home() / "filler");
  ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 60s)) << applied_state() << log();
  const auto told = run({"daemon", "status"});
  EXPECT_NE(told.out.find("\nupdate: v0.31.0 (release 7) was rolled back at "), std::string::npos) << told.out;
  EXPECT_NE(told.out.find(" UTC: it was not ready within 30 s; the data home was full, so a brain could not write "
                          "brain.ready, which says it is ready \u2014 the daemon runs the previous build again"),
            std::string::npos)
      << told.out;
  EXPECT_EQ(log().find("BRAIN_PROMOTE_REJECTED"), std::string::npos) << log();
  // The one trial that timed out (its line may be lost to the full disk).
  const std::string text = log();
  const std::string_view timeout = "BRAIN_TRIAL_TIMEOUT";
  EXPECT_EQ(text.find(timeout, text.find(timeout) + 1), std::string::npos) << text;
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  const auto status = run({"daemon", "status"});
  EXPECT_TRUE(status.out.starts_with("daemon: running")) << status.out << status.err;
}

// With no room in the data home for the record that arms the trial and the
// rollback, apply refuses and leaves the executable alone.
TEST_F(UpdateOnSmallDisks, AFullDataHomeRefusesTheSwap) {
  ASSERT_NO_FATAL_FAILURE(mount_small_disk(kyt.kyt_home()));
  if (IsSkipped()) return;
  trust_signer();
  publish(metadata_json({}, failing), failing);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  const std::string old_bytes = read_bytes(exe());
  ASSERT_NO_FATAL_FAILURE(fill_disk(kyt.kyt_home()));

  auto r = run({"update", "apply"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "UPDATE_APPLY_FAIL:record applied-state.json (nothing installed): No space left on device (os error "
                   "28)\n");
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  EXPECT_FALSE(fs::exists(bin_dir() / "kyt.old-7"));
  EXPECT_EQ(run({"--version"}).exit_code, 0);
}

// The install folder's disk has no room left once a promoted release keeps
// its previous build: the next apply fails naming that kept build and the
// room it holds, and changes nothing.
TEST_F(UpdateOnSmallDisks, AnApplyWithNoRoomNamesTheKeptBuildThatHoldsIt) {
  // Room for two builds: the installed one and the one a promotion keeps.
  const auto build_mb = static_cast<int>(fs::file_size(testing::kyt_binary()) >> 20);
  ASSERT_NO_FATAL_FAILURE(mount_small_disk(bin_dir(), 2 * build_mb + 40));
  if (IsSkipped()) return;
  fs::copy_file(testing::kyt_binary(), exe());
  const std::string renewed = this_build_renewed();
  trust_signer();
  publish(metadata_json({.version = 6}, renewed), renewed);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  daemon_stop_here_.emplace([this] { (void)run({"daemon", "stop", "--force"}); }, kyt.kyt_home());
  const auto finish = run({"update", "apply", "--finish"}, {}, 120s);
  ASSERT_EQ(finish.exit_code, 0) << finish.out << finish.err;
  const fs::path kept = bin_dir() / "kyt.old-6";
  ASSERT_TRUE(fs::exists(kept));
  const std::string renewed_again = renewed + std::string(8, '\0');
  publish(metadata_json({.version = 7}, renewed_again), renewed_again);
  ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(fill_disk(bin_dir()));

  const auto refused = run({"update", "apply"});
  EXPECT_EQ(refused.exit_code, 1) << refused.out;
  EXPECT_NE(refused.err.find("No space left on device"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(fmt::format("; the disk's room is held by {} (", kept.string())), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find(" MiB, a previous build kept for a rollback)"), std::string::npos) << refused.err;
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(renewed));
  EXPECT_TRUE(fs::exists(kept));
}

// A daemon killed while a failing build is on trial leaves a `kyt` that
// cannot run; the command the help names, a start of the kept previous
// build, finishes the trial and rolls it back.
TEST_F(UpdateCommands, AKillDuringAFailingTrialIsRecoveredFromTheKeptBuild) {
  const std::string old_bytes = read_bytes(exe());
  const fs::path kept = bin_dir() / "kyt.old-7";
  ASSERT_NO_FATAL_FAILURE(kill_the_daemon_during_a_failing_trial());
  EXPECT_NE(applied_state().find(R"("phase":"applied-pending")"), std::string::npos) << applied_state();
  EXPECT_EQ(run({"--version"}).exit_code, 1);

  const auto help = run({"update", "--help"}, kept);
  EXPECT_NE(help.out.find("kyt.old-<version> daemon start"), std::string::npos) << help.out;
  auto recover = run({"daemon", "start"}, kept);
  ASSERT_EQ(recover.exit_code, 0) << recover.err;
  ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 120s)) << applied_state() << log();
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  EXPECT_EQ(run({"--version"}).exit_code, 0);
  const auto status = run({"daemon", "status"});
  EXPECT_TRUE(status.out.starts_with("daemon: running")) << status.out << status.err;
}

}  // namespace
}  // namespace kyt::cli::test

namespace kyt::cli::test {
namespace {

// The way back by hand after a daemon killed during a failing trial: the
// kept build moved back over `kyt` is the build this data home ran, and
// status says so, naming no other data home.
TEST_F(UpdateCommands, AWayBackByHandAfterAKilledTrialNamesNoOtherDataHome) {
  const std::string old_bytes = read_bytes(exe());
  const fs::path kept = bin_dir() / "kyt.old-7";
  ASSERT_NO_FATAL_FAILURE(kill_the_daemon_during_a_failing_trial());
  (void)run({"daemon", "stop", "--force"}, kept);
  fs::rename(kept, exe());
  ASSERT_EQ(run({"daemon", "start"}).exit_code, 0);
  StopDaemonAtExit stop{[&] { (void)run({"daemon", "stop", "--force"}); }, kyt.kyt_home()};
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 60s)) << applied_state() << log();
  const auto status = run({"daemon", "status"});
  EXPECT_EQ(status.out.find("another data home"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\nupdate: v0.31.0 (release 7) was rolled back"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace kyt::cli::test
