/*
 * Tests message injection and adapter swaps against a real broker, with `cat` as the hosted
 * program and small shell scripts as translation binaries. A typed message shows up as session
 * output twice, once as the terminal's echo and once repeated by cat, which is why output is
 * awaited in pairs. Idleness is driven by creating or removing the perch's marker file. The later
 * tests go through the delivery functions, which read the perch's info file, its ready marker and
 * its spool before they turn to the broker.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "kyt-broker/broker_endpoint_ops.h"
#include "kyt-broker/broker_test_support.h"
#include "kyt-codec/base64.h"
#include "kyt-delivery/endpoint_injection.h"
#include "kyt-store/spool.h"
#include "test-support/fifo_reader_guard.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon::testing {
namespace {

using proto::EndpointInjected;

// Gives an empty string for other events and for payloads that do not decode, so a reader can
// append the result of each event it gets.
std::string output_of(const proto::Envelope& e) {
  if (e.kind != "output") return {};
  auto out = json::from_value<proto::OutputEvent>(e.payload);
  if (!out) return {};
  auto bytes = proto::base64_decode(out->data_b64);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A binary that types "typed-by-binary" and Enter for every message.
const std::vector<std::string> kTyper{
    "sh", "-c",
    R"(while read l; do case "$l" in *'"event"'*) printf '%s\n' '{"text":"typed-by-binary"}' '{"key":"enter"}' '{"commit":true}';; esac; done)"};
// A binary whose output is gone: every message faults it.
const std::vector<std::string> kMute{"sh", "-c", "exec 1>&-; cat > /dev/null"};

// A respawn budget of 1 lets the fault test reach the give-up path after a single rebuild.
class EndpointInputTest : public BrokerFixture {
 protected:
  static void SetUpTestSuite() {
    enter_world({{"KYT_INJECT_SETTLE_MS", "0"}, {"KYT_TRANSLATE_RESPAWN_BUDGET", "1"}});
  }

  // Spawns `cat` for `endpoint` with the translation binary `words`.
  std::uint64_t spawn_cat(TestBrokerClient& c, const std::string& endpoint,
                          std::optional<std::vector<std::string>> words) {
    // The perch has to exist before set_idle can create a marker file in it.
    make_perch(endpoint);
    proto::SpawnReq req;
    req.program = "cat";
    req.rows = 24;
    req.cols = 80;
    req.endpoint = endpoint;
    req.translation_binary = std::move(words);
    auto spawned = c.call<proto::Spawned>("spawn", json::to_value(req), "spawned");
    EXPECT_TRUE(spawned);
    return spawned ? spawned->session_id : 0;
  }
  // The broker looks only at whether the marker exists, so the byte written to it does not matter.
  static void set_idle(const std::string& endpoint, bool idle) {
    const auto marker = store::idle_marker_path(endpoint);
    if (idle) {
      std::ofstream(marker).put('\n');
    } else {
      std::filesystem::remove(marker);
    }
  }
  static std::optional<EndpointInjected> inject(TestBrokerClient& c, const std::string& endpoint,
                                                std::string_view text, bool native = false) {
    return c.call<EndpointInjected>(
        "endpoint-input", json::to_value(proto::EndpointInputReq{endpoint, proto::base64_encode(text), native}),
        "endpoint-injected");
  }
  // Reads the controller's output until `needle` has been seen `times` times.
  static bool output_shows(TestBrokerClient& c, std::string_view needle, int times = 1) {
    // Starts empty on each call, so output read by an earlier call is not counted again: two typed
    // messages are awaited as 2 and 2, not as 2 and 4.
    std::string all;
    for (;;) {
      auto e = c.read();
      if (!e) return false;
      all += output_of(*e);
      // The whole text is counted anew after each event, because one occurrence may be split over
      // two of them.
      int n = 0;
      for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
      if (n >= times) return true;
    }
  }
};

TEST_F(EndpointInputTest, OutcomesByIdlenessNativeAndBinary) {
  auto ctl = client();
  auto a = client();
  // The output of ep-typer is read from ctl, the connection that spawned it, while the injection
  // replies are read from a.
  spawn_cat(ctl, "ep-typer", kTyper);
  spawn_cat(a, "ep-plain", std::nullopt);

  // No hosted session at all.
  EXPECT_EQ(inject(a, "ep-nobody", "x"), (EndpointInjected{"ep-nobody", false, false}));
  // Active: deferred to the spool, unless native with a working binary.
  EXPECT_EQ(inject(a, "ep-typer", "x"), (EndpointInjected{"ep-typer", false, true}));
  EXPECT_EQ(inject(a, "ep-plain", "x"), (EndpointInjected{"ep-plain", false, true}));
  // Native lifts the idle condition but not the need for a binary: with no worker, the active
  // endpoint still gets the deferred answer.
  EXPECT_EQ(inject(a, "ep-plain", "x", true), (EndpointInjected{"ep-plain", false, true}));
  EXPECT_EQ(inject(a, "ep-typer", "x", true), (EndpointInjected{"ep-typer", true, false}));
  // The terminal echoes the typed line and cat repeats it.
  EXPECT_TRUE(output_shows(ctl, "typed-by-binary", 2));
  // Idle: typed; without a binary, nothing to type with.
  set_idle("ep-typer", true);
  set_idle("ep-plain", true);
  EXPECT_EQ(inject(a, "ep-typer", "<EVENT type=\"msg\" from=\"t\">hi</EVENT>\n"),
            (EndpointInjected{"ep-typer", true, false}));
  EXPECT_TRUE(output_shows(ctl, "typed-by-binary", 2));
  // Idle but without a binary sets neither flag: nothing was typed, and activity was not the
  // reason.
  EXPECT_EQ(inject(a, "ep-plain", "x"), (EndpointInjected{"ep-plain", false, false}));
}

TEST_F(EndpointInputTest, BadPayloadsAreErrorsAndTheConnectionStaysOpen) {
  auto a = client();
  // With data_b64 missing, the payload fails to become a typed request, so the operation itself
  // never runs.
  ASSERT_TRUE(a.send("endpoint-input", json::parse(R"({"endpoint":"e"})").value()));
  auto error = a.read_error();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("bad endpoint-input payload: ")) << *error;
  // Here the payload is well formed, and the error comes from the operation's own base64 decoding.
  ASSERT_TRUE(a.send("endpoint-input", json::parse(R"({"endpoint":"e","data_b64":"***"})").value()));
  error = a.read_error();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("bad endpoint-input base64: ")) << *error;
  // An ordinary answer on the same connection shows that neither error closed it.
  EXPECT_EQ(inject(a, "e", "x"), (EndpointInjected{"e", false, false}));
}

TEST_F(EndpointInputTest, AFaultedBinaryIsRespawnedWithinTheBudgetThenGivenUp) {
  auto ctl = client();
  spawn_cat(ctl, "ep-mute", kMute);
  set_idle("ep-mute", true);
  auto a = client();
  // The fault is read from the perch's info file, where it stays until a respawn clears it.
  auto faulted = [] {
    auto info = store::read_info_json(store::perch_dir("ep-mute"));
    return info && info->translation_fault == "binary stdout disconnected";
  };
  // Queued to the first binary, which faults on it.
  EXPECT_EQ(inject(a, "ep-mute", "m1"), (EndpointInjected{"ep-mute", true, false}));
  // Waiting is needed: m2 sent before the first binary has faulted would be queued to that one
  // instead of causing a rebuild.
  ASSERT_TRUE(eventually(faulted));
  // Budget 1: one rebuild, which faults again; then the binary stays down.
  EXPECT_EQ(inject(a, "ep-mute", "m2"), (EndpointInjected{"ep-mute", true, false}));
  // The respawn cleared the mark before m2 was answered, so this wait sees the second binary's
  // fault, not a leftover of the first.
  ASSERT_TRUE(eventually(faulted));
  // The count is now 1 and the budget is 1, so no rebuild is tried and the still faulted worker is
  // passed over.
  EXPECT_EQ(inject(a, "ep-mute", "m3"), (EndpointInjected{"ep-mute", false, false}));
  auto rows = store::Spool::pending_rows(store::perch_dir("ep-mute"));
  ASSERT_TRUE(rows);
  std::vector<std::string> bodies;
  for (const auto& r : *rows) bodies.push_back(r.body);
  // m1 and m2 were accepted and then landed in the spool when their binary faulted.
  EXPECT_EQ(bodies, (std::vector<std::string>{"m1", "m2"}));  // the caller spools m3
}

// An adapter folder whose binary types `word` for every message; no
// translation section when `word` is empty.
void write_adapter(const std::filesystem::path& dir, const std::string& word) {
  std::filesystem::create_directories(dir);
  std::string manifest = "[adapter]\nname = \"app\"\nversion = \"1\"\nmin_kyt_core_version = \"0.30\"\n";
  // The script is named through {adapter_dir}, so the same manifest text works in whichever folder
  // it is installed.
  if (!word.empty()) manifest += "[message-idle-translation-binary]\ncommand = \"/bin/sh {adapter_dir}/tx.sh\"\n";
  std::ofstream(dir / "manifest.toml") << manifest;
  // Each version types its own word, so the session's output tells which script is running.
  std::ofstream(dir / "tx.sh") << "while read l; do case \"$l\" in *'\"event\"'*) printf '%s\\n' '{\"text\":\"" << word
                               << "\"}' '{\"key\":\"enter\"}' '{\"commit\":true}';; esac; done\n";
}

// An installed manifest swapped for a FIFO gives no command at once instead
// of holding the broker until a writer comes.
TEST(TranslationCommandFor, ManifestFifoIsNotWaitedOn) {
  kyt::testing::TempDir dir;
  write_adapter(dir.path(), "typed");
  // Shows that the folder gives a command as it stands, so the empty result later is due to the
  // FIFO alone.
  ASSERT_TRUE(translation_command_for(dir.path()));
  // mkfifo fails on a name that exists, so the regular file has to go first.
  std::filesystem::remove(dir / "manifest.toml");
  ASSERT_EQ(::mkfifo((dir / "manifest.toml").c_str(), 0600), 0);
  EXPECT_TRUE(kyt::testing::returns_without_fifo_writer(
      dir / "manifest.toml", [&] { EXPECT_FALSE(translation_command_for(dir.path())); }));
}

TEST_F(EndpointInputTest, AdapterApplySwapsFilesAndRestartsTheMatchingBinaries) {
  const auto root = world_->kyt_home() / "apply";
  const auto install = root / "install";
  write_adapter(install, "typed-v1");
  auto ctl = client();
  auto other = client();
  // The other adapter's binary lives in its own folder, out of the swap.
  write_adapter(root / "apple", "typed-apple");
  auto start = [&](TestBrokerClient& c, const std::string& endpoint, const std::string& adapter,
                   const std::filesystem::path& folder) {
    make_perch(endpoint);
    // Idle from the start, so plain injections are typed without the native flag.
    set_idle(endpoint, true);
    proto::SpawnReq req;
    req.program = "cat";
    req.rows = 24;
    req.cols = 80;
    req.endpoint = endpoint;
    req.adapter = adapter;
    req.translation_binary = translation_command_for(folder);
    ASSERT_TRUE(req.translation_binary);
    ASSERT_TRUE(c.call<proto::Spawned>("spawn", json::to_value(req), "spawned"));
  };
  // The profile suffix checks that "app:work" is matched by a request for "app".
  start(ctl, "ep-app", "app:work", install);
  start(other, "ep-apple", "apple", root / "apple");
  auto a = client();
  // Connection a hosts no session in this test, so no session output of its own comes ahead of the
  // reply read here.
  auto apply = [&](const std::filesystem::path& staging) {
    EXPECT_TRUE(a.send_record("adapter-apply", proto::AdapterApplyReq{"app", staging.string(), install.string()}));
    return a.read();
  };

  write_adapter(root / "v2", "typed-v2");
  auto reply = apply(root / "v2");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, "applied");
  EXPECT_TRUE(reply->payload.is_null());
  EXPECT_EQ(inject(a, "ep-app", "m"), (EndpointInjected{"ep-app", true, false}));
  // The new word proves both that the file was replaced and that a new binary was started from it.
  EXPECT_TRUE(output_shows(ctl, "typed-v2", 2));
  // "apple" is not the adapter "app": its binary was left running.
  EXPECT_EQ(inject(a, "ep-apple", "m"), (EndpointInjected{"ep-apple", true, false}));
  EXPECT_TRUE(output_shows(other, "typed-apple", 2));

  // A staging folder with a link loop fails the plan; the broker carries on
  // and the binaries come back from the installed manifest.
  write_adapter(root / "bad", "typed-v3");
  // The link bad/up points to the parent folder, which contains bad again, so following it would
  // never end.
  std::filesystem::create_directory_symlink("..", root / "bad" / "up");
  reply = apply(root / "bad");
  ASSERT_TRUE(reply);
  // Stops here on another kind of reply, since the lookup of "message" below is dereferenced
  // without a check.
  ASSERT_EQ(reply->kind, "error");
  const auto message = reply->payload.find("message")->as_string();
  EXPECT_TRUE(message.starts_with("crc swap failed (translations restarted on old version): ")) << message;
  EXPECT_EQ(inject(a, "ep-app", "m"), (EndpointInjected{"ep-app", true, false}));
  // Still v2, not v3: the plan failed, so the swap was not begun and the installed script is
  // unchanged.
  EXPECT_TRUE(output_shows(ctl, "typed-v2", 2));

  // A manifest without the section leaves the sessions without a binary.
  write_adapter(root / "v4", "");
  reply = apply(root / "v4");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, "applied");
  // The swap succeeded but gave no command, so the idle endpoint is left without a worker and
  // neither flag is set.
  EXPECT_EQ(inject(a, "ep-app", "m"), (EndpointInjected{"ep-app", false, false}));

  ASSERT_TRUE(a.send("adapter-apply", json::parse(R"({"adapter":"app"})").value()));
  auto error = a.read_error();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("bad adapter-apply payload: ")) << *error;
}

TEST(TypedMessageText, ControlsAreRemovedButTheFinalLineFeed) {
  // The tab becomes a space; escape, \x03, carriage return and \x7f go, while the harmless-looking
  // "[2J" stays as plain text. The pair \xc2\x9b is one control character in UTF-8 and goes as a
  // whole. The literal is split so that the following c is not read as another hex digit.
  EXPECT_EQ(typed_message_text("a\tb\x1b[2J\x03\r\x7f\xc2\x9b" "c\n"), "a b[2Jc\n");
  // A line feed inside the text is dropped without a space in its place.
  EXPECT_EQ(typed_message_text("one\ntwo"), "onetwo");
  // Other non-ASCII text is kept, and of two line feeds at the end only the last remains.
  EXPECT_EQ(typed_message_text("\xc3\xa9\n\n"), "\xc3\xa9\n");
}

TEST_F(EndpointInputTest, InjectingAMessageTypesItThroughTheBinaryOfAControllableEndpoint) {
  auto ctl = client();
  spawn_cat(ctl, "ep-inj", kTyper);
  const auto root = world_->kyt_home() / "registry";
  std::filesystem::create_directories(root);
  const auto perch = store::perch_dir("ep-inj");
  // Not listening yet: nothing is tried.
  EXPECT_EQ(inject_endpoint_message("ep-inj", "t", "hi", root, false, broker_->socket_name), InjectOutcome{});
  auto info = store::read_info_json(perch);
  ASSERT_TRUE(info);
  info->status = "online";
  // Online and ready but not controllable: the next call must still give the default outcome,
  // which shows that this flag alone holds it back.
  info->controllable = false;
  ASSERT_TRUE(store::write_info_json(perch, *info));
  std::ofstream(perch / "ready").put('\n');
  EXPECT_EQ(inject_endpoint_message("ep-inj", "t", "hi", root, false, broker_->socket_name), InjectOutcome{});
  info->controllable = true;
  ASSERT_TRUE(store::write_info_json(perch, *info));
  // Now the broker is asked. The endpoint is active, so its deferred answer comes back as
  // NotDelivered with the second field true.
  EXPECT_EQ(inject_endpoint_message("ep-inj", "t", "hi", root, false, broker_->socket_name),
            (InjectOutcome{InjectOutcome::Kind::NotDelivered, true}));
  set_idle("ep-inj", true);
  EXPECT_EQ(inject_endpoint_message("ep-inj", "t", "hi", root, false, broker_->socket_name),
            (InjectOutcome{InjectOutcome::Kind::Delivered, false}));
  EXPECT_TRUE(output_shows(ctl, "typed-by-binary", 2));
}

TEST_F(EndpointInputTest, ADrainTypesPendingRowsInOrderAndKeepsWhatWasNotDelivered) {
  auto ctl = client();
  spawn_cat(ctl, "ep-drain", kTyper);
  const auto root = world_->kyt_home() / "registry";
  std::filesystem::create_directories(root);
  const auto perch = store::perch_dir("ep-drain");
  auto info = store::read_info_json(perch);
  ASSERT_TRUE(info);
  info->status = "online";
  info->controllable = true;
  ASSERT_TRUE(store::write_info_json(perch, *info));
  std::ofstream(perch / "ready").put('\n');
  for (auto body : {"r1", "r2", "r3"}) ASSERT_TRUE(store::Spool::enqueue_default(perch, "t", body));
  // Counts the rows still waiting in the spool; a drain lowers it only by the rows it marks as
  // taken.
  auto pending = [&] { return store::Spool::pending_rows(perch).value_or(std::vector<store::PendingRow>{}).size(); };
  // Active: the broker defers the first row, so nothing is marked.
  EXPECT_FALSE(perch_has_pending_messages("ep-drain", root));
  // The result is the number of rows delivered, so a deferred first row gives 0 and leaves all
  // three pending.
  EXPECT_EQ(drain_spool_to_endpoint("ep-drain", root, broker_->socket_name), 0u);
  EXPECT_EQ(pending(), 3u);
  set_idle("ep-drain", true);
  // The same three rows now count as pending messages: the answer depends on the endpoint being
  // idle as well as on the spool.
  EXPECT_TRUE(perch_has_pending_messages("ep-drain", root));
  EXPECT_EQ(drain_spool_to_endpoint("ep-drain", root, broker_->socket_name), 3u);
  EXPECT_EQ(pending(), 0u);
  EXPECT_FALSE(perch_has_pending_messages("ep-drain", root));
  auto audit = store::Spool::audit_rows(perch);
  ASSERT_TRUE(audit);
  // Delivered rows are not deleted: they leave the pending list but remain in the audit list.
  ASSERT_EQ(audit->size(), 3u);
  for (const auto& row : *audit) {
    EXPECT_EQ(row.taken_leg, "idle-inject");
    // The drain runs inside the test process, so the pid recorded is the test's own and not that
    // of a hosted program.
    EXPECT_EQ(row.taken_pid, std::optional<std::uint32_t>(static_cast<std::uint32_t>(::getpid())));
  }
  // Three rows, each shown by the echo and by cat, make 6 occurrences.
  EXPECT_TRUE(output_shows(ctl, "typed-by-binary", 6));
  // A second drain finds nothing left, so no row is typed twice.
  EXPECT_EQ(drain_spool_to_endpoint("ep-drain", root, broker_->socket_name), 0u);
}

}  // namespace
}  // namespace kyt::daemon::testing
