/*
 * Packs resources against a shared model and rebuilds them exactly. The constructor copies the
 * shared values, Pack compares a resource with them and converts the rest to a smaller form, and
 * Unpack joins the two again. Pack refuses whatever Unpack could not reproduce, such as upper-case
 * digits or a count with leading zeros. The three go through the same shared fields, so a change
 * to one belongs in the others too.
 */
#include "vendrel/formats/compact.h"

#include <charconv>
#include <string_view>

namespace vendrel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The value of each byte as a lower-case hexadecimal digit, or -1.
struct HexDigits {
  signed char value[256];
  constexpr HexDigits() : value() {
    for (int c = 0; c < 256; ++c) value[c] = -1;
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<signed char>(c - 'a' + 10);
  }
};
constexpr HexDigits kDigitValue;

// The identifier's dashes come before bytes 4, 6, 8 and 10: 8-4-4-4-12 digits.
constexpr bool kUidDash[16] = {false, false, false, false, true, false, true, false,
                               true,  false, true,  false, false, false, false, false};

// `N` bytes from 2N lower-case hexadecimal digits, with a '-' before byte i where
// `dashes` says so (null: none).
template <size_t N>
bool HexToBytes(std::string_view text, const bool* dashes, unsigned char (&out)[N]) {
  size_t at = 0;
  for (size_t i = 0; i < N; ++i) {
    if (dashes != nullptr && dashes[i]) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
    if (at + 2 > text.size()) return false;
    // The cast keeps a byte above 0x7f from becoming a negative index where char is signed.
    const int hi = kDigitValue.value[static_cast<unsigned char>(text[at])];
    const int lo = kDigitValue.value[static_cast<unsigned char>(text[at + 1])];
    // A bad digit is -1, with every bit set, so the OR is negative if either is bad; two good
    // digits give 0 to 15.
    if ((hi | lo) < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
    at += 2;
  }
  // Text left over after the last byte is refused, as it would be lost in unpacking.
  return at == text.size();
}

template <size_t N>
void BytesToHex(const unsigned char (&bytes)[N], const bool* dashes, std::string* out) {
  // Room for two digits and at most one dash for each byte; an identifier uses 36 of its 48.
  char text[3 * N];
  size_t at = 0;
  for (size_t i = 0; i < N; ++i) {
    if (dashes != nullptr && dashes[i]) text[at++] = '-';
    text[at++] = kHex[bytes[i] >> 4];
    text[at++] = kHex[bytes[i] & 0x0f];
  }
  out->assign(text, at);
}

// A count as generation writes it: decimal digits, no sign, no leading zero.
// Only such a text is written back as it was read.
bool ParseCount(std::string_view text, int64_t* out) {
  if (text.empty() || text[0] < '0' || text[0] > '9' || (text.size() > 1 && text[0] == '0')) {
    return false;
  }
  // A count beyond int64_t gives an error code, and a stray character as in "12x" stops the parse
  // before the end; both are refused.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool SameAttributeBut(const Attribute& a, const Attribute& b) {
  return a.Category == b.Category && a.Name == b.Name && a.Function == b.Function &&
         a.Comparison == b.Comparison;
}

}  // namespace

CompactForm::CompactForm(const Resource& model) {
  usable_ = model.Attributes && model.Attributes->size() == 1;
  model_.State = model.State;
  model_.Author = model.Author;
  model_.Hash.Algo = model.Hash.Algo;
  model_.Hash.Signed = model.Hash.Signed;
  model_.Description = model.Description;
  model_.Version = model.Version;
  model_.Content_Type = model.Content_Type;
  model_.Encoding = model.Encoding;
  model_.Compression = model.Compression;
  model_.Encryption = model.Encryption;
  // The attribute's value differs between resources, so it is cleared here and Pack leaves it out
  // of the comparison.
  if (usable_) {
    model_.Attributes.emplace(1, model.Attributes->front());
    model_.Attributes->front().Value.clear();
  }
}

