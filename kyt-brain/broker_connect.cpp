/*
 * Tries to open a broker connection until one succeeds or the allowed attempts run out, keeping
 * only the latest error. The retry settings choose the kind of client and can replace the sleep,
 * so a caller can run the loop without real waiting.
 */
#include "kyt-brain/broker_connect.h"

#include <thread>

namespace kyt::brain {

daemon::BrokerResult<daemon::BrokerClient> connect_broker_retrying(std::string_view socket_name,
                                                                   const std::filesystem::path& runtime_dir,
                                                                   const BrokerConnectRetry& retry) {
  daemon::BrokerError last{proto::IpcErrc::NotFound, "no connection attempt made", 0};
  for (int attempt = 0; attempt < retry.attempts; ++attempt) {
    // Two independent choices: a read deadline selects the client with a reader thread, and an
    // empty folder selects the variant that finds the runtime folder itself.
    auto client = retry.read_deadline
                      ? (runtime_dir.empty()
                             ? daemon::BrokerClient::connect_with_reader(socket_name, *retry.read_deadline,
                                                                                     retry.reader_queue_bound)
                             : daemon::BrokerClient::connect_with_reader_in(runtime_dir, socket_name,
                                                                            *retry.read_deadline,
                                                                            retry.reader_queue_bound))
                      : (runtime_dir.empty() ? daemon::BrokerClient::connect(socket_name)
                                             : daemon::BrokerClient::connect_in(runtime_dir, socket_name));
    if (client) return client;
    last = std::move(client.error());
    // The pause follows the last failure too. With the defaults, 300 attempts at 10 ms add up to
    // about 3 seconds of sleeping before the error is returned.
    if (retry.sleep)
      retry.sleep(retry.pause);
    else
      std::this_thread::sleep_for(retry.pause);
  }
  return std::unexpected(std::move(last));
}

}  // namespace kyt::brain
