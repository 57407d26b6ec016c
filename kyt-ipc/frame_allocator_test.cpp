#include "kyt-ipc/frame_allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kyt::daemon {
namespace {

// Anonymous memory mapped in this process's page tables now, in KiB (walked,
// not the kernel's running estimate).
std::uint64_t anon_resident_kib() {
  std::ifstream in("/proc/self/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Anonymous:", 0) == 0) return std::stoull(line.substr(10));
  }
  return 0;
}

// Resident memory a long-lived thread keeps after it touched 12 MiB in heap
// blocks, freed them newest first (so what it freed ends at the top of its
// arena, where holes left by earlier users do not hold it) and trimmed the
// heap; in KiB, against the figure before.
std::int64_t kept_after_churn() {
  std::int64_t kept = 0;
  std::thread([&] {
    const std::uint64_t before = anon_resident_kib();
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 96; ++i) {
      blocks.emplace_back(new char[128 << 10]);
      std::memset(blocks.back().get(), 1, 128 << 10);
    }
    while (!blocks.empty()) blocks.pop_back();
    ::malloc_trim(0);  // what the network host does after a burst
    kept = static_cast<std::int64_t>(anon_resident_kib()) - static_cast<std::int64_t>(before);
  }).join();
  return kept;
}

// The large-frame setting keeps up to 8 MiB of free heap top warm in each
// arena, which an explicit trim does not give back for a thread's arena;
// lean, what a thread frees at its arena's top goes back with the free.
TEST(FrameAllocator, LeanHeapGivesBackWhatAThreadFreesAtItsArenaTop) {
  keep_large_frames_on_heap();
  set_heap_lean(true);
  const std::int64_t lean = kept_after_churn();
  set_heap_lean(false);
  EXPECT_LT(lean, 1024) << "KiB kept";
}

}  // namespace
}  // namespace kyt::daemon
