// Reads any text as an INI file, takes every value, writes the document and reads it back.
// Nothing may crash, hang or grow without bound; a document whose every name and value the
// format can carry must read back with the same sections, names and values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inifile/inifile.h"
#include "inifile/inifile_read.h"
#include "inifile/inifile_write.h"

namespace {

bool Has(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// Compares the bytes at i with each UTF-8 spelling and gives the matched byte count in length,
// which is left alone when nothing matches. i may equal s.size(), where nothing can match, but a
// larger i makes compare throw.
bool IsSpaceAt(const std::string& s, std::size_t i, std::size_t* length) {
  static const char* const kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (const char* space : kSpaces) {
    const std::string_view sv(space);
    if (s.compare(i, sv.size(), sv) == 0) {
      *length = sv.size();
      return true;
    }
  }
  return false;
}

bool SpaceAtEnds(const std::string& s) {
  std::size_t length = 0;
  if (IsSpaceAt(s, 0, &length)) return true;
  // Table entries are one to three bytes long, so the tail is tried at each length. The match must
  // also reach the end: in "\tab" the tab matches at n = 3 with length 1, which is not a trailing
  // space.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (IsSpaceAt(s, s.size() - n, &length) && length == n) return true;
  }
  return false;
}

// What the reading rules let a written value or name carry (see the writing tests).
bool CanCarryValue(const std::string& value) {
  const std::size_t last_lf = value.rfind('\n');
  if (last_lf == std::string::npos) return true;
  const std::string head = value.substr(0, last_lf);
  // Fails when the text before the last line break holds both quote forms, so that neither can
  // enclose the value. Quotes after that break do not count.
  return !Has(head, "`") || !Has(head, "\"\"\"");
}

bool CanCarryName(const std::string& name) {
  if (name.empty() || Has(name, "\n") || SpaceAtEnds(name)) return false;
  if (!Has(name, "`")) return true;
  // The added closing quotes must be the first three in a row. For a name ending in a quote, such
  // as a", the match comes at 1 instead of 2, so it is refused here.
  if ((name + "\"\"\"").find("\"\"\"") == name.size()) return true;
  // What remains must be readable without quotes, so it may not look like a comment, a header, a
  // quoted name, a delimiter or the auto-number name.
  return std::string_view("#;[\"`").find(name[0]) == std::string_view::npos &&
         name.find_first_of("=:") == std::string::npos && name != "-";
}

bool SameContents(const inifile::Document& a, const inifile::Document& b) {
  if (a.sections().size() != b.sections().size()) return false;
  for (std::size_t s = 0; s < a.sections().size(); ++s) {
    const inifile::Section& x = a.sections()[s];
    const inifile::Section& y = b.sections()[s];
    if (x.name != y.name || x.keys.size() != y.keys.size()) return false;
    for (std::size_t k = 0; k < x.keys.size(); ++k) {
      if (x.keys[k].name != y.keys[k].name || x.keys[k].value != y.keys[k].value) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  inifile::Document doc;
  std::string err;
  if (!inifile::Parse(text, &doc, &err)) {
    if (err.empty()) std::abort();
    return 0;
  }
  bool carried = true;
  for (std::size_t s = 0; s < doc.sections().size(); ++s) {
    inifile::Section& section = doc.GetSection(doc.sections()[s].name);
    for (inifile::Key& key : section.keys) {
      const std::string taken = doc.TakeValue(section, key, "default");
      if (taken.empty()) std::abort();
      // A value may pass the cap when the input itself spells out a longer one, so the input size
      // is the second bound.
      if (taken.size() > inifile::kMaxTakenValue && taken.size() > size) std::abort();
      // Checked after TakeValue, which may have stored the default in key.value; the stored text
      // is what gets written.
      carried = carried && CanCarryName(key.name) && CanCarryValue(key.value);
    }
  }
  const std::string written = inifile::Text(doc);
  inifile::Document back;
  const bool read_back = inifile::Parse(written, &back, &err);
  if (carried && (!read_back || !SameContents(doc, back))) std::abort();
  if (read_back) (void)inifile::Text(back);
  return 0;
}