bool CompactForm::Pack(const Resource& r, CompactResource* out) const {
  if (!usable_ || r.State != model_.State ||
      r.Author != model_.Author || r.Hash.Algo != model_.Hash.Algo ||
      r.Hash.Signed != model_.Hash.Signed || r.Description != model_.Description ||
      r.Version != model_.Version || r.Content_Type != model_.Content_Type ||
      r.Encoding != model_.Encoding || r.Compression != model_.Compression ||
      r.Encryption != model_.Encryption || !r.Attributes || r.Attributes->size() != 1 ||
      !SameAttributeBut(r.Attributes->front(), model_.Attributes->front())) {
    return false;
  }
  // A resource keyed by its path (naming.h) is titled by the path's last element.
  bool title_last = false;
  // With the name "a/b.csv", the title may be "a/b.csv" or "b.csv", but not "a": one flag has to
  // be enough to rebuild it.
  if (r.Title != r.DocumentName) {
    const size_t slash = r.DocumentName.rfind('/');
    if (slash == std::string::npos ||
        std::string_view(r.DocumentName).substr(slash + 1) != r.Title) {
      return false;
    }
    title_last = true;
  }
  const std::string_view url(r.Url);
  // The length is compared first, so the substr calls below cannot start past the end of a shorter
  // Url.
  if (url.size() != kFileScheme.size() + r.DocumentName.size() ||
      url.substr(0, kFileScheme.size()) != kFileScheme ||
      url.substr(kFileScheme.size()) != r.DocumentName) {
    return false;
  }
  // Filled in a local, so a parse that fails halfway leaves the caller's object untouched.
  CompactResource c;
  if (!ParseCount(r.Attributes->front().Value, &c.records) ||
      !HexToBytes(r.Uid, kUidDash, c.uid) || !HexToBytes(r.Hash.Value, nullptr, c.digest)) {
    return false;
  }
  // A plain pointer to this form: the form has to stay alive and at its address for as long as the
  // pointer is followed.
  c.form = this;
  c.name = r.DocumentName;
  c.title_last = title_last;
  c.issued = r.IssueDate;
  c.modified = r.Modified;
  c.expires = r.Expires;
  c.length = r.Length;
  *out = std::move(c);
  return true;
}

void CompactForm::Unpack(const CompactResource& c, Resource* r) const {
  if (c.title_last) {
    // Pack sets the flag only after finding a '/', so this copies what follows the last one.
    r->Title.assign(c.name, c.name.rfind('/') + 1);
  } else {
    r->Title = c.name;
  }
  BytesToHex(c.uid, kUidDash, &r->Uid);
  r->DocumentName = c.name;
  r->IssueDate = c.issued;
  r->Modified = c.modified;
  r->Expires = c.expires;
  r->State = model_.State;
  r->Author = model_.Author;
  r->Length = c.length;
  r->Hash.Algo = model_.Hash.Algo;
  BytesToHex(c.digest, nullptr, &r->Hash.Value);
  r->Hash.Signed = model_.Hash.Signed;
  r->Description = model_.Description;
  r->Url.assign(kFileScheme).append(c.name);
  r->Version = model_.Version;
  r->Content_Type = model_.Content_Type;
  r->Encoding = model_.Encoding;
  r->Compression = model_.Compression;
  r->Encryption = model_.Encryption;
  // An attribute list already there is kept and cut or grown to one entry, so its strings' room is
  // used again.
  if (!r->Attributes) r->Attributes.emplace();
  r->Attributes->resize(1);
  Attribute& a = r->Attributes->front();
  // Relies on the form having packed something: a form that is not usable has no attribute here,
  // and its Pack always fails.
  const Attribute& m = model_.Attributes->front();
  a.Category = m.Category;
  a.Name = m.Name;
  a.Function = m.Function;
  a.Comparison = m.Comparison;
  // The longest int64_t takes 20 characters, sign included, so to_chars cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, c.records).ptr;
  a.Value.assign(digits, end);
}

}  // namespace vendrel
