// Work split into numbered pieces, made on a few threads of their own and used in order on
// the calling thread: encoding a long list in chunks, reading a long text in pieces. At most
// a fixed number of pieces are made ahead of the one in use, so memory stays bounded.
#pragma once

#include <cstddef>
#include <functional>

namespace vendrel {

// Calls make(i) for every i in [0, n) on up to `threads` threads started here, none more than
// `window` pieces ahead of the piece in use, and use(i) on the calling thread for i = 0, 1, ...
// each once make(i) has returned. make(i) happens before use(i). When use returns false, no
// new piece is started, the pieces being made are finished and dropped, and the result is
// false. With `threads` <= 1, n <= 1, or no thread to be had, everything runs on the calling
// thread, piece by piece. Returns true when every piece was used.
bool RunOrdered(size_t n, size_t threads, size_t window, const std::function<void(size_t)>& make,
                const std::function<bool(size_t)>& use);

}  // namespace vendrel
