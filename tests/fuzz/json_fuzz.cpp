// Feeds arbitrary bytes to the definition reader. Whatever it accepts must be writable, and
// what is written must read back to the same text; reading only the checked fields must
// succeed and fail alike, with the same failure and those fields of the full records; the
// generic reader and the time-stamp reader must round-trip likewise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vendrel/formats/json.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  vendrel::Vendrel v;
  std::string err;
  const bool decoded = vendrel::DecodeDefinition(text, &v, &err);
  vendrel::List<vendrel::CheckedResource> checked;
  std::string checked_err;
  Check(vendrel::DecodeCheckedResources(text, &checked, &checked_err) == decoded);
  Check(checked_err == err);
  if (decoded) Check(checked == vendrel::CheckedResources(v.Resources));
  if (decoded) {
    Check(vendrel::CheckEncodable(v, &err));
    std::string first;
    Check(vendrel::EncodeDefinition(v, &first, &err));
    vendrel::Vendrel again;
    Check(vendrel::DecodeDefinition(first, &again, &err));
    std::string second;
    Check(vendrel::EncodeDefinition(again, &second, &err));
    Check(first == second);
  } else {
    Check(err.rfind("json: ", 0) == 0 && err.find(" at offset ") != std::string::npos);
  }

  vendrel::GenericValue g;
  if (vendrel::DecodeGenericValue(text, &g, &err)) {
    std::string written;
    Check(vendrel::EncodeGenericValue(g, &written, &err));
    vendrel::GenericValue back;
    Check(vendrel::DecodeGenericValue(written, &back, &err));
    Check(back == g);
  }

  const std::string valid = vendrel::ToValidUtf8(text);
  Check(vendrel::ToValidUtf8(valid) == valid);

  vendrel::Timestamp t;
  if (vendrel::ParseTimestamp(text, &t, nullptr)) {
    std::string stamp;
    Check(vendrel::AppendJsonTimestamp(t, &stamp, &err));
    vendrel::Timestamp back;
    Check(vendrel::ParseTimestamp(std::string_view(stamp).substr(1, stamp.size() - 2), &back,
                                  nullptr));
    Check(back == t);
  }
  return 0;
}
