// The failure text of a file operation, "OP PATH: reason", the one form in which every
// module reports a failed system call on a file (to return it, log it or end the run with it).
#pragma once

#include <string>
#include <string_view>

namespace vendrel {

// "OP PATH: reason", the reason being the system's description of `error_number`.
std::string FileOpError(std::string_view op, std::string_view path, int error_number);

}  // namespace vendrel
