#pragma once
// Binding the node's QUIC endpoint: the options, the address-family gate and
// the bindings of each mode, the gate's line on standard error, and the
// ports remembered between runs.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-net/bind_gate.h"
#include "kyt-net/discovery_beacon.h"
#include "kyt-net/net_error.h"
#include "kyt-net/quic_endpoint.h"

namespace kyt::net {

inline constexpr std::string_view ALPN_NET = "kyt-core/net/0";
inline constexpr std::string_view ALPN_PAIR = "kyt-core/pair/0";
inline constexpr std::string_view ALPN_PAIR_MEET = "kyt-core/pair-meet/0";

// Relay servers given by the caller. This build dials no relay: the map is
// kept and compared, never used for a path.
struct RelayMap {
  std::vector<std::string> urls;
};

struct RelaySetting {
  enum class Kind { Default = 0, Custom = 1, Disabled = 2 };
  Kind kind = Kind::Default;
  std::shared_ptr<const RelayMap> map;  // Custom only

  static RelaySetting default_relays() { return {}; }
  static RelaySetting disabled() { return {Kind::Disabled, nullptr}; }
};

struct EndpointOptions {
  RelaySetting relay;
  std::vector<std::string> alpns;
  const proto::KeyBytes* secret_key = nullptr;  // borrowed for the call
  BindMode bind_mode;
  bool no_local_discovery = false;
};

// What a bind consults besides its options; tests replace the probes, the
// environment, standard error and the transport settings.
struct BindEnv {
  GateInputs gate;
  // Writes one whole line (without its newline) to standard error.
  std::function<void(std::string_view)> error_line;
  TransportConfig transport = quic_transport_config();
  // Where Default mode remembers its ports between runs; none: not kept.
  std::optional<std::filesystem::path> ports_file;
  // Local discovery's port, schedule and clock (families follow the bind).
  DiscoveryOptions discovery;
};

// <data home>/scratch/net/ports.
std::filesystem::path default_ports_file();

// Binds an endpoint as the options say, or EndpointError::Bind with the
// failure's text. Prints the gate's line when one family is left out. Unless
// `no_local_discovery`, the endpoint announces itself on the local network
// and its dials look up ids there.
std::expected<std::shared_ptr<Endpoint>, EndpointError> bind_endpoint(const EndpointOptions& options,
                                                                      const BindEnv& env = {});

}  // namespace kyt::net
