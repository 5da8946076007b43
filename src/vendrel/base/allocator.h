// The allocator's heaps for threads. By default the C library gives each thread that
// allocates a heap of its own (up to eight per CPU), and each reserves 64 MiB of address space
// (128 MiB while it is aligned): under an address-space limit, which allocation found none
// left depended on the order in which threads first allocated (15 threads on one 768 MiB
// file at 256 MiB: 9 of 20 identical runs ran out). Under such a limit all threads share the
// one heap instead; without one they keep heaps of their own, which spare them the heap's
// lock. Call once, at the start, before any thread is started; the system calls are in
// allocator_linux.cpp.
#pragma once

namespace vendrel {

// One heap for all threads when the process has a limit of address space (RLIMIT_AS).
void ShareOneHeapUnderALimit();

}  // namespace vendrel
