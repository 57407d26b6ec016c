// `kyt api` shell-side calls through the real binary, against the real
// daemon's hubs: bind-shell, emit, drive-poll, tunnel and owner-shutdown.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kyt-blackbox/api_test_support.h"
#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-ipc/drive_hub_client.h"
#include "kyt-ipc/tunnel_hub_client.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-proto/node_key.h"
#include "kyt-store/perch_record.h"
#include "kyt-store/shell_info_store.h"
#include "kyt-store/spool.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::ApiWorld;
using kyt::testing::Args;
using kyt::testing::read_file;

// The world with owner "own" (bound), its shells sh-0 (adapter "sensor",
// token tok0) and sh-1 (adapter "ghost", token tok1).
class ShellWorld {
 public:
  // Only sensor is registered. The name ghost exists just in sh-1's info.json, which is what the
  // "not registered" refusal below relies on. The sensory types in the manifest are the vocabulary
  // that the refusal of "smell" quotes back.
  explicit ShellWorld(bool daemon, bool net = false) : w(daemon, net) {
    w.add_adapter(w.manifest("sensor",
                             "[shell]\nspawn = \"true\"\n[shell.sensory]\ntypes = [\"sight\", \"sound\"]\n"
                             "[shell.drive]\ntypes = [\"go\"]\n[shell.tunnel]\nenable = true\n",
                             "shell"));
    owner_token = w.bind("own", "so");
    shell("sh-0", "sensor", "tok0");
    shell("sh-1", "ghost", "tok1");
  }
  // Plants a shell by writing its files directly, with no kyt call. Calling it again for the same
  // name puts the status back to offline and rewrites the token. The arguments go into the JSON
  // unescaped, so they must hold no quotes or backslashes.
  void shell(const std::string& name, const std::string& adapter, const std::string& token) {
    const fs::path dir = w.perch("own") / "shells" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "info.json", std::ios::trunc)
        << R"({"type":"Shell","owner":"own","adapter_name":")" << adapter << R"(","status":"offline"})";
    std::ofstream(dir / "link.token", std::ios::trunc) << token;
  }
  std::string status(const std::string& name) {
    auto info = store::ShellInfo::read(w.perch("own") / "shells" / name);
    return info ? info->status : "<none>";
  }
  // The pointer to member picks which hub's socket name to use, and the names are derived from
  // this world's data home.
  daemon::SocketAddr hub(std::string proto::SocketNames::*which) const {
    return {w.env.runtime_dir() / "kyt", proto::socket_names_for(w.home()).*which};
  }

  ApiWorld w;
  std::string owner_token;
};

