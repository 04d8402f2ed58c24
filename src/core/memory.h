#pragma once
// The process's heap: how many malloc arenas its threads share, and giving freed pages back.
// glibc gives every thread that allocates an arena of its own (up to 8 per core), and an arena
// keeps what was freed in it; elsewhere both calls do nothing.

namespace kivo::memory {

// Arenas the threads share from now on: few, so the pieces one burst frees can be reused by
// the next one wherever it runs. Call before the threads start (the run time does). Idempotent.
void bound_thread_arenas();

// Returns the free pages of every arena to the system, after a large load freed its input.
void release_free_memory();

// The number of arenas bound_thread_arenas() sets.
inline constexpr int kThreadArenas = 2;

}  // namespace kivo::memory
