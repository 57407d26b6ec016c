/*
 * Checks the JSON text that the command-line rows turn into. The first test builds each row by
 * hand and compares the output, so a renamed, moved, added or dropped key fails it. The second
 * runs the two functions that build rows from daemon perches and adapter records, and checks their
 * content and order.
 */
#include "kyt-cli/cli_json_rows.h"

#include <gtest/gtest.h>

#include "kyt-json/json_writer.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

// Goes through the JSON value to one string without spaces, so a single comparison covers key
// names, key order and how absent values print.
template <class T>
std::string compact(const T& row) {
  return json::to_string(json::to_value(row));
}

TEST(CliJsonRows, KeysOrderNullsAndOmissions) {
  EXPECT_EQ(compact(GrantListRow{"cap", "ep", "n1", std::nullopt}),
            R"({"capability":"cap","agent":"ep","node":"n1","qualifier":null})");
  EXPECT_EQ(compact(GrantListRow{"cap", "ep", "n1", "q"}),
            R"({"capability":"cap","agent":"ep","node":"n1","qualifier":"q"})");
  // The id is text and prints quoted, "7" rather than 7.
  EXPECT_EQ(compact(NotifListRow{"7", "lab", "agent", "fresh", "a@n", "head"}),
            R"({"notif_id":"7","subnet":"lab","kind":"agent","state":"fresh","from_id":"a@n","head":"head"})");
  EXPECT_EQ(compact(ShellRow{"term-0", std::nullopt, "term", "online"}),
            R"({"id":"term-0","alias":null,"adapter":"term","status":"online"})");
  // An empty node list prints as [], not null.
  EXPECT_EQ(compact(AccessRow{"ep", {}, true}), R"({"endpoint":"ep","nodes":[],"locked":true})");
  EXPECT_EQ(compact(AdapterListRow{"a", "Shell", "Pointer", std::nullopt, "/src", false}),
            R"({"name":"a","kind":"Shell","mode":"Pointer","version":null,"source_dir":"/src","active":false})");
  EXPECT_EQ(compact(SubnetSummaryRow{"lab", 2, 5, {NodeRow{"n1", std::nullopt, 1, 2, true}}}),
            R"({"name":"lab","node_count":2,"endpoint_count":5,)"
            R"("nodes":[{"node":"n1","label":null,"active":1,"total":2,"online":true}]})");
  EXPECT_EQ(compact(SubnetStatusRow{"lab", 3, 4}), R"({"name":"lab","nodes":3,"endpoints":4})");

  // Absent fields come out in two ways: the label and resources stay as null, while endpoint_type
  // and project lose their key altogether.
  RemoteEndpointRow remote{"ep", "n1", std::nullopt, "Active", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(
      compact(SubnetEndpointsRow{"lab", {remote}}),
      R"({"name":"lab","endpoints":[{"id":"ep","node":"n1","node_label":null,"status":"Active","resources":null}]})");
  remote.endpoint_type = "worker";
  remote.project = "/p";
  remote.node_label = "box";
  // Keys follow the row's fixed order, not the order of assignment: node_label was set last but
  // still prints third.
  EXPECT_EQ(compact(remote), R"({"id":"ep","node":"n1","node_label":"box","status":"Active","resources":null,)"
                             R"("endpoint_type":"worker","project":"/p"})");

  PerchStatusRow perch{"ep", "ready_agent", std::nullopt, true, false, false, std::nullopt};
  EXPECT_EQ(compact(perch),
            R"({"id":"ep","state":"ready_agent","address":null,"ready":true,"alive":false,"unbound":false})");
  perch.project = "/p";
  // The closing brace in the searched text pins project as the last key.
  EXPECT_NE(compact(perch).find(R"("unbound":false,"project":"/p"})"), std::string::npos);

  // Of the two fault texts only the one that is set appears; translation_fault is absent here and
  // has no key.
  EndpointListRow self{"ep", std::nullopt, std::nullopt, true, false, std::nullopt, "boom", std::nullopt};
  EXPECT_EQ(compact(self), R"({"id":"ep","status":null,"ready":null,"alive":true,"unbound":false,)"
                           R"("description":null,"psyche_host_error":"boom"})");
  self.translation_fault = "gone";
  EXPECT_NE(compact(self).find(R"("translation_fault":"gone"})"), std::string::npos);
}

TEST(CliJsonRows, DaemonRowsCarryNoProjectAndAdapterRowsKeepOrder) {
  const std::vector<LocalPerch> perches{{"b", "worker", "127.0.0.1:9", true, true, false},
                                        {"a", "corrupt", std::nullopt, false, false, false}};
  // "b" is given before "a" and must stay first, so the rows are not sorted by id.
  const auto rows = daemon_local_rows(perches);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(compact(rows[0]),
            R"({"id":"b","state":"worker","address":"127.0.0.1:9","ready":true,"alive":true,"unbound":false})");
  EXPECT_EQ(rows[1].id, "a");

  testing::TempDir adapters;
  // The first record leaves kind and mode at their defaults, which must print as Harness and Copy.
  std::vector<runtime::AdapterRecord> regs(2);
  regs[0].name = "zeta";
  regs[0].source_dir = "/nowhere";
  regs[0].active = true;
  regs[1].name = "alpha";
  regs[1].kind = runtime::AdapterKind::shell;
  regs[1].mode = runtime::RecordMode::pointer;
  const auto list = build_adapter_list_rows(regs, adapters.path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(compact(list[0]),
            R"({"name":"zeta","kind":"Harness","mode":"Copy","version":null,"source_dir":"/nowhere","active":true})");
  EXPECT_EQ(list[1].name, "alpha");
  EXPECT_EQ(list[1].kind, "Shell");
  EXPECT_EQ(list[1].mode, "Pointer");
}

}  // namespace
}  // namespace kyt::cli
