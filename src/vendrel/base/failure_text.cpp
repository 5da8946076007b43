/*
 * Builds the text by appending to a copy of `op`, with strerror supplying the reason.
 */
#include "vendrel/base/failure_text.h"

#include <cstring>

namespace vendrel {

std::string FileOpError(std::string_view op, std::string_view path, int error_number) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(error_number);
  return text;
}

}  // namespace vendrel
