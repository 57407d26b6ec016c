#include "kyt-brain/brain_main.h"

#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "kyt-ipc/daemon_log.h"
#include "kyt-platform/broken_pipe.h"

namespace kyt::brain {

using namespace daemon;
namespace {

void stderr_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  platform::write_stderr(text);
}

std::string id_list(const std::vector<std::uint64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  out += "]";
  return out;
}

// Waits up to `period` for the broker to end the connection (the main
// connection asks nothing meanwhile, so whatever can be read is its end or a
// frame nobody asked for, which is dropped). The failure that showed the
// broker gone, or nullopt when the period passed.
std::optional<BrokerError> broker_gone_within(BrokerClient& client, std::chrono::milliseconds period) {
  const auto until = std::chrono::steady_clock::now() + period;
  for (;;) {
    auto readable = client.wait_incoming(until);
    if (!readable) return std::move(readable.error());
    if (!*readable) return std::nullopt;
    auto event = client.read_event();
    if (!event) return std::move(event.error());
  }
}

}  // namespace

BrokerError run_brain_on(std::uint64_t generation, BrainStartReason reason, const std::string& socket_name,
                         const std::filesystem::path& runtime_dir, const BrainServices& services,
                         const BrainTiming& timing) {
  const auto emit = [&](std::string_view line) { services.emit ? services.emit(line) : stderr_line(line); };
  const auto sleep = [&](std::chrono::milliseconds d) {
    timing.sleep ? timing.sleep(d) : std::this_thread::sleep_for(d);
  };
  if (services.persist_stderr) services.persist_stderr(generation);

  // Connect: the broker may still be opening its socket.
  auto client = connect_broker_retrying(socket_name, runtime_dir,
                                        {timing.connect_attempts, timing.connect_retry, sleep});
  if (!client) return std::move(client.error());

  emit(fmt::format("BRAIN_UP: connected to broker {} (pid {}, generation {}, start-reason {})", socket_name, ::getpid(),
                   generation, start_reason_text(reason)));

  if (auto ids = resume_session_cursors(*client); !ids) {
    emit(fmt::format("BRAIN_RESUME_NONFATAL: {} \u2014 no sessions resumed, continuing", ids.error().message));
  } else if (!ids->empty()) {
    emit(fmt::format("BRAIN_RESUMED: re-established {} session cursor(s): {}", ids->size(), id_list(*ids)));
  }

  if (services.write_ready) services.write_ready(generation);
  if (services.start_side_threads) services.start_side_threads(reason);

  bool consumers_started = false;
  for (;;) {
    if (!consumers_started) {
      // Until the network is enabled its status is asked for every pass.
      sleep(timing.loop_period);
      auto status = client->net_status();
      if (!status) {
        emit(fmt::format("BRAIN_BROKER_LOST: {} \u2014 exiting for supervised respawn", status.error().message));
        return std::move(status.error());  // the connection closes on the way out
      }
      if (status->enabled) {
        ConsumerStart start;
        start.node_id_hex = status->node_id_hex.value_or("");
        start.broker_socket_name = socket_name;
        start.start_pump = services.peer_pump_enabled ? services.peer_pump_enabled() : true;
        if (services.start_consumers) services.start_consumers(start);
        emit(fmt::format("BRAIN_NET_CONSUMERS_UP: net enabled (node {}) \u2014 dispatcher + peer pump started",
                         start.node_id_hex));
        consumers_started = true;
      }
    } else if (auto lost = broker_gone_within(*client, timing.loop_period)) {
      // Nothing more to learn from the status: the connection itself tells
      // when the broker is gone, at once.
      emit(fmt::format("BRAIN_BROKER_LOST: {} \u2014 exiting for supervised respawn", lost->message));
      return std::move(*lost);
    }
    // The broker's answer to "sessions" also brings the perches' control
    // marks in line and lets go of stalled controllers: asked every pass.
    [[maybe_unused]] auto sessions = client->sessions();
    if (services.write_ready) services.write_ready(generation);
  }
}

}  // namespace kyt::brain
