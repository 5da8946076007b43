// The write loop that every log line, report and written file goes through: all of a text to
// one descriptor, whatever the short writes and interrupted calls on the way. Only system
// calls: safe in a signal handler and with no memory left.
#pragma once

#include <string_view>

namespace vendrel {

// Writes all of `data` to the descriptor `fd`, going on after short writes and interrupted
// calls. Returns 0 when every byte was written, else the errno of the write that failed
// (what came before it has been written).
int WriteAll(int fd, std::string_view data);

}  // namespace vendrel
