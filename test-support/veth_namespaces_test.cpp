#include "test-support/veth_namespaces.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test-support/run_process.h"

namespace kyt::testing {
namespace {

constexpr std::uint16_t kNodePort = 4077;

// The output of `ip <args>` in this namespace.
std::string ip_output(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/sbin/ip");
  if (!std::filesystem::exists(args[0])) args[0] = "/sbin/ip";
  return run_process(args, {.env = clean_env()}).out;
}

// True when none of the namespaces `names` exists and no veth end that this
// process made with `tag` is left in this machine's namespace (their names
// are "<tag>n<i>x<pid>x<count>" and "<tag>p<i>x<pid>x<count>").
bool nothing_left(const std::string& tag, const std::vector<std::string>& names) {
  std::istringstream namespaces(ip_output({"netns", "list"}));
  for (std::string line; std::getline(namespaces, line);) {
    const std::string name = line.substr(0, line.find(' '));
    if (std::find(names.begin(), names.end(), name) != names.end()) return false;
  }
  const std::string mark = "x" + std::to_string(::getpid()) + "x";
  std::istringstream links(ip_output({"-o", "link", "show"}));
  for (std::string line; std::getline(links, line);) {
    const bool ours = line.find(": " + tag + "n") != std::string::npos || line.find(": " + tag + "p") != std::string::npos;
    if (ours && line.find(mark) != std::string::npos) return false;
  }
  return true;
}

// A UDP socket bound to `ip`:kNodePort inside namespace `ns`; it stays in
// that namespace whichever thread uses it.
platform::UniqueFd node_socket(const std::string& ns, const std::string& ip) {
  return in_netns(ns, [ip] {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kNodePort);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return platform::UniqueFd();
    timeval bound{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    return fd;
  });
}

TEST(BridgedNamespaces, ThreeNodesReachEachOtherAndAreRemovedAfter) {
  std::vector<std::string> names;
  {
    BridgedNamespaces net({.tag = "q"});
    if (!net.ok) GTEST_SKIP() << net.skip_reason;
    ASSERT_EQ(net.nodes.size(), 3u);
    EXPECT_EQ(net.ips, (std::vector<std::string>{"10.78.0.1", "10.78.0.2", "10.78.0.3"}));
    names = net.nodes;
    names.push_back(net.bridge);

    std::vector<platform::UniqueFd> sockets;
    for (std::size_t i = 0; i < 3; ++i) {
      sockets.push_back(node_socket(net.nodes[i], net.ips[i]));
      ASSERT_TRUE(sockets.back()) << net.nodes[i];
    }
    // Every node sends one datagram to each of the two others (the first one
    // resolves the neighbour over the bridge); each arrives, from the right
    // address.
    for (std::size_t from = 0; from < 3; ++from) {
      for (std::size_t to = 0; to < 3; ++to) {
        if (from == to) continue;
        const std::string text = std::to_string(from) + ">" + std::to_string(to);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kNodePort);
        ::inet_pton(AF_INET, net.ips[to].c_str(), &a.sin_addr);
        ASSERT_EQ(::sendto(sockets[from].get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a),
                           sizeof a),
                  static_cast<ssize_t>(text.size()));
        char buf[16];
        sockaddr_in src{};
        socklen_t len = sizeof src;
        const auto n = ::recvfrom(sockets[to].get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
        ASSERT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), text);
        char src_text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &src.sin_addr, src_text, sizeof src_text);
        EXPECT_EQ(src_text, net.ips[from]);
      }
    }
    EXPECT_FALSE(nothing_left("q", names));
  }
  EXPECT_TRUE(nothing_left("q", names));
}

TEST(BridgedNamespaces, HalfMadeSetUpIsRemovedAtOnce) {
  // An address that does not parse fails the first node's set-up after its
  // namespace, its veth pair and the bridge namespace exist.
  BridgedNamespaces net({.ipv4_prefix = "10.78.300", .tag = "r"});
  if (net.skip_reason == "ip netns unavailable") GTEST_SKIP() << net.skip_reason;
  EXPECT_FALSE(net.ok);
  EXPECT_EQ(net.skip_reason, "could not set up the bridged namespaces");
  std::vector<std::string> names = net.nodes;
  names.push_back(net.bridge);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_TRUE(nothing_left("r", names));
}

}  // namespace
}  // namespace kyt::testing
