// Identifiers: version-4 UUIDs (36 lower-case characters) from a cryptographic random source,
// drawn in batches so that a tree of many files does not cost one system call per file.
// A failing source is a fatal stop with its failure text.
#pragma once

#include <cstddef>
#include <string>

namespace vendrel {

// A new identifier. Each thread draws its own batch, so any thread may call this without
// waiting for another; a failing source ends the process (Panic) from the calling thread.
std::string NewUid();
// The same without the fatal stop: false with `err` set when the source fails.
bool TryNewUid(std::string* out, std::string* err);

// Fills `out` with `n` random bytes; false with `err` set when the source fails.
using RandomSource = bool (*)(unsigned char* out, size_t n, std::string* err);
// Replaces the random source (tests); null restores the cryptographic one. Every thread's
// next identifier comes from the new source.
void SetRandomSource(RandomSource source);

}  // namespace vendrel
