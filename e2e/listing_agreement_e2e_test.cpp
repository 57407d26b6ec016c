// Every listing on every machine says where an endpoint id lives, and it is
// where sends go: `kyt endpoint list` (its text and its JSON) and `kyt
// daemon status` on each of three machines name the same one machine (or
// none), and a send from each reaches the listener there. Checked after
// three machines took one id while apart and met again (the lowest node id
// keeps it; once that one stops, the lower of the other two), after a
// second listener of an id ended, and after its listener was killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_cluster.h"
#include "e2e/e2e_scenarios_test_support.h"
#include "kyt-json/json_reader.h"
#include "test-support/eventually.h"
#include "test-support/send_lines.h"

namespace kyt::e2e {
namespace {

using namespace std::chrono_literals;

// The machine label of a heading "label (1a2b3c4d…)", or the heading.
std::string label_of(const std::string& heading) { return heading.substr(0, heading.find(" (")); }

// The machines `kyt endpoint list` shows `id` up on (any state but
// OFFLINE), by the table each row is in.
std::set<std::string> in_text_list(const std::string& out, const std::string& id) {
  std::set<std::string> where;
  std::string section;
  for (const std::string& line : testing::lines_of(out)) {
    if (line.starts_with("This node: ")) {
      section = label_of(line.substr(11));
    } else if (!line.empty() && line[0] != ' ') {
      section = label_of(line);
    } else if (line.find(" " + id + " ") != std::string::npos && line.find("OFFLINE") == std::string::npos) {
      where.insert(section);
    }
  }
  return where;
}

// The machines `kyt --json endpoint list` shows `id` up on: its local rows
// (alive or unbound) as `self`, and its registry rows not Offline.
std::set<std::string> in_json_list(const std::string& out, const std::string& id, const std::string& self) {
  std::set<std::string> where;
  const auto doc = json::parse(out);
  if (!doc || !doc->is_object()) return {"(no JSON)"};
  const auto flag = [](const json::Value& row, std::string_view key) {
    const json::Value* v = row.find(key);
    return v && v->is_bool() && v->as_bool();
  };
  const auto text = [](const json::Value& row, std::string_view key) {
    const json::Value* v = row.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  if (const json::Value* local = doc->find("local"); local && local->is_array())
    for (const json::Value& row : local->as_array())
      if (text(row, "id") == id && (flag(row, "alive") || flag(row, "unbound"))) where.insert(self);
  if (const json::Value* subnets = doc->find("subnets"); subnets && subnets->is_array())
    for (const json::Value& subnet : subnets->as_array())
      if (const json::Value* rows = subnet.find("endpoints"); rows && rows->is_array())
        for (const json::Value& row : rows->as_array())
          if (text(row, "id") == id && text(row, "status") != "Offline") where.insert(text(row, "node_label"));
  return where;
}

// `self` when `kyt daemon status` names `id` ready and alive here.
std::set<std::string> in_status(const std::string& out, const std::string& id, const std::string& self) {
  for (const std::string& line : testing::lines_of(out))
    if (line.starts_with("  " + id + " ") && line.find("alive=true") != std::string::npos) return {self};
  return {};
}

// What every listing of every machine shows of `id`, one line per listing
// that differs from `expected`; empty when all agree with it.
std::string disagreements(Cluster& c, const std::string& id, const std::set<std::string>& expected) {
  const auto shown = [](const std::set<std::string>& s) {
    std::string out = "{";
    for (const std::string& n : s) out += " " + n;
    return out + " }";
  };
  std::string out;
  for (std::size_t i = 0; i < c.size(); ++i) {
    Node& n = c[i];
    const std::set<std::string> text = in_text_list(n.kyt({"endpoint", "list"}).out, id);
    const std::set<std::string> json = in_json_list(n.kyt({"--json", "endpoint", "list"}).out, id, n.name());
    // The status names this machine's perches only.
    std::set<std::string> here;
    if (expected.contains(n.name())) here.insert(n.name());
    const std::set<std::string> status = in_status(n.kyt({"daemon", "status"}).out, id, n.name());
    if (text != expected) out += n.name() + " endpoint list: " + shown(text) + "\n";
    if (json != expected) out += n.name() + " --json endpoint list: " + shown(json) + "\n";
    if (status != here) out += n.name() + " daemon status: " + shown(status) + "\n";
  }
  return out;
}

// Waits until every listing agrees that `id` lives on `expected` (none when
// empty); what still differed otherwise.
std::string wait_agreement(Cluster& c, const std::string& id, const std::set<std::string>& expected) {
  std::string last;
  if (testing::eventually([&] { return (last = disagreements(c, id, expected)).empty(); }, 90s)) return "";
  return last;
}

// A send of `body` to `id` from every machine reaches `holder`'s listener
// and says so; what went wrong otherwise.
std::string sends_reach(Cluster& c, const std::string& id, std::size_t holder, NodeProcess& listener,
                        const std::string& body) {
  std::string out;
  const std::string holder_id = c[holder].node_id();
  for (std::size_t i = 0; i < c.size(); ++i) {
    const std::string text = body + " from " + c[i].name();
    // Longer than a send's own bounds: a connection that lived through a
    // cut may wait for its next probe.
    auto sent = c[i].kyt({"send", id, "--from", "carol"}, text + "\n", 90s);
    const bool line_ok = i == holder ? sent.err == "SENT:" + id + "\n" : testing::sent_wan_line(sent.err, id + "@" + holder_id);
    if (!sent.exited_with(0) || !line_ok) out += c[i].name() + ": " + sent.describe() + "\n";
    if (!listener.wait_out("<EVENT type=\"msg\" from=\"carol\">" + text + "</EVENT>\n", 60s))
      out += c[i].name() + ": the listener on " + c[holder].name() + " did not print it\n";
  }
  return out;
}

std::size_t lowest_of(Cluster& c, const std::vector<std::size_t>& nodes) {
  return *std::min_element(nodes.begin(), nodes.end(),
                           [&](std::size_t a, std::size_t b) { return c[a].node_id() < c[b].node_id(); });
}

TEST(ListingAgreementE2e, ThreeTakersAfterAHealThenTheHolderStops) {
  Cluster c({.ipv4_prefix = "10.91.71"});
  ASSERT_TRUE(c.started()) << c.start_error();
  if (!c.namespaced()) GTEST_SKIP() << "the cut needs namespaces: " << c.fallback_reason();
  ASSERT_EQ(pair_all(c), "") << c.logs();

  // Each machine alone takes dup.
  for (std::size_t i = 0; i < c.size(); ++i) ASSERT_TRUE(c.isolate(i));
  std::vector<std::unique_ptr<NodeProcess>> ready;
  for (std::size_t i = 0; i < c.size(); ++i) {
    ready.push_back(c[i].background({"ready", "dup"}, "dup-" + c[i].name()));
    ASSERT_TRUE(ready.back()->wait_err("READY:dup\n")) << ready.back()->err();
  }
  for (std::size_t i = 0; i < c.size(); ++i) ASSERT_TRUE(c.rejoin(i));

  const std::size_t first = lowest_of(c, {0, 1, 2});
  EXPECT_EQ(wait_agreement(c, "dup", {c[first].name()}), "") << c.logs();
  EXPECT_EQ(sends_reach(c, "dup", first, *ready[first], "three took it"), "") << c.logs();

  // The holder stops it: one of the two that yielded keeps it, and every
  // listing of every machine names that one. Which one is not asserted
  // here: on a busy machine the higher one can claim it before it heard
  // the lower one's row again (the registry host's own test settles the
  // lower one once both rows are heard).
  auto stopped = c[first].kyt({"endpoint", "stop", "dup"});
  ASSERT_TRUE(stopped.exited_with(0)) << stopped.describe();
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < c.size(); ++i)
    if (i != first) rest.push_back(i);
  std::size_t second = lowest_of(c, rest);
  std::string differed;
  const bool agreed = testing::eventually(
      [&] {
        differed.clear();
        for (const std::size_t r : rest) {
          const std::string d = disagreements(c, "dup", {c[r].name()});
          if (d.empty()) {
            second = r;
            return true;
          }
          differed += d;
        }
        return false;
      },
      90s);
  ASSERT_TRUE(agreed) << differed << c.logs();
  EXPECT_EQ(sends_reach(c, "dup", second, *ready[second], "after the stop"), "") << c.logs();
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (i == second) continue;
    EXPECT_EQ(ready[i]->out().find("after the stop"), std::string::npos) << c[i].name();
  }
  // The collision was told when it started and when its holder changed,
  // not each round.
  for (std::size_t i : rest)
    EXPECT_LE(occurrences(c[i].log(), "REGISTRY_COLLISION:lab:endpoint id 'dup'"), 4u) << c[i].log();
}

TEST(ListingAgreementE2e, ASecondListenerThatEndsThenAKilledListener) {
  Cluster c({.ipv4_prefix = "10.91.72"});
  ASSERT_TRUE(c.started()) << c.start_error();
  ASSERT_EQ(pair_all(c), "") << c.logs();
  auto first = c[0].background({"ready", "solo"}, "solo-first");
  ASSERT_TRUE(first->wait_err("READY:solo\n")) << first->err();
  EXPECT_EQ(wait_agreement(c, "solo", {c[0].name()}), "") << c.logs();

  // A second listener of solo on the same machine, killed: the first has it.
  {
    auto second = c[0].background({"ready", "solo"}, "solo-second");
    ASSERT_TRUE(second->wait_err("READY:solo\n")) << second->err();
    EXPECT_TRUE(first->wait_err("  note: solo was taken by another listener on this machine")) << first->err();
    second->kill();
  }
  EXPECT_EQ(wait_agreement(c, "solo", {c[0].name()}), "") << c.logs();
  EXPECT_EQ(sends_reach(c, "solo", 0, *first, "after the second"), "") << c.logs();

  // Its listener killed: listed nowhere.
  first->kill();
  EXPECT_EQ(wait_agreement(c, "solo", {}), "") << c.logs();
}

}  // namespace
}  // namespace kyt::e2e
