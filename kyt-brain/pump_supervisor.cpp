/*
 * Sorts each ending of the run into an exit, failure or panic line and sleeps before the next one.
 * Time and sleep both go through the PumpClock, so a test can replace them.
 */
#include "kyt-brain/pump_supervisor.h"

#include <fmt/format.h>

#include <exception>
#include <string>

namespace kyt::brain {

using namespace std::chrono_literals;

namespace {

// Kept in milliseconds because std::min needs both arguments of one type.
constexpr auto kMaxDelay = std::chrono::milliseconds(300s);
constexpr auto kLongRun = 60s;
constexpr auto kSupervisorSlice = std::chrono::milliseconds(200);

}  // namespace

void supervise_peer_pump(const std::atomic<bool>& stop, std::chrono::milliseconds initial_delay, const PumpRun& run,
                         const PumpClock& clock, const std::function<void(std::string_view line)>& emit) {
  std::chrono::milliseconds delay = initial_delay;
  for (;;) {
    if (stop.load()) return;
    const PumpInstant started = clock.now_or_real();
    std::string line;
    try {
      PumpResult result = run();
      if (result)
        line = "PEER_PUMP_EXIT: loop returned without stop \u2014 restarting";
      else
        line = fmt::format("PEER_PUMP_FAIL: {}", result.error().text);
    } catch (const std::exception& e) {
      line = fmt::format("PEER_PUMP_PANIC: {}", e.what());
    } catch (...) {
      line = "PEER_PUMP_PANIC: <non-string panic>";
    }
    // A stop set during the run ends the loop here, with no line printed and no wait.
    if (stop.load()) return;
    const auto ran = std::chrono::duration_cast<std::chrono::seconds>(clock.now_or_real() - started);
    emit(line);
    // The doubling comes before the wait: from 5 s, short runs wait 10, 20, 40, 80 and 160 s, then
    // 320 cut to 300.
    delay = ran >= kLongRun ? initial_delay : std::min(delay * 2, kMaxDelay);
    emit(fmt::format("PEER_PUMP_RESTART: supervised restart in {}s",
                     std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
    for (std::chrono::milliseconds left = delay; left.count() > 0; left -= kSupervisorSlice) {
      if (stop.load()) break;
      clock.sleep_or_real(std::min(left, kSupervisorSlice));
    }
  }
}

}  // namespace kyt::brain
