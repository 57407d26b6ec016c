#include "kyt-platform/detached_thread.h"

#include <system_error>
#include <thread>

namespace kyt::platform {

bool start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace kyt::platform
