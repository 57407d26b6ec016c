/*
 * Decides which IP families an endpoint binds and turns the decision into socket addresses.
 * decide_gate goes through the mode, the switches and the relay setting first, and runs the two
 * TCP probes when none of these settles the matter; choose_bind_family then maps the results to a
 * gate. gate_line and bind_addresses consume that gate. A failed probe is a plain false, so
 * network trouble does not surface as an error.
 */
#include "kyt-net/bind_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <future>

#include "kyt-codec/utf8.h"
#include "kyt-net/sock_addr.h"
#include "kyt-platform/unique_fd.h"

namespace kyt::net {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

bool flag_value_on(const char* value) {
  if (value == nullptr) return false;
  std::string_view v(value);
  // Text that is not valid UTF-8 counts as off, even though it is not empty.
  if (!proto::utf8_valid(v)) return false;
  v = proto::trim_white_space(v);
  return !(v.empty() || v == "0" || equals_ignore_case(v, "no") || equals_ignore_case(v, "false"));
}

bool env_flag(const char* name) { return flag_value_on(std::getenv(name)); }

std::expected<FamilyGate, NetError> choose_bind_family(bool v4_reachable, bool v6_reachable,
                                                         bool v4_disabled, bool v6_disabled) {
  if (v4_disabled && v6_disabled) return std::unexpected(std::string(BOTH_DISABLED_TEXT));
  if (v4_disabled) return FamilyGate::Ipv6Only;
  if (v6_disabled) return FamilyGate::Ipv4Only;
  if (v4_reachable && !v6_reachable) return FamilyGate::Ipv4Only;
  if (v6_reachable && !v4_reachable) return FamilyGate::Ipv6Only;
  // Reached when both probes agree. With neither family answering, as on a machine that is
  // offline, both are bound rather than none.
  return FamilyGate::Both;
}

bool probe_reachable(std::string_view target, std::chrono::milliseconds timeout) {
  auto addr = proto::SocketAddr::parse(target);
  if (!addr) return false;
  RawSockAddr raw = to_raw(*addr);
  platform::UniqueFd fd(::socket(raw.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), raw.get(), raw.len) == 0) return true;
  // The socket is non-blocking, so EINPROGRESS means that the handshake is under way; other errors
  // are final.
  if (errno != EINPROGRESS) return false;
  // A fixed end time keeps interrupted polls from starting the full time-out again.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative number away from poll, which would take it as a wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    // A refused connection makes the socket writable too, so SO_ERROR tells success from failure.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    return err == 0;
  }
}

// The IPv4 probe gets its own thread while the IPv6 probe runs on the caller's, so the total wait
// is about that of the slower one.
std::pair<bool, bool> join_reachability_probes(std::function<bool()> v4, std::function<bool()> v6) {
  auto run = [](std::function<bool()>& f) {
    // An exception counts as unreachable, so one failing probe does not lose the other's result.
    try {
      return f();
    } catch (...) {
      return false;
    }
  };
  std::future<bool> f4;
  try {
    f4 = std::async(std::launch::async, [&] { return run(v4); });
  } catch (...) {
    // No thread for the probe: run it here, one after the other.
    bool a = run(v4);
    return {a, run(v6)};
  }
  bool b = run(v6);
  return {f4.get(), b};
}

std::expected<FamilyGate, NetError> decide_gate(BindMode mode, bool relay_disabled,
                                                  const GateInputs& in) {
  if (mode.tag != BindMode::Tag::Default) return FamilyGate::Both;
  bool no4 = in.env("KYT_DISABLE_IPV4");
  bool no6 = in.env("KYT_DISABLE_IPV6");
  // The two true values are placeholders: with a switch on, choose_bind_family returns before it
  // looks at reachability.
  if (no4 || no6) return choose_bind_family(true, true, no4, no6);
  if (relay_disabled) return FamilyGate::Both;
  auto [r4, r6] = join_reachability_probes([&] { return in.probe(in.v4_target); },
                                           [&] { return in.probe(in.v6_target); });
  return choose_bind_family(r4, r6, false, false);
}

std::string_view gate_line(FamilyGate gate) {
  switch (gate) {
    case FamilyGate::Ipv4Only:
      return GATE_LINE_V4_ONLY;
    case FamilyGate::Ipv6Only:
      return GATE_LINE_V6_ONLY;
    case FamilyGate::Both:
      break;
  }
  return {};
}

// Loopback and Port bind both families whatever the gate says. Port 0 lets the system pick a port
// for each socket, so the two may differ.
std::vector<proto::SocketAddr> bind_addresses(BindMode mode, FamilyGate gate) {
  switch (mode.tag) {
    case BindMode::Tag::Loopback:
      return {*proto::SocketAddr::parse("127.0.0.1:0"), *proto::SocketAddr::parse("[::1]:0")};
    case BindMode::Tag::Port:
      return {any_v4(mode.port), any_v6(mode.port)};
    case BindMode::Tag::Default:
      break;
  }
  switch (gate) {
    case FamilyGate::Ipv4Only:
      return {any_v4(0)};
    case FamilyGate::Ipv6Only:
      return {any_v6(0)};
    case FamilyGate::Both:
      break;
  }
  return {any_v4(0), any_v6(0)};
}

}  // namespace kyt::net
