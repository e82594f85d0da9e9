#pragma once

#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

// Hands the pages of freed memory back to the system. The C library keeps what a thread freed in
// that thread's arena for the next allocation there; a streaming session's encoder, pipeline and
// ICE threads end with it, so what they freed would stay resident (hundreds of MiB after a few
// hundred sessions) without ever being used again. Takes each arena's lock in turn: call it off
// the main thread.
inline void returnFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Few arenas for the whole process: each thread that allocates otherwise may get an arena of its
// own, and a session starts and ends a few dozen threads (encoder, pipeline, ICE), each leaving
// its arena's free memory scattered where no later thread reuses it. Measured over 100 sessions in
// a row: resident memory 122 -> 210 MiB with trimming alone, flat at 115-136 MiB with four arenas.
// Call first thing in main(), before threads start.
inline void limitMemoryArenas()
{
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 4);
#endif
}

} // namespace platform
