#pragma once
// The allocator's setting for a process that moves large IPC frames.
//
// By default glibc serves every block over 128 KiB with its own mapping and
// unmaps it when freed (and gives the top of the heap back past 128 KiB
// free), so each large frame, and each chunk decoded from one, is
// page-faulted afresh. Raising both thresholds once at start-up keeps such
// blocks in the heap, where they are reused warm; idle memory is still
// handed back by explicit trims.
//
// The arenas are bounded too. glibc gives threads up to eight arenas per
// core, each created on demand and kept, pages and all, for the life of the
// process: a burst of short-lived threads (a flood of network connections)
// would otherwise leave dozens of them behind.
namespace kyt::daemon {

// Blocks up to this size come from the heap rather than their own mapping.
inline constexpr int kHeapBlockLimit = 4 << 20;
// Free bytes at the top of the heap kept before they go back to the system.
inline constexpr int kHeapTopKeep = 8 << 20;
// The same while lean (after a burst): the top of every arena shrinks as
// soon as this much is free. An explicit trim gives back the free blocks
// inside the heaps but not the top of a thread's arena, which only shrinks
// as blocks are freed into it.
inline constexpr int kHeapTopKeepLean = 128 << 10;
// Arenas the process's threads share at most.
inline constexpr int kArenaLimit = 8;

// Sets both thresholds and the arena bound; once, before the process starts
// its threads.
void keep_large_frames_on_heap();

// Lean: memory freed at the top of any arena goes back at once (while many
// connections close after a burst); not lean: the warm top of
// `kHeapTopKeep` stays. Callable at any time from any thread.
void set_heap_lean(bool lean);

}  // namespace kyt::daemon
