/*
 * Builds one temporary kyt home and runs two tables of addresses through the id lookups that
 * commands for local endpoints use. The setup writes a subnet, a roster member, a registry
 * snapshot and one local perch folder, and the lookups get nothing but an address and a command or
 * verb, so the stored state decides their answers. The first table goes through local_id_of and
 * the second through local_only_id_of, over the same state, so a change to the setup can alter
 * what both expect. Refusals are compared as whole lines, which pins their wording.
 */
#include "kyt-cli/endpoint_whereabouts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kyt-cli/endpoint_id_check.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-proto/node_key.h"
#include "kyt-store/data_home_paths.h"
#include "test-support/kyt_env.h"

namespace kyt::cli {
namespace {

// A full node id is 64 hex digits; this one is all 'b', so "bbbbbbbb" in the table below is a
// prefix of it.
const std::string kBeta(64, 'b');

// This node and beta in subnet "home"; bob lives on beta. An address given
// to a command of this machine's endpoints is this machine's id, or the
// refusal that says why it is not.
TEST(LocalIdOf, AnAddressIsThisMachinesIdOrARefusalSayingWhy) {
  kyt::testing::KytEnv home;
  const kyt::testing::ScopedEnv scope = home.enter();
  store::SubnetStore subnets;
  ASSERT_TRUE(subnets.create("home"));
  std::filesystem::create_directories(store::identity_dir());
  ASSERT_TRUE(subnets.save_to(store::identity_dir() / "subnet.json"));
  ASSERT_TRUE(store::RosterStore::update([](store::RosterStore& r) {
    r.upsert_member("home", kBeta, "beta", "", std::nullopt, "1", 0);
    return true;
  }));
  // The hex form of this node's public key is its node id. The tables use it whole and cut to
  // eight digits, since a node part may be a prefix.
  const std::string own = proto::key_to_hex(store::load_node_key()->verifying_key().bytes());
  proto::SubnetRegistry registry;
  proto::Instance row;
  row.node = kBeta;
  row.epoch = 1;
  row.node_label = "beta";
  row.bound = true;
  // Only bob gets a row, so beta lists bob and nothing else; nx and mine asked for on beta must
  // come back as not listed there.
  registry.by_id["bob"].push_back(row);
  std::filesystem::create_directories(store::registry_snapshot_dir());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any lookup reads it.
  std::ofstream(store::registry_snapshot_dir() / "home.json") << proto::subnet_registry_text(registry);
  // A bare perch folder, with no record in it, is enough for mine to count as living here.
  std::filesystem::create_directories(store::perch_dir("mine"));

  // The tail starts with a space because it is joined straight onto the id: "rename bob" and "
  // bob2" give "rename bob bob2".
  const LocalCommand rename{"RENAME", "rename", " bob2"};
  const std::string on_beta =
      "RENAME_FAIL:bob: this endpoint is not hosted on this node \u2014 it lives on beta: run `kyt endpoint rename bob "
      "bob2` there";
  // An accepted row leaves line and exit_code unchecked. A node part naming this machine settles
  // the answer without a look for the endpoint: bob at this node gives "bob" though only beta has
  // it.
  const struct {
    std::string given;
    std::string id;  // empty: refused
    std::string line;
    int exit_code;
  } cases[] = {
      {"bob", "bob", "", 0},
      {"../x", "../x", "", 0},  // no address: the caller's id check refuses it
      {"bob@" + own.substr(0, 8), "bob", "", 0},
      {"home:nx@" + own, "nx", "", 0},
      {"bob@beta", "", on_beta, 1},
      {"home:bob", "", on_beta, 1},
      {"bob@bbbbbbbb", "", on_beta, 1},
      // The node part alone is no proof that the endpoint is there.
      {"nx@beta", "", "NO_ENDPOINT:nx@beta \u2014 beta does not list nx; `kyt endpoint list` shows where it lives", 1},
      {"mine@beta", "",
       "NO_ENDPOINT:mine@beta \u2014 beta does not list mine; it lives on this machine: run `kyt endpoint rename mine "
       "bob2` here",
       1},
      {"home:nx", "", "RENAME_FAIL:nx: no endpoint nx exists on this node, and no other machine lists it", 1},
      {"bob@nonode", "", "UNKNOWN_NODE:bob@nonode \u2014 unknown node 'nonode': no machine of this node's subnets "
                         "has that label or node id prefix (`kyt subnet status --nodes` lists them)", 1},
      {"bob@", "", "ERROR: invalid id: its node part is invalid (endpoint id must not be empty)", kInvalidIdExit},
      {":bob", "", "ERROR: invalid id: its subnet part is invalid (endpoint id must not be empty)", kInvalidIdExit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto got = local_id_of(c.given, rename);
    if (!c.id.empty()) {
      // The message after << is evaluated only on failure, so error() is not called on a result
      // that holds a value. A failed ASSERT ends the whole test, leaving later rows unrun.
      ASSERT_TRUE(got.has_value()) << got.error().line;
      EXPECT_EQ(*got, c.id);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().line, c.line);
    EXPECT_EQ(got.error().exit_code, c.exit_code);
  }

  // stop, purge, digest and access keep their LOCAL_ONLY refusal of
  // another machine's endpoint.
  const struct {
    // Exit codes are not compared here. home:nx shows the difference from the first table: the
    // line carries the address as given, not the bare id, and no machine can be named as host.
    std::string given;
    std::string id;  // empty: refused
    std::string line;
  } local_only_cases[] = {
      {"home:bob@" + own.substr(0, 8), "bob", ""},
      {"bob@beta", "",
       "LOCAL_ONLY:bob@beta \u2014 stop acts on this machine's endpoints only; run `kyt endpoint stop bob` on beta, or "
       "use `kyt endpoint suspend bob@beta` remotely"},
      {"home:nx", "",
       "LOCAL_ONLY:home:nx \u2014 stop acts on this machine's endpoints only; run `kyt endpoint stop nx` on the "
       "machine that hosts it, or use `kyt endpoint suspend home:nx` remotely"},
      {"bob@nonode", "", "UNKNOWN_NODE:bob@nonode \u2014 unknown node 'nonode': no machine of this node's subnets "
                         "has that label or node id prefix (`kyt subnet status --nodes` lists them)"},
      {"bob@", "", "ERROR: invalid id: its node part is invalid (endpoint id must not be empty)"},
      {"mine@beta", "",
       "NO_ENDPOINT:mine@beta \u2014 beta does not list mine; it lives on this machine: run `kyt endpoint stop mine` "
       "here"},
  };
  for (const auto& c : local_only_cases) {
    SCOPED_TRACE(c.given);
    const auto got = local_only_id_of("stop", c.given);
    if (!c.id.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().line;
      EXPECT_EQ(*got, c.id);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().line, c.line);
  }
}

}  // namespace
}  // namespace kyt::cli
