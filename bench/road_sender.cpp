// The message road's floor for messaging_road_bench: a small program that
// delivers standard input to a local listener with kyt's own delivery code,
// without the command line's start-up (argument table, roads, outcome line).
//
//   road_sender <target>            looks the listener up in the registry,
//                                   as `kyt send` does, then delivers
//   road_sender <target> <address>  delivers to the address given, reading
//                                   no registry
//
// Exits 0 when the listener took the message, 1 otherwise. The data home
// comes from KYT_HOME as for kyt.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kyt-delivery/agent_delivery.h"
#include "kyt-store/data_home_paths.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  // Read here: the command line's own reader lives in its library, which
  // would bring the command line's start-up along.
  std::string body;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) body.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  using namespace kyt;
  const std::string target = argv[1];
  const auto registry = store::ulkery_dir();
  daemon::ListenerLookup lookup;
  lookup.address = argc == 3 ? std::optional<std::string>(argv[2]) : daemon::live_listener_address(target, registry);
  auto r = daemon::deliver(target, {"b", body},
                           {.registry_dir = registry,
                            .listener = std::move(lookup),
                            .trim = true,
                            .perch = daemon::PerchCheck::BeforeStore,
                            .store = daemon::StoreRule::Never});
  return r && *r == daemon::LocalDelivery::Delivered ? 0 : 1;
}
