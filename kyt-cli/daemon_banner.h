#pragma once
// The daemon-offline banner of the commands that need the daemon for a
// network action (subnet create and join, endpoint digest): when the daemon
// is down it says so, starts it, and shows this node and the subnets it
// serves. Everything goes to standard error.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-identity/attachment_store.h"

namespace kyt::cli {

// What the banner reaches outside this process; tests replace the pieces.
struct BannerDeps {
  std::function<bool()> probe;                                 // the daemon answers
  std::function<std::optional<std::string>()> start;           // starts it; the error text
  std::function<std::string()> caption;                        // this node's caption
  std::function<std::optional<bool>()> network_enabled;        // net-status; nullopt when unknown
  std::function<std::vector<std::string>()> subnets;           // subnet.json names in order
  std::function<store::AttachmentStore()> attachment;
  std::function<std::optional<std::string>()> firewall_warning;
  std::function<void(std::string_view text)> emit;             // standard error
};

// The real pieces for this data home.
BannerDeps default_banner_deps();

// False when the daemon is running on return (it was, or it started now);
// true when it could not be started ("DAEMON_START_FAIL: {}" printed).
bool announce_daemon_starting(const BannerDeps& deps = default_banner_deps());

}  // namespace kyt::cli
