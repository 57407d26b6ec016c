#pragma once
// Messages queued on one node for an id it had stopped, which a later run
// of the id elsewhere receives through the node's forward: the numbered
// bodies, queueing them, and the check that each arrived once in order.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "e2e/e2e_cluster.h"
#include "e2e/e2e_scenarios_test_support.h"
#include "kyt-store/spool.h"

namespace kyt::e2e {

inline std::string numbered_body(const std::string& id, int n) { return fmt::format("{}-msg-{:03}.", id, n); }

inline std::size_t undelivered_rows(const Node& node, const std::string& id) {
  const auto rows = store::Spool::pending_rows(node.home() / "ulkery" / id);
  return rows ? rows->size() : 0;
}

// On node `at`: `id` run (until node `seen_by` lists it there), let go with
// a stop, and `count` numbered messages sent to it, each QUEUED there (no
// machine runs it meanwhile).
inline void queue_after_a_stop(Cluster& c, std::size_t at, std::size_t seen_by, const std::string& id, int count) {
  {
    auto listener = c[at].background({"ready", id}, id + "-" + c[at].name());
    ASSERT_TRUE(listener->wait_err("READY:" + id + "\n")) << listener->err();
    ASSERT_TRUE(wait_listed(c[seen_by], id, c[at].name())) << c.logs();
    listener->kill();
  }
  auto stop = c[at].kyt({"endpoint", "stop", id});
  ASSERT_TRUE(stop.exited_with(0)) << stop.describe();
  for (int n = 1; n <= count; ++n) {
    auto sent = c[at].kyt({"send", id, "--from", "x1"}, numbered_body(id, n));
    ASSERT_TRUE(sent.exited_with(0)) << sent.describe();
    ASSERT_EQ(sent.err, "QUEUED:" + id + "\n") << n;
  }
  ASSERT_EQ(undelivered_rows(c[at], id), static_cast<std::size_t>(count));
}

// Every numbered message printed exactly once by `listener`, in order.
inline void expect_each_once_in_order(const NodeProcess& listener, const std::string& id, int count) {
  const std::string out = listener.out();
  std::size_t last = 0;
  for (int n = 1; n <= count; ++n) {
    const std::string body = numbered_body(id, n);
    EXPECT_EQ(occurrences(out, body), 1u) << body << "\n" << out;
    const std::size_t at = out.find(body);
    if (at != std::string::npos) {
      EXPECT_GE(at, last) << body << " out of order\n" << out;
      last = at;
    }
  }
}

}  // namespace kyt::e2e
