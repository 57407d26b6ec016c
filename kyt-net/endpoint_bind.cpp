/*
 * Binds the node's endpoint in fixed steps: decide_gate picks the address families, bind_addresses
 * turns them into addresses, the ports of the last run are tried before fresh ones, and local
 * discovery is started on the result. A failure at any step comes back as a bind error. The ports
 * file is read before the bind and rewritten after it, in Default mode only.
 */
#include "kyt-net/endpoint_bind.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "kyt-net/addr_ops.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/data_home.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/read_text_file.h"

namespace kyt::net {

namespace {

// Text and newline go out in a single write, so that other output is less likely to land between
// them. A failed write is ignored.
void write_stderr_line(std::string_view line) {
  std::string l(line);
  l += '\n';
  [[maybe_unused]] auto n = ::write(2, l.data(), l.size());
}

// "v4 <port>\nv6 <port>\n" as the last bind left it.
std::pair<std::uint16_t, std::uint16_t> read_ports(const std::filesystem::path& file) {
  auto text = store::read_text_file(file, store::kSmallRecordBytes);
  std::pair<std::uint16_t, std::uint16_t> out{0, 0};
  if (!text) return out;
  std::string_view t = *text;
  while (!t.empty()) {
    auto nl = t.find('\n');
    std::string_view line = t.substr(0, nl);
    t = nl == std::string_view::npos ? std::string_view{} : t.substr(nl + 1);
    if (line.size() < 4) continue;
    std::uint16_t p = 0;
    // The number must fill the rest of the line and fit 16 bits: "v4 80x" and "v4 70000" are both
    // skipped, leaving 0, which asks the system for a free port.
    auto [ptr, ec] = std::from_chars(line.data() + 3, line.data() + line.size(), p);
    if (ec != std::errc{} || ptr != line.data() + line.size()) continue;
    if (line.starts_with("v4 ")) out.first = p;
    if (line.starts_with("v6 ")) out.second = p;
  }
  return out;
}

// Errors are ignored on purpose of the call: losing the file costs only the port numbers, not the
// endpoint.
void write_ports(const std::filesystem::path& file, const std::vector<proto::SocketAddr>& bound) {
  std::string text;
  for (const auto& a : bound) text += (a.v6 ? "v6 " : "v4 ") + std::to_string(a.port) + "\n";
  (void)platform::create_private_dir_all(file.parent_path());
  (void)platform::replace_file(file, text);
}

}  // namespace

std::filesystem::path default_ports_file() { return store::data_home() / "scratch" / "net" / "ports"; }

std::expected<std::shared_ptr<Endpoint>, EndpointError> bind_endpoint(const EndpointOptions& options,
                                                                      const BindEnv& env) {
  if (!options.secret_key) return std::unexpected(EndpointError::bind("no secret key"));
  auto gate = decide_gate(options.bind_mode, options.relay.kind == RelaySetting::Kind::Disabled, env.gate);
  if (!gate) return std::unexpected(EndpointError::bind(gate.error().message()));
  if (auto line = gate_line(*gate); !line.empty()) (env.error_line ? env.error_line : write_stderr_line)(line);
  auto addrs = bind_addresses(options.bind_mode, *gate);
  bool remember = options.bind_mode.tag == BindMode::Tag::Default && env.ports_file;
  // Starts as an error, so the fallback below runs both when the old ports were not tried and when
  // binding them failed.
  std::expected<std::shared_ptr<Endpoint>, NetError> ep = std::unexpected(NetError());
  if (remember) {
    // Last time's ports first, so an address others stored stays valid.
    auto [p4, p6] = read_ports(*env.ports_file);
    auto wanted = addrs;
    for (auto& a : wanted) a.port = a.v6 ? p6 : p4;
    // Nothing remembered leaves the list unchanged, and the fallback does that same bind.
    if (wanted != addrs) ep = Endpoint::bind(*options.secret_key, options.alpns, wanted, env.transport);
  }
  if (!ep) ep = Endpoint::bind(*options.secret_key, options.alpns, addrs, env.transport);
  if (!ep) return std::unexpected(EndpointError::bind(ep.error().message()));
  auto bound = (*ep)->bound_addrs();
  if (remember) write_ports(*env.ports_file, bound);
  if (!options.no_local_discovery) {
    DiscoveryOptions d = env.discovery;
    d.v4 = std::any_of(bound.begin(), bound.end(), [](const auto& a) { return !a.v6; });
    d.v6 = std::any_of(bound.begin(), bound.end(), [](const auto& a) { return a.v6; });
    // Captures the bound addresses by value, because the discovery thread calls this long after
    // bind_endpoint has returned.
    auto own = [bound] {
      std::vector<proto::SocketAddr> out;
      for (const auto& t : own_transport_addrs(bound))
        if (const auto* ip = std::get_if<proto::SocketAddr>(&t)) out.push_back(*ip);
      return out;
    };
    auto disc = LocalDiscovery::start(*options.secret_key, own, d);
    if (!disc) return std::unexpected(EndpointError::bind(disc.error().message()));  // the endpoint closes with its handle
    (*ep)->set_lookup(*disc);
  }
  return *ep;
}

}  // namespace kyt::net
