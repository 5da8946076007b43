// Reading a long resource list in pieces on threads against one reader: the input is taken
// as one element and repeated into a list written the way definitions are indented, with
// pieces made small (SetPieceBytes) and the list a few pieces long, so that the list is cut
// into pieces, some of them between two elements and some not, at the cost of a few copies
// of the input; both readers must agree on success,
// on the failure text (offset included) and on what they read, and so must the reading of
// only the checked fields and the packed reading, in pieces, with the full one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vendrel/json.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Pieces of at least this many bytes; the list holds about kPieces of them for 4 readers.
constexpr size_t kPieceBytes = 512;
constexpr size_t kPieces = 5;

struct Outcome {
  bool ok;
  std::string err;
  std::string written;
  vendrel::List<vendrel::CheckedResource> checked;
};

Outcome Read(const std::string& text, size_t workers) {
  vendrel::Vendrel v;
  Outcome o;
  o.ok = vendrel::DecodeDefinition(text, &v, &o.err, workers);
  o.checked = vendrel::CheckedResources(v.Resources);
  std::string err;
  if (!vendrel::EncodeDefinition(v, &o.written, &err)) o.written = "unencodable: " + err;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vendrel::SetPieceBytes(kPieceBytes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view element(reinterpret_cast<const char*>(data), size);
  std::string text = "{\n    \"title\": \"t\",\n    \"resources\": [\n        ";
  // At least two elements, so that a cut can fall between them.
  const size_t list_bytes = kPieces * kPieceBytes;
  const size_t copies = std::max<size_t>(2, list_bytes / (size + 10) + 1);
  text.reserve(copies * (size + 10) + 64);
  for (size_t i = 0; i < copies; ++i) {
    if (i > 0) text += ",\n        ";
    text.append(element);
  }
  text += "\n    ],\n    \"custom\": null\n}";
  const Outcome one = Read(text, 1);
  const Outcome many = Read(text, 4);
  Check(one.ok == many.ok);
  Check(one.err == many.err);
  Check(one.written == many.written);
  vendrel::List<vendrel::CheckedResource> checked;
  std::string err;
  Check(vendrel::DecodeCheckedResources(text, &checked, &err, 4) == one.ok);
  Check(err == one.err);
  if (one.ok) Check(checked == one.checked);
  vendrel::Vendrel packed;
  vendrel::PackedList list;
  err.clear();
  Check(vendrel::DecodePackedDefinition(text, &packed, &list, &err, 4) == one.ok);
  Check(err == one.err);
  if (one.ok) {
    if (list.entries) {
      packed.Resources.emplace();
      for (const vendrel::PackedEntry& e : *list.entries) {
        vendrel::Resource& r = packed.Resources->emplace_back();
        if (e.full) {
          r = *e.full;
        } else {
          e.packed.form->Unpack(e.packed, &r);
        }
      }
    }
    std::string written;
    if (!vendrel::EncodeDefinition(packed, &written, &err)) written = "unencodable: " + err;
    Check(written == one.written);
  }
  return 0;
}
