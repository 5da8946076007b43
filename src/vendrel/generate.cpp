#include "vendrel/generate.h"

#include "vendrel/logging.h"

namespace vendrel {

// Generation is not built yet: stop rather than report a success that did not happen.
bool ProcessDirectory(const std::string&, const std::string&, bool, const std::string&) {
  Panic("generation is not available yet");
}

}  // namespace vendrel
