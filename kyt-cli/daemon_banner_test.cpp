/*
 * Drives announce_daemon_starting through scripted callbacks instead of a real daemon and checks
 * its return value and the exact text it emits.
 */
#include "kyt-cli/daemon_banner.h"

#include <gtest/gtest.h>

namespace kyt::cli {
namespace {

// The callbacks from deps() capture this object and read its fields when called, so a Fake must
// outlive the BannerDeps it hands out and must not be moved meanwhile.
struct Fake {
  bool running = false;
  std::optional<std::string> start_error;
  std::optional<bool> network = true;
  std::vector<std::string> subnets;
  std::vector<std::string> detached;
  std::optional<std::string> firewall;
  int starts = 0, firewall_checks = 0;
  std::string out;

  BannerDeps deps() {
    BannerDeps d;
    d.probe = [this] { return running; };
    d.start = [this] {
      ++starts;
      return start_error;
    };
    d.caption = [] { return std::string("alpha (01234567\u2026)"); };
    d.network_enabled = [this] { return network; };
    d.subnets = [this] { return subnets; };
    d.attachment = [this] { return store::AttachmentStore::from_names(detached); };
    d.firewall_warning = [this] {
      ++firewall_checks;
      return firewall;
    };
    d.emit = [this](std::string_view t) { out += t; };
    return d;
  }
};

// The count is in characters: each one takes three bytes in UTF-8, so rule(18) is 54 bytes long.
std::string rule(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\u2500";
  return s;
}

TEST(DaemonBanner, ARunningDaemonGetsNoBannerAndNoFirewallCheck) {
  Fake f;
  f.running = true;
  EXPECT_FALSE(announce_daemon_starting(f.deps()));
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.starts + f.firewall_checks, 0);
}

TEST(DaemonBanner, StartedDaemonShowsItsSubnetsByAttachment) {
  Fake f;
  f.subnets = {"lab", "ops"};
  // Detachment wins over the missing network: with the network off, lab reads "no connection"
  // while ops still reads "detached".
  f.detached = {"ops"};
  f.network = false;
  f.firewall = "warning: blocked\n";
  EXPECT_FALSE(announce_daemon_starting(f.deps()));
  EXPECT_EQ(f.out, "kyt-core daemon is offline - coming online...\nkyt-core daemon: online - alpha (01234567\u2026)\n"
                   "kyt subnets joined\n" +
                       rule(18) + "\n  lab: no connection\n  ops: detached\n" + rule(40) + "\nwarning: blocked\n");

  Fake none;
  none.network = std::nullopt;  // unanswered: counted as enabled
  none.subnets = {"lab"};
  announce_daemon_starting(none.deps());
  EXPECT_NE(none.out.find("  lab: attached\n"), std::string::npos) << none.out;
  // A default Fake has no subnets, which must give a "(none)" row between the two rules, not an
  // empty list.
  Fake empty;
  announce_daemon_starting(empty.deps());
  EXPECT_NE(empty.out.find(rule(18) + "\n  (none)\n" + rule(40) + "\n"), std::string::npos) << empty.out;
}

TEST(DaemonBanner, AFailedStartIsReported) {
  Fake f;
  f.start_error = "daemon did not come up within the start window";
  EXPECT_TRUE(announce_daemon_starting(f.deps()));
  // Comparing the whole output also shows that neither the subnet list nor a firewall warning
  // follows a failed start.
  EXPECT_EQ(f.out, "kyt-core daemon is offline - coming online...\nDAEMON_START_FAIL: daemon did not come up within "
                   "the start window\n");
}

}  // namespace
}  // namespace kyt::cli