TEST(ApiShell, LinkChecksAndSensoryEvents) {
  // With no daemon, ApiWorld strips the start warning from each api call's error output, so the
  // texts below can be compared whole.
  ShellWorld s(false);
  ApiWorld& w = s.w;
  struct Case {
    Args args;
    int exit;
    std::string err;
  };
  // The rows also pin the order of the checks. sh-1 with tok0 is refused for the token although
  // its adapter is missing too, and "smell" is refused although the owner is not live. A dropped
  // event still exits 0.
  const std::vector<Case> cases{
      {{"emit", "sh-0", "hi", "--type", "sight", "--link", ""}, 1,
       "EMIT_REFUSED:sh-0: no instance holds this link token\n"},
      {{"emit", "sh-1", "hi", "--type", "sight", "--link", "tok0"}, 1,
       "EMIT_REFUSED:sh-1: the link token belongs to sh-0\n"},
      {{"emit", "sh-1", "hi", "--type", "sight", "--link", "tok1"}, 1, "EMIT_REFUSED:sh-1: adapter ghost not registered\n"},
      {{"emit", "sh-0", "hi", "--type", "smell", "--link", "tok0"}, 1,
       "SENSORY_TYPE_UNKNOWN:smell: the shell's sensory vocabulary is [sight, sound]\n"},
      {{"emit", "sh-0", "hi", "--type", "sight", "--link", "tok0"}, 0,
       "SENSORY_DROPPED:sh-0 type=sight (owner own not live — sensory is never spooled)\n"},
      {{"drive-poll", "sh-0", "--link", "nope"}, 1, "DRIVE_POLL_REFUSED:sh-0: no instance holds this link token\n"},
      {{"drive-poll", "sh-1", "--link", "tok0"}, 1, "DRIVE_POLL_REFUSED:sh-1: the link token belongs to sh-0\n"},
      {{"tunnel", "sh-0", "send", "--link", ""}, 1, "TUNNEL_REFUSED:sh-0: no instance holds this link token\n"},
      {{"tunnel", "sh-1", "recv", "--link", "tok0"}, 1, "TUNNEL_REFUSED:sh-1: the link token belongs to sh-0\n"},
      {{"owner-shutdown", "sh-1", "--link", "tok0"}, 1,
       "OWNER_SHUTDOWN_REFUSED:sh-1: the link token belongs to sh-0\n"},
      {{"owner-shutdown", "sh-0", "--link", "x"}, 1, "OWNER_SHUTDOWN_REFUSED:sh-0: no instance holds this link token\n"},
  };
  for (const Case& c : cases) {
    auto r = w.api(c.args);
    EXPECT_TRUE(r.exited_with(c.exit)) << r.describe();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  {
    // The spool is read in the test process instead of through the binary, so the read runs inside
    // the world's environment scope, which ends with this block.
    auto scope = w.env.enter();
    auto pending = store::Spool::pending_count(w.perch("own"));
    // A spool that cannot be read becomes -1 and fails the check, so it cannot pass as an empty
    // one.
    EXPECT_EQ(pending.value_or(-1), 0) << "sensory is never spooled";
  }

  // The owner listening: the event reaches its listener.
  testing::TempDir dir;
  cli::test::BackgroundKyt ready(w.env, {"ready", "own"}, dir.path());
  // The emit must wait for this line: until the owner listens it counts as not live, and the event
  // would be dropped as in the table above.
  ASSERT_TRUE(ready.wait_err("READY:own"));
  auto r = w.api({"emit", "sh-0", "a <red> ball", "--type", "sight", "--link", "tok0"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "SENSORY_DELIVERED:sh-0 -> own type=sight\n");
  EXPECT_TRUE(ready.wait_out("type=\"sensory\"")) << ready.out();
  EXPECT_NE(ready.out().find("sensory-type=\"sight\""), std::string::npos) << ready.out();
  // The body is escaped inside the event, so angle brackets sent by a shell cannot be read as tags
  // of the event itself.
  EXPECT_NE(ready.out().find("a &lt;red&gt; ball"), std::string::npos) << ready.out();

  // No hub without a daemon: the FAIL lines.
  r = w.api({"drive-poll", "sh-0", "--link", "tok0"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_TRUE(r.err.starts_with("DRIVE_POLL_FAIL:sh-0: ")) << r.err;
  r = w.api({"tunnel", "sh-0", "sideways", "--link", "tok0"});
  EXPECT_TRUE(r.exited_with(1));
  // The bad direction goes unmentioned because resolving the stream comes first and already fails
  // without a hub.
  EXPECT_TRUE(r.err.starts_with("TUNNEL_FAIL:sh-0: resolve: ")) << r.err;

  // bind-shell: online; a hub that cannot be reached only warns.
  r = w.api({"bind-shell", "--link", "tok0"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(r.err.starts_with("BOUND_SHELL:sh-0 owner=own status=online\nSHELL_TUNNEL_WARN:sh-0: ")) << r.err;
  // The status was written as offline by the fixture, so this shows the bind took effect despite
  // the tunnel warning.
  EXPECT_EQ(s.status("sh-0"), "online");
  // An adapter without a tunnel: the bind line alone.
  r = w.api({"bind-shell", "--link", "tok1"});
  // ghost has no registered manifest that could declare a tunnel. The bind still reports online,
  // where emit refused the same shell.
  EXPECT_EQ(r.err, "BOUND_SHELL:sh-1 owner=own status=online\n");

  // owner-shutdown without a node key asks for no grant.
  fs::remove(w.home() / "identity" / "node.key");
  // The token is valid here. With the key in place the same call is refused for the missing grant
  // instead, as the next test shows.
  r = w.api({"owner-shutdown", "sh-0", "--link", "tok0"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "OWNER_SHUTDOWN_REFUSED:sh-0: no node identity — no grant can exist\n");
}

TEST(ApiShell, DriveFramesAndOwnerShutdown) {
  ShellWorld s(true);
  ApiWorld& w = s.w;
  auto r = w.api({"bind-shell", "--link", "tok0"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // The daemon runs without a network: no tunnel, said once resolved.
  EXPECT_EQ(r.err, "BOUND_SHELL:sh-0 owner=own status=online\nSHELL_TUNNEL_WARN:sh-0: net disabled\n");
  r = w.api({"tunnel", "sh-0", "sideways", "--link", "tok0"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "NO_TUNNEL:sh-0: no live tunnel (declare [shell.tunnel] + relink)\n");

  r = w.api({"drive-poll", "sh-0", "--link", "tok0"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "DRIVE_EMPTY:sh-0 (no pending drive)\n");
  // The test plays the owner here and writes the frame straight to the daemon's drive hub.
  ASSERT_TRUE(daemon::drive_hub_write(s.hub(&proto::SocketNames::drive), "own", "sh-0", "tok0", "<drive>go</drive>"));
  // The poll that delivers the frame also consumes it, so its result is kept in r and checked
  // after the loop. Any answer other than "empty" ends the wait, an error included, and the checks
  // below then report it.
  ASSERT_TRUE(testing::poll_until([&] {
    r = w.api({"drive-poll", "sh-0", "--link", "tok0"});
    return r.err != "DRIVE_EMPTY:sh-0 (no pending drive)\n";
  }));
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "<drive>go</drive>\n");
  EXPECT_EQ(r.err, "DRIVE_DELIVERED:sh-0 owner=own\n");
  r = w.api({"drive-poll", "sh-0", "--link", "tok0"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "DRIVE_EMPTY:sh-0 (no pending drive)\n");

  // owner-shutdown needs the grant.
  r = w.api({"owner-shutdown", "sh-0", "--link", "tok0"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err,
            "OWNER_SHUTDOWN_REFUSED:sh-0: can_shutdown not granted — the shell manifest's can_shutdown flag is the "
            "only authoring path (no escalation)\n");
  // The grant row names this node by its public key in hex, so the key has to be read before the
  // file can be written.
  std::string node;
  {
    auto scope = w.env.enter();
    auto key = store::read_node_key();
    ASSERT_TRUE(key);
    node = proto::key_to_hex(key->verifying_key().bytes());
  }
  fs::create_directories(w.home() / "identity" / "trust");
  std::ofstream(w.home() / "identity" / "trust" / "grants.json")
      << R"({"rows":[{"capability":"owner-shutdown","agent":"sh-0","node":")" << node << R"("}]})";
  // The owner is live (online, as a live agent's bind leaves it). Not
  // controllable, so the daemon's reconcile, which finds no session for it,
  // leaves the planted status alone.
  {
    // The record is read, changed and written back to keep the other fields from the bind. The
    // read has to finish before the stream opens, since opening truncates the file.
    auto info = store::InfoJson::deserialize(read_file(w.perch("own") / "info.json"));
    ASSERT_TRUE(info);
    info->status = "online";
    info->controllable = false;
    std::ofstream(w.perch("own") / "info.json", std::ios::trunc) << info->serialize();
  }
  r = w.api({"owner-shutdown", "sh-0", "--link", "tok0"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "OWNER_SHUTDOWN:own by sh-0 (Active -> Suspended)\n");
  auto info = store::InfoJson::deserialize(read_file(w.perch("own") / "info.json"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->rest_state, "suspended");
  // The suspension took the owner's shells offline, the caller's included.
  EXPECT_EQ(s.status("sh-0"), "offline");

  // Already resting: nothing changes.
  s.shell("sh-0", "sensor", "tok0");
  // The suspension took sh-0 offline, so its files were planted anew just above. This call
  // therefore tests the owner's resting state and not leftovers of the shell's own.
  r = w.api({"owner-shutdown", "sh-0", "--link", "tok0"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "OWNER_SHUTDOWN_NOOP:own (already resting)\n");
}

TEST(ApiShell, TunnelBytesBothWays) {
  ShellWorld s(true, true);
  ApiWorld& w = s.w;
  // The manifest enables a tunnel, but none is live until bind-shell opens it.
  auto r = w.api({"tunnel", "sh-0", "sideways", "--link", "tok0"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err, "NO_TUNNEL:sh-0: no live tunnel (declare [shell.tunnel] + relink)\n");
  r = w.api({"bind-shell", "--link", "tok0"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  ASSERT_EQ(r.err, "BOUND_SHELL:sh-0 owner=own status=online\nSHELL_TUNNEL_OPEN:sh-0\n");

  // The direction is judged only once a stream resolved.
  r = w.api({"tunnel", "sh-0", "sideways", "--link", "tok0"});
  EXPECT_TRUE(r.exited_with(2)) << r.describe();
  EXPECT_EQ(r.err, "USAGE: api tunnel <id> <send|recv> --link <token> (got 'sideways')\n");

  const auto hub = s.hub(&proto::SocketNames::tunnel);
  auto owner_end = daemon::tunnel_hub_resolve(hub, "own", "sh-0", proto::TunnelEnd::Owner, "tok0");
  // Two results are nested: the outer one fails when the hub call fails, the inner one is empty
  // when no stream exists. The message tells them apart.
  ASSERT_TRUE(owner_end && *owner_end) << (owner_end ? "no stream" : owner_end.error().message);
  // The length is given because the first byte is zero; built from the pointer alone, the string
  // would be empty and the receive loop would end at once. The count is 2 control bytes, 6 for "
  // owner", then 0xff and the newline, 10 in all.
  const std::string down("\x00\x01 owner\xff\n", 10);
  ASSERT_TRUE(daemon::tunnel_hub_send(
      hub, **owner_end, std::span(reinterpret_cast<const std::uint8_t*>(down.data()), down.size()), false));
  std::string got;
  // One recv may return only part of the bytes, so the pieces are joined until all have come.
  ASSERT_TRUE(testing::poll_until([&] {
    r = w.api({"tunnel", "sh-0", "recv", "--link", "tok0"});
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    got += r.out;
    return got.size() >= down.size();
  }));
  EXPECT_EQ(got, down);
  // Only the start of the line is checked, since the count belongs to the last piece, whose size
  // can vary.
  EXPECT_NE(r.err.find("TUNNEL_RECV:sh-0 bytes="), std::string::npos) << r.err;

  // The 13 bytes are "shell", a zero, 0xfe and " bytes". The space also ends the hex escape, which
  // would otherwise take in the "b" as a digit.
  const std::string up("shell\x00\xfe bytes", 13);
  r = w.api({"tunnel", "sh-0", "send", "--link", "tok0"}, {}, up);
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "TUNNEL_SENT:sh-0 bytes=13\n");
  std::string back;
  ASSERT_TRUE(testing::poll_until([&] {
    // A failed receive counts as nothing yet, so the loop retries until poll_until gives up.
    auto drained = daemon::tunnel_hub_recv(hub, **owner_end);
    if (drained) back += drained->bytes;
    return back.size() >= up.size();
  }));
  EXPECT_EQ(back, up);

  // The owner's side: a standard input that cannot be read (a folder) is a
  // failure that sends nothing, not an empty send.
  testing::ProcessOptions from_folder;
  // This call needs its own standard input, which w.kyt can supply only as text, so the
  // environment is put together by hand.
  from_folder.env = testing::apply_env(testing::clean_env(), w.env.overrides());
  for (const auto& [k, v] : w.daemon_env())
    if (v) from_folder.env.push_back(k + "=" + *v);
  // The binary and the folder are passed as $0 and $1, so their paths need no quoting in the
  // script. Opening a folder for reading succeeds and only the read fails, which is the case
  // wanted. With exec, the exit code is kyt's own.
  r = testing::run_process({"/bin/sh", "-c", "exec \"$0\" shell tunnel --owner own sh-0 send < \"$1\"",
                            testing::kyt_binary().string(), w.home().string()},
                           from_folder);
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err, "SHELL_TUNNEL_FAIL:sh-0: stdin read: Is a directory (os error 21)\n");
  r = w.kyt({"shell", "tunnel", "--owner", "own", "sh-0", "send"}, {}, "after");
  EXPECT_EQ(r.err, "TUNNEL_SENT:sh-0 bytes=5\n") << r.describe();
  std::string shell_got;
  // The earlier loop already took the owner's 10 bytes, so anything ahead of "after" could only
  // come from the failed send.
  ASSERT_TRUE(testing::poll_until([&] {
    r = w.api({"tunnel", "sh-0", "recv", "--link", "tok0"});
    shell_got += r.out;
    return shell_got.size() >= 5;
  }));
  EXPECT_EQ(shell_got, "after") << "the failed send put nothing in the tunnel";
}

}  // namespace
}  // namespace kyt::cli
