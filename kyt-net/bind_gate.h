#pragma once
// Which address families an endpoint binds: the environment switches, the
// reachability probes and the decision between them, and the addresses each
// bind mode binds.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyt-net/net_error.h"
#include "kyt-proto/ipc_peer_addr.h"

namespace kyt::net {

enum class FamilyGate { Both = 0, Ipv4Only = 1, Ipv6Only = 2 };

struct BindMode {
  enum class Tag : std::uint16_t { Default = 0, Loopback = 1, Port = 2 };
  Tag tag = Tag::Default;
  std::uint16_t port = 0;  // read only for Port

  static BindMode default_mode() { return {}; }
  static BindMode loopback() { return {Tag::Loopback, 0}; }
  static BindMode fixed_port(std::uint16_t p) { return {Tag::Port, p}; }
  bool operator==(const BindMode&) const = default;
};

// The TCP connect time-out of a reachability probe.
inline constexpr std::chrono::milliseconds REACHABILITY_PROBE_TIMEOUT{1500};

// The probe targets: a public resolver on port 443 for each family.
inline constexpr std::string_view PROBE_TARGET_V4 = "1.1.1.1:443";
inline constexpr std::string_view PROBE_TARGET_V6 = "[2606:4700:4700::1111]:443";

inline constexpr std::string_view BOTH_DISABLED_TEXT =
    "both IPv4 and IPv6 force-disabled (KYT_DISABLE_IPV4 + KYT_DISABLE_IPV6) — no family left to bind";
inline constexpr std::string_view GATE_LINE_V4_ONLY =
    "NET_FAMILY_GATE: binding IPv4-only (IPv6 unreachable or disabled)";
inline constexpr std::string_view GATE_LINE_V6_ONLY =
    "NET_FAMILY_GATE: binding IPv6-only (IPv4 unreachable or disabled)";

// True when the variable is set to valid text that, trimmed and compared
// without ASCII case, is none of "", "0", "no" and "false".
bool env_flag(const char* name);
// The same rule applied to a value (nullptr: unset).
bool flag_value_on(const char* value);

// The gate for the two reachability results and the two switches; a switch
// on wins over any probe. Both switches on: the "no family left" text.
std::expected<FamilyGate, NetError> choose_bind_family(bool v4_reachable, bool v6_reachable,
                                                         bool v4_disabled, bool v6_disabled);

// True when a TCP connection to the socket-address text opens within
// `timeout` (closed at once); text that does not parse, or any failure,
// gives false.
bool probe_reachable(std::string_view target,
                     std::chrono::milliseconds timeout = REACHABILITY_PROBE_TIMEOUT);

// Runs both probes at once and returns both results, IPv4 first.
std::pair<bool, bool> join_reachability_probes(std::function<bool()> v4, std::function<bool()> v6);

// What the gate step of a bind consults; tests replace the probes and the
// environment.
struct GateInputs {
  std::function<bool(const char*)> env = env_flag;
  std::function<bool(std::string_view)> probe = [](std::string_view t) { return probe_reachable(t); };
  std::string v4_target{PROBE_TARGET_V4};
  std::string v6_target{PROBE_TARGET_V6};
};

// The whole gate of a bind: the switches (only in Default mode), then relays
// disabled, then the probes. Returns the gate or the both-disabled text.
std::expected<FamilyGate, NetError> decide_gate(BindMode mode, bool relay_disabled,
                                                  const GateInputs& in);

// The line printed for a gate, empty for Both.
std::string_view gate_line(FamilyGate gate);

// The socket addresses bound for a mode and gate, in bind order.
std::vector<proto::SocketAddr> bind_addresses(BindMode mode, FamilyGate gate);

}  // namespace kyt::net
