// Resources held in little memory. The resources a run of generation describes differ from
// each other only in a few values: the name, the times, the length, the identifier, the
// digest and the record count. A CompactForm holds everything else once; a CompactResource
// holds those few values, the identifier and the digest as bytes. Packing succeeds only when
// unpacking gives back exactly the resource packed, so a packed resource is written just as
// the resource would have been.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vendrel/base/timestamp.h"
#include "vendrel/formats/vendrel.h"

namespace vendrel {

class CompactForm;

struct CompactResource {
  const CompactForm* form = nullptr;  // the one it was packed in, which holds the rest
  std::string name;  // DocumentName; the Url is "file://" + name
  // The Title is the name's last "/"-separated element (a resource keyed by its path), not
  // the whole name.
  bool title_last = false;
  Timestamp issued;
  Timestamp modified;
  Timestamp expires;
  int64_t length = 0;
  int64_t records = 0;     // the record-count attribute's value
  unsigned char uid[16];   // the identifier's 32 hexadecimal digits
  unsigned char digest[32];
};

class CompactForm {
 public:
  // The values `model` shares with every resource of the form: all but those a
  // CompactResource holds. A model without exactly one attribute admits no resource.
  explicit CompactForm(const Resource& model);

  // Packs `r` into `*out` when it has this form: the model's shared values, a Title equal to
  // its DocumentName or to the DocumentName's last "/"-separated element, the Url "file://" +
  // DocumentName, an identifier of 36 lower-case characters in the 8-4-4-4-12 pattern, a
  // digest of 64 lower-case hexadecimal digits, and one attribute, the model's but for a value written as a count (decimal, no sign, no
  // leading zero). Otherwise false, `*out` unchanged.
  bool Pack(const Resource& r, CompactResource* out) const;

  // Makes `*r` the resource that was packed into `c` (in this form), reusing the room its
  // strings have.
  void Unpack(const CompactResource& c, Resource* r) const;

 private:
  bool usable_ = false;
  Resource model_;  // the shared values; the ones a CompactResource holds are left empty
};

// One resource of a list read from a text: packed, or held in full where no form fits it.
struct PackedEntry {
  CompactResource packed;
  std::unique_ptr<Resource> full;  // not null: held in full
};

// A resource list as read (absent, empty or with entries) and the forms its packed
// resources were packed in.
struct PackedList {
  List<PackedEntry> entries;
  std::vector<std::unique_ptr<CompactForm>> forms;
};

}  // namespace vendrel
