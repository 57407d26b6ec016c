// A join accepted by the node's membership seams, over a real loopback QUIC
// connection, with a stand-in for the pairing responder: the retirement of
// the joining machine's old node id runs against this data home's files.
#include "kyt-daemon/membership_net.h"

#include <gtest/gtest.h>

#include <future>

#include "kyt-delivery/registry_host.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-json/json_codec.h"
#include "kyt-net/endpoint_bind.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/read_text_file.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, so callers must ask bound_addrs() for the real address.
// A failed bind is recorded as a test failure and returned as nullptr, which the caller has to
// check before use.
std::shared_ptr<net::Endpoint> bind_loopback(const proto::SigningKey& key) {
  auto ep = net::Endpoint::bind(key.secret_bytes(), {std::string(net::ALPN_NET), std::string(net::ALPN_PAIR)},
                                {*proto::SocketAddr::parse("127.0.0.1:0")}, net::quic_transport_config());
  EXPECT_TRUE(ep) << (ep ? "" : ep.error());
  return ep ? *ep : nullptr;
}

// Builds a registry row with only the fields that matter here; the epoch is fixed at 1 and the
// rest keep their defaults.
proto::Instance row(const std::string& node, const std::string& label, const std::string& mid) {
  proto::Instance i;
  i.node = node;
  i.epoch = 1;
  i.node_label = label;
  i.machine_id = mid;
  return i;
}

