/*
 * Checks which services a roster starts, in what order, and that their bodies really run. The
 * bodies run on real detached threads and note themselves in a Ran, on which the test waits. The
 * order is checked on the list that start returns, because the threads themselves may run in any
 * order.
 */
#include "kyt-ipc/thread_roster.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

namespace kyt::daemon {
namespace {

using S = DaemonService;

// Records which bodies ran, from whatever thread they run on.
struct Ran {
  std::mutex mutex;
  std::condition_variable cv;
  // A multiset, so that a body that ran twice would show as a second entry.
  std::multiset<S> services;

  ThreadBody body(S service) {
    // The body keeps a pointer to this Ran, which must therefore outlive the thread. Notifying
    // under the lock keeps wait_for from returning, and the test from destroying the condition
    // variable, while notify_all is still at work.
    return [this, service] {
      std::lock_guard lock(mutex);
      services.insert(service);
      cv.notify_all();
    };
  }
  std::multiset<S> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return services.size() >= count; });
    return services;
  }
};

std::vector<ServiceStart> started(std::initializer_list<S> services) {
  std::vector<ServiceStart> out;
  for (S s : services) out.push_back({s, true});
  return out;
}

TEST(DaemonRoster, StartsPresentWantedServicesInOrder) {
  struct Case {
    std::string_view name;
    DaemonStartFacts facts;
    std::vector<ServiceStart> expected;
  };
  // A broker socket that is down removes only the tunnel hub; the accept loop is still started. A
  // failed net bind adds only the retry.
  const std::vector<Case> cases = {
      {"broker up, net bound or net-less", {true, false},
       started({S::BrokerAcceptLoop, S::DigestHub, S::DriveHub, S::TunnelHub, S::BrainSupervisor})},
      {"broker up, net bind failed", {true, true},
       started({S::BrokerAcceptLoop, S::NetBindRetry, S::DigestHub, S::DriveHub, S::TunnelHub, S::BrainSupervisor})},
      {"broker bind failed", {false, true},
       started({S::BrokerAcceptLoop, S::NetBindRetry, S::DigestHub, S::DriveHub, S::BrainSupervisor})},
  };
  for (const Case& c : cases) {
    Ran ran;
    DaemonRoster roster;
    // Handed in out of order: the start order is the roster's own.
    for (S s : {S::BrainSupervisor, S::TunnelHub, S::DriveHub, S::DigestHub, S::NetBindRetry, S::BrokerAcceptLoop}) {
      roster.add(s, ran.body(s));
    }
    EXPECT_EQ(roster.start(c.facts), c.expected) << c.name;
    std::multiset<S> expected_ran;
    for (const ServiceStart& s : c.expected) expected_ran.insert(s.service);
    EXPECT_EQ(ran.wait_for(c.expected.size()), expected_ran) << c.name;
    EXPECT_TRUE(roster.start(c.facts).empty()) << c.name << ": bodies are handed over once";
  }
}

TEST(DaemonRoster, AbsentServicesAreSkipped) {
  Ran ran;
  DaemonRoster roster;
  roster.add(S::BrokerAcceptLoop, [] {});
  roster.add(S::BrokerAcceptLoop, ran.body(S::BrokerAcceptLoop));  // the later body replaces
  EXPECT_TRUE(roster.has(S::BrokerAcceptLoop));
  EXPECT_FALSE(roster.has(S::DigestHub));
  // These facts want all six services, so the missing bodies alone keep the other five out.
  EXPECT_EQ(roster.start({true, true}), started({S::BrokerAcceptLoop}));
  EXPECT_EQ(ran.wait_for(1), std::multiset<S>{S::BrokerAcceptLoop});
  EXPECT_TRUE(DaemonRoster().start({true, true}).empty());
}

}  // namespace
}  // namespace kyt::daemon
