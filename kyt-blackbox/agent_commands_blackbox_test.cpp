// The real `kyt` binary: how-to, spool-audit, notif list / dismiss and
// subnet notify.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "kyt-store/epoch_counter.h"
#include "kyt-store/notif_store.h"
#include "test-support/kyt_env.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::KytTest;

// Runs the kyt program as a separate process and checks its exit code, standard output and
// standard error, mostly by exact text or prefix. Each test gets a fresh fixture object, and the
// steps within a test depend on each other: what one run leaves in the home folder is what the
// next one reads. Where a command's output alone can't set up or prove a case, the tests write
// identity and perch files by hand or open the notification store in this process.
class AgentCommands : public KytTest {};

// The two JSON shapes complement each other: without a topic, "topic" is null and the names are
// listed; with one, "topics" is empty and "body" holds the text.
TEST_F(AgentCommands, HowToListsAndPrintsTopics) {
  auto r = kyt.run({"how-to"}, {{"NO_COLOR", "1"}});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_NE(r.out.find("  subnet  pair machines"), std::string::npos) << r.out;
  r = kyt.run({"--json", "how-to"}, {{"NO_COLOR", "1"}});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_NE(r.out.find("\"topic\": null"), std::string::npos) << r.out;
  // Matches across line breaks, so it fixes the order of the topics and also the four-space
  // indentation of the JSON.
  EXPECT_NE(r.out.find("\"ready\",\n    \"send\",\n    \"subnet\",\n    \"live\""), std::string::npos) << r.out;

  r = kyt.run({"--json", "how-to", "send"});
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_NE(r.out.find("\"topics\": []"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"body\": \"# how-to: send — deliver messages"), std::string::npos) << r.out;

  r = kyt.run({"how-to", "ready"}, {{"NO_COLOR", "1"}});
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_NE(r.out.find("READY:<id>"), std::string::npos) << r.out;

  // Topic names are case-sensitive. An unknown one exits with 2, and the list of valid topics goes
  // to standard error so that standard output stays empty.
  r = kyt.run({"how-to", "Send"}, {{"NO_COLOR", "1"}});
  EXPECT_TRUE(r.exited_with(2)) << r.describe();
  EXPECT_EQ(r.out, "");
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(r.err.rfind("NO_SUCH_TOPIC:Send — topics:\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("  live    run as a live agent"), std::string::npos) << r.err;
}

// A sudo line of every topic keeps the caller's data home and runtime
// folder, in the one form the README uses.
TEST_F(AgentCommands, HowToSudoLinesKeepTheDataHome) {
  const std::string form = "sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt ";
  std::size_t seen = 0;
  for (const char* topic : {"ready", "send", "subnet", "live"}) {
    auto r = kyt.run({"how-to", topic}, {{"NO_COLOR", "1"}});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    // The accepted form has an option between "sudo" and "kyt", so a bare "sudo kyt" can only come
    // from a line that would drop the caller's folders.
    EXPECT_EQ(r.out.find("sudo kyt"), std::string::npos) << topic << ":\n" << r.out;
    // Searching again from at + 1 steps past the match just counted, so each occurrence adds one;
    // the total runs over all four topics.
    for (auto at = r.out.find(form); at != std::string::npos; at = r.out.find(form, at + 1)) ++seen;
  }
  EXPECT_GE(seen, 5u);  // subnet's create, show-code, join, revoke and leave
}

TEST_F(AgentCommands, SpoolAuditShowsRowsAndTakers) {
  // Auditing an id that has no spool succeeds with zero rows and must not create its folder as a
  // side effect.
  auto r = kyt.run({"spool-audit", "ghost"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "spool audit for ghost — 0 row(s)\n");
  EXPECT_EQ(kyt.run({"spool-audit", "ghost", "--json"}).out, "[]\n");
  EXPECT_FALSE(fs::exists(kyt.kyt_home() / "ulkery" / "ghost"));

  r = kyt.run({"spool-audit", "../x"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err.rfind("SPOOL_AUDIT_FAIL:../x: ", 0), 0u) << r.err;
  // From a perch folder under "ulkery", "../x" would lead to "x" directly in the home, so that is
  // where a stray folder would show up.
  EXPECT_FALSE(fs::exists(kyt.kyt_home() / "x"));
  EXPECT_FALSE(fs::exists(kyt.kyt_home() / "ulkery"));

  ASSERT_TRUE(kyt.run({"ready", "alpha", "--once"}).exited_with(0));
  ASSERT_EQ(kyt.run({"send", "alpha", "--from", ""}, {}, std::string("one")).exit_code, 0);
  ASSERT_EQ(kyt.run({"send", "alpha", "--from", "scout"}, {}, std::string("two")).exit_code, 0);
  // Position matters: this run comes after "one" and "two" and before "three", which is why the
  // audit shows two taken rows and one pending.
  auto once = kyt.run({"ready", "alpha", "--once"}, {{"ULK_SESSION_ID", "s1"}});
  ASSERT_TRUE(once.exited_with(0));
  ASSERT_EQ(kyt.run({"send", "alpha", "--from", "scout"}, {}, std::string("three")).exit_code, 0);

  r = kyt.run({"spool-audit", "alpha"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "spool audit for alpha — 3 row(s)");
  std::getline(lines, line);
  // An empty --from is reported as "cli". The checks on taken rows stop at "pid=" because the
  // process number differs from run to run.
  EXPECT_EQ(line.rfind("  #1 from=cli", 0), 0u) << line;
  EXPECT_NE(line.find(" taken by relay-backlog sid=- pid="), std::string::npos) << line;
  std::getline(lines, line);
  // The taker's sid stays "-" (null in JSON) even though the run that took the rows had
  // ULK_SESSION_ID set to s1.
  EXPECT_EQ(line.rfind("  #2 from=scout taken by relay-backlog sid=- pid=", 0), 0u) << line;
  std::getline(lines, line);
  EXPECT_EQ(line, "  #3 from=scout pending");

  r = kyt.run({"spool-audit", "alpha", "--json"});
  EXPECT_NE(r.out.find("\"taken_leg\": \"relay-backlog\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"taken_sid\": null"), std::string::npos) << r.out;
}

TEST_F(AgentCommands, NotificationsListDismissAndNotifyWithoutSubnets) {
  // Rows go to standard output and the count to standard error, so an empty list prints nothing a
  // script would read as a row.
  auto r = kyt.run({"notif", "list"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "NOTIFS:0\n");
  r = kyt.run({"--json", "notif", "list"});
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_NE(r.out.find("\"notifs\": []"), std::string::npos) << r.out;

  {
    // The block bounds the lifetimes: the store and counter are destroyed first, then env, all
    // before the binary runs again on the same home.
    auto env = kyt.enter();
    auto store = store::NotifStore::open();
    ASSERT_TRUE(store);
    auto epoch = store::EpochCounter::open();
    ASSERT_TRUE(store->post("node", epoch, "lab", "agent", "scout@node", "first line\r\nmore"));
  }
  r = kyt.run({"notif", "list", "--subnet", "lab"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  // Must stop the test here: without a tab, find returns npos and the whole output would be taken
  // for the id.
  ASSERT_NE(r.out.find('\t'), std::string::npos) << r.out;
  std::string id = r.out.substr(0, r.out.find('\t'));
  // The posted body had "\r\n" in it: the carriage return is gone and the second line is indented
  // by two spaces, so it can't pass for a new row.
  EXPECT_EQ(r.out, id + "\tlab\tfresh\tscout@node\tfirst line\n  more\n");
  EXPECT_EQ(r.err, "NOTIFS:1\n");

  r = kyt.run({"notif", "dismiss", id});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "DISMISSED:" + id + "\n");
  // The second dismissal of the same id fails, with one message covering both unknown and already
  // dismissed ids. The row itself isn't deleted and is still listed with its new state.
  r = kyt.run({"notif", "dismiss", id});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "UNKNOWN_OR_DISMISSED:" + id + "\n");
  EXPECT_NE(kyt.run({"notif", "list", "--subnet", "lab"}).out.find("\tdismissed\t"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case supplies what the one before lacked, which pins the order of the checks: issuer
  // first, then target, then membership of the target subnet.
  const std::vector<Case> cases = {
      {{"subnet", "notify", "hello"}, "NO_SELF: notify needs an issuer (--from <id> or $ULK_SESSION_ID)\n"},
      {{"subnet", "notify", "hello", "--from", "scout"},
       "NO_HOME_SUBNET: the issuer has no home subnet — pass --target <subnet>\n"},
      {{"subnet", "notify", "hello", "--from", "scout", "--target", "lab"}, "NO_SUBNET:lab — this node is not a member\n"},
  };
  for (const Case& c : cases) {
    r = kyt.run(c.args);
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// A notification carries another node's text: the list shows it without
// C1 or bidirectional controls, and the JSON form keeps it whole, escaped.
TEST_F(AgentCommands, NotificationTextFromElsewhereIsShownWithoutControls) {
  {
    auto env = kyt.enter();
    auto store = store::NotifStore::open();
    ASSERT_TRUE(store);
    auto epoch = store::EpochCounter::open();
    // Holds U+202E in the sender, and U+009B, U+0080, U+009F, U+200E, U+061C and U+200F in the
    // body. The literal is split after some escapes because a hex escape takes in every hex digit
    // that follows: "\x9b2J" would read the 2 as part of the byte.
    ASSERT_TRUE(store->post("node", epoch, "lab", "agent", "admin\xe2\x80\xaegpj.exe@node",
                            "csi\xc2\x9b" "2J end\xc2\x80\xc2\x9f marks A\xe2\x80\x8e" "B\xd8\x9c" "C\xe2\x80\x8f" "D"));
  }
  auto r = kyt.run({"notif", "list", "--subnet", "lab"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  // Only the control characters vanish, with nothing put in their place; the visible "2J" after
  // U+009B stays.
  EXPECT_TRUE(r.out.ends_with("\tlab\tfresh\tadmingpj.exe@node\tcsi2J end marks ABCD\n")) << r.out;
  r = kyt.run({"--json", "notif", "list", "--subnet", "lab"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_NE(r.out.find(R"(admin\u202egpj.exe@node)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"(csi\u009b2J end\u0080\u009f marks A\u200eB\u061cC\u200fD)"), std::string::npos) << r.out;
  // These are the lead bytes of the posted controls in UTF-8, so finding none of them shows that
  // no control was also written raw.
  EXPECT_EQ(r.out.find("\xc2"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\xd8"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\xe2"), std::string::npos) << r.out;
}

TEST_F(AgentCommands, SubnetNotifySurfacesToLiveLocalPerchOrStaysPending) {
  const fs::path home = kyt.kyt_home();
  fs::create_directories(home / "identity");
  std::ofstream(home / "identity" / "subnet.json")
      << R"({"subnets":[{"name":"lab","seed_hex":"0000000000000000000000000000000000000000","epoch":0,"created":"1"}]})";
  // Opening the file for output truncates it, so a second call replaces the record. The two
  // notifies therefore differ only in the perch's status.
  auto perch = [&](const std::string& status) {
    fs::create_directories(home / "ulkery" / "scout");
    std::ofstream(home / "ulkery" / "scout" / "info.json")
        << R"({"id":"scout","started":"100","pid":0,"session_id":"s","state":"ready_agent","status":")" << status
        << R"(","home_subnet":"lab"})";
  };
  perch("offline");
  // No --target is needed here because scout's record names lab as its home subnet.
  auto r = kyt.run({"subnet", "notify", "first", "--from", "scout"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(r.out.starts_with("NOTIF_PENDING:")) << r.out;
  EXPECT_TRUE(r.out.ends_with(" (no live endpoint in lab; surfaces at the next boundary)\n")) << r.out;

  perch("online");
  r = kyt.run({"subnet", "notify", "second", "--from", "scout"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(r.out.starts_with("NOTIFIED:")) << r.out;
  EXPECT_TRUE(r.out.ends_with(" -> scout\n")) << r.out;
  // "NOTIFIED:" is 9 characters long. In "NOTIFIED:ab -> scout" the first space is at 11, so 11 -
  // 9 = 2 characters, "ab", are taken.
  std::string id = r.out.substr(9, r.out.find(' ') - 9);

  r = kyt.run({"notif", "list"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // The delivered notification counts as seen once, while the one sent when the perch was offline
  // is still fresh.
  EXPECT_NE(r.out.find(id + "\tlab\tseen:1\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\tlab\tfresh\t"), std::string::npos) << r.out;
  // The notify event waits in scout's spool.
  r = kyt.run({"ready", "scout", "--once"});
  EXPECT_NE(r.out.find("notif_id=\"" + id + "\" subnet=\"lab\""), std::string::npos) << r.describe();
  EXPECT_NE(r.out.find("second"), std::string::npos) << r.describe();
}

// The node's counter file going back (restored from a backup, or damaged
// and read as 0) mints no notification id that is stored already: every
// notify after it is stored and listed beside the earlier ones.
TEST_F(AgentCommands, NotifiesAfterTheNodeCounterWentBackAreEachStored) {
  const fs::path home = kyt.kyt_home();
  fs::create_directories(home / "identity");
  std::ofstream(home / "identity" / "subnet.json")
      << R"({"subnets":[{"name":"lab","seed_hex":"0000000000000000000000000000000000000000","epoch":0,"created":"1"}]})";
  std::vector<std::string> ids;
  for (const char* counter : {"", "0", "garbage"}) {
    // The empty entry leaves the counter file alone for the first notify; the other two overwrite
    // it with a lower value and with text that isn't a number.
    if (*counter != '\0') std::ofstream(home / "identity" / "epoch") << counter;
    auto r = kyt.run({"subnet", "notify", std::string("after ") + counter, "--from", "scout", "--target", "lab"});
    ASSERT_TRUE(r.exited_with(0)) << counter << ": " << r.describe();
    ASSERT_TRUE(r.out.starts_with("NOTIF_PENDING:")) << r.out;
    // "NOTIF_PENDING:" is 14 characters long, and the id runs from there to the first space.
    ids.push_back(r.out.substr(14, r.out.find(' ') - 14));
  }
  auto r = kyt.run({"notif", "list", "--subnet", "lab"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  for (const auto& id : ids) EXPECT_NE(r.out.find(id + "\tlab\t"), std::string::npos) << id << "\n" << r.out;
  // Comparing each pair is needed because the search above would also succeed if two notifies
  // shared one id and one row.
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[2]);
}

// The issuer must be an endpoint id and the body UTF-8 text of at most
// 65536 bytes once trimmed; a refused notification is not stored.
TEST_F(AgentCommands, SubnetNotifyRefusesABadIssuerOrBody) {
  const fs::path home = kyt.kyt_home();
  fs::create_directories(home / "identity");
  std::ofstream(home / "identity" / "subnet.json")
      << R"({"subnets":[{"name":"lab","seed_hex":"0000000000000000000000000000000000000000","epoch":0,"created":"1"}]})";
  // Ends with --from so that each case only has to append its issuer. With no body argument, the
  // text comes from standard input.
  const std::vector<std::string> to_lab{"subnet", "notify", "--target", "lab", "--from"};
  struct Case {
    std::string from;
    std::optional<std::string> body;  // standard input
    std::string err;                  // exact, or a prefix when it ends in "…"
  };
  const std::string most(65'536, 'x');
  const std::vector<Case> cases{
      {"x\x1b[31my", "hi", "INVALID_ID:x[31my: endpoint id has a disallowed character '\\u{1b}' at position 1 …"},
      {"../x", "hi", "INVALID_ID:../x: endpoint id has a disallowed character '.' at position 0 …"},
      {"scout", std::string("caf\xe9\n"), "BODY_NOT_UTF8: the body is not UTF-8 text\n"},
      {"scout", " \n\t", "EMPTY_BODY: nothing to notify\n"},
      {"scout", most + "y", "BODY_TOO_LARGE: 65537 bytes; a notification body holds at most 65536\n"},
      {"scout", std::string(1'500'000, 'z'), "BODY_TOO_LARGE: 1500000 bytes; a notification body holds at most 65536\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = to_lab;
    args.push_back(c.from);
    auto r = kyt.run(args, {}, c.body);
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.out, "");
    // The "…" marker takes three bytes in UTF-8, hence the 3 removed from the end before comparing
    // the prefix.
    if (c.err.ends_with("…"))
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 3)) && r.err.ends_with("\n")) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(kyt.run({"notif", "list"}).err, "NOTIFS:0\n");

  // The longest body, with white space around it, is posted whole.
  std::vector<std::string> args = to_lab;
  args.push_back("scout");
  // The raw input is 2 + 65536 + 2 = 65540 bytes, over the limit, and passes only because trimming
  // comes before the size check.
  auto r = kyt.run(args, {}, "\n " + most + " \n");
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(r.out.starts_with("NOTIF_PENDING:")) << r.out;
  auto env = kyt.enter();
  auto store = store::NotifStore::open();
  ASSERT_TRUE(store);
  auto rows = store->list_for_subnet("lab");
  ASSERT_TRUE(rows);
  // Exactly one row also confirms that none of the refused attempts reached the store.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().body, most);
}

}  // namespace
}  // namespace kyt::cli