// Wall-clock milliseconds rather than a steady clock, because the value is written to a file as
// the time an id was last heard.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Prepares registry, heard and evict files on disk, runs one accepted pairing connection through
// the attached handler, then checks the printed lines and reloads the files. The joiner presents
// the same label and machine id as X and Y, so the heard time is what decides that X is retired
// and Y is kept.
TEST(MembershipJoin, AcceptedJoinRetiresTheMachinesOldIdInThisDataHome) {
  kyt::testing::TempDir home("membership-join-");
  // The environment has to be set before the first identity_dir() call below. Being declared after
  // the temporary directory, it is also destroyed before it.
  kyt::testing::ScopedEnv scope({{"KYT_HOME", home.path().string()}, {"XDG_DATA_HOME", std::nullopt}});
  const fs::path registry = store::identity_dir() / "registry";
  fs::create_directories(registry);
  store::SubnetStore subnets;
  ASSERT_TRUE(subnets.create("lab"));
  ASSERT_TRUE(subnets.save_to(store::identity_dir() / "subnet.json"));

  // The old id X of machine "boxb", an id Y that copied its label and
  // machine id but was heard just now, and an unrelated node Z.
  const std::string mid(64, '7'), x(64, 'a'), y(64, 'e'), z(64, 'c'), earlier(64, '1');
  proto::SubnetRegistry reg;
  // X sits beside Z in "alpha" and alone in "beta", which covers both removing one row from a list
  // and dropping a key whose list becomes empty.
  reg.by_id["alpha"] = {row(x, "boxb", mid), row(z, "other", "m2")};
  reg.by_id["beta"] = {row(x, "boxb", mid)};
  reg.by_id["gamma"] = {row(y, "boxb", mid)};
  reg.node_labels[x] = {"boxb", 1};
  ASSERT_TRUE(write_json_atomic(registry / "lab.json", proto::subnet_registry_text(reg)));
  // Y alone gets a heard time; X has no entry and so does not count as recently heard.
  ASSERT_TRUE(write_json_atomic(heard_meta_path(registry), json::to_string_pretty(proto::LastHeard{{y, now_ms()}})));
  // An entry is already present, so the final check can tell appending from overwriting.
  ASSERT_TRUE(write_json_atomic(repair_evict_path(registry), json::to_string_pretty(std::vector{earlier})));

  const proto::SigningKey own = proto::generate_signing_key(), joiner = proto::generate_signing_key();
  const std::string joiner_hex = proto::key_to_hex(joiner.verifying_key().bytes());
  NetHostOptions options;
  // Stands in for the ceremony but still asks admit() first and reports Busy on refusal. On
  // success it names the dialing peer's key as the joiner and gives it boxb's label and machine
  // id, which is what makes X a superseded id.
  attach_membership(options, [&](pairing::PairLink& link, const proto::VerifyingKey&,
                                 const std::vector<store::SubnetRecord>&, const store::RosterStore&,
                                 const pairing::PairAdmit& admit,
                                 std::uint64_t) -> std::expected<pairing::PairedJoiner, pairing::PairError> {
    if (!admit()) return std::unexpected(pairing::PairError::refused({pairing::PairRefusal::Kind::Busy, 0}));
    return pairing::PairedJoiner{proto::key_to_hex(link.peer_id()), "lab", pairing::PairIntro{"boxb", mid}};
  });
  ASSERT_TRUE(options.serve_accepted);

  auto host_ep = bind_loopback(own), joiner_ep = bind_loopback(joiner);
  ASSERT_TRUE(host_ep && joiner_ep);
  // Connect and accept share this one deadline, so a stuck handshake fails the test after 20
  // seconds instead of hanging it.
  const auto deadline = net::Clock::now() + 20s;
  auto dialed = joiner_ep->connect(host_ep->bound_addrs()[0], own.verifying_key().bytes(),
                                   std::string(net::ALPN_PAIR), deadline);
  ASSERT_TRUE(dialed);
  auto accepted = host_ep->accept(deadline);
  ASSERT_TRUE(accepted);
  net::ConnContext ctx;
  ctx.endpoint = host_ep;
  ctx.node_public_key = own.verifying_key().bytes();
  ::testing::internal::CaptureStderr();
  // Serving waits for the peer to close, so it runs on its own thread while this one closes the
  // dialed side. The reference captures stay valid because get() below waits for the task.
  auto served = std::async(std::launch::async, [&] { options.serve_accepted(accepted, ctx); });
  (*dialed)->close(0, "");  // ends the host's close wait
  // Must finish before the captured stderr is read, or late lines would be missed.
  served.get();
  const std::string printed = ::testing::internal::GetCapturedStderr();

  // Ids are shortened to their first 8 characters: the machine id of 64 sevens prints as 77777777
  // and X as aaaaaaaa.
  EXPECT_NE(printed.find("MACHINE_REKEYED:lab machine 'boxb' (id 77777777\u2026): last seen as aaaaaaaa\u2026, now "
                         "presents " + joiner_hex.substr(0, 8) +
                         "\u2026 (roster tombstoned \u2014 awareness only, not a block)\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("last seen as eeeeeeee"), std::string::npos) << "an id heard just now stays";
  EXPECT_NE(printed.find("PAIRED: joiner " + joiner_hex + " recorded in subnet 'lab'"), std::string::npos) << printed;

  // Loaded afresh from disk, so the checks cover what was saved. X had rows in two lists yet gets
  // a single tombstone.
  const store::RosterStore roster = store::RosterStore::load_from(store::identity_dir() / "roster.json");
  ASSERT_EQ(roster.tombstones.size(), 1u);
  EXPECT_EQ(roster.tombstones[0].pubkey_hex, x);
  EXPECT_EQ(roster.tombstones[0].subnet, "lab");
  EXPECT_TRUE(roster.is_member("lab", joiner_hex));

  const auto after = proto::parse_subnet_registry(store::read_text_file(registry / "lab.json").value_or(""));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->by_id.contains("beta"));
  ASSERT_EQ(after->by_id.at("alpha").size(), 1u);
  EXPECT_EQ(after->by_id.at("alpha")[0].node, z);
  EXPECT_EQ(after->by_id.at("gamma").size(), 1u) << "the id heard just now keeps its rows";
  EXPECT_TRUE(after->node_labels.contains(x)) << "its node label stays";
  // X follows the entry that was there before, so the order of the list matters here.
  EXPECT_EQ(json::from_str<std::vector<std::string>>(store::read_text_file(repair_evict_path(registry)).value_or("")),
            (std::vector{earlier, x}));
}

}  // namespace
}  // namespace kyt::daemon
