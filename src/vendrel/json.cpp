/*
 * Writes definitions and generic values as indented JSON and reads them back. Writing goes through
 * Writer, which gathers bytes in its own buffer and hands them to a sink; EscapeString and
 * FormatNumber also serve the small append functions near the end. Reading goes through Reader, a
 * cursor over the caller's text: members with known keys land in typed fields, and the rest goes
 * to Any, which builds a GenericValue or only checks the syntax. Both keep their state for one
 * call and report only their first failure. Generic values are walked with explicit stacks, so
 * deep nesting costs heap, not machine stack.
 */
#include "vendrel/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <variant>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vendrel/utf8.h"

namespace vendrel {
namespace {

// ---------------------------------------------------------------------------------------
// Byte classes

// Bytes that a text carries unchanged in the written form without a closer look: printable
// ASCII and DEL, less the quote, the backslash and < > &.
constexpr std::array<bool, 256> MakeWriteSafe() {
  // This set and the comparisons in WriteAttention16 must name the same bytes: SkipWriteSafe uses
  // the vector test for blocks of sixteen and this table for the tail, so a difference would make
  // the output depend on where a byte happens to fall.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kWriteSafe = MakeWriteSafe();

// Bytes that stand for themselves inside a JSON string being read: ASCII from 0x20, less the
// quote and the backslash.
constexpr std::array<bool, 256> MakeReadPlain() {
  // The reading counterpart of the table above. It must agree with the vector test in
  // SkipReadPlain in the same way. The characters < > & are plain here, since a JSON text may hold
  // them unescaped.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}
constexpr std::array<bool, 256> kReadPlain = MakeReadPlain();

// ---------------------------------------------------------------------------------------
// Values that cannot be written

std::string UnsupportedNumber(double d) {
  // JSON has no spelling for these three values. NaN must be tested first, because it compares
  // false with 0 and would otherwise be called -Inf.
  return std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf");
}

// Writes to `err` only on failure, so a caller can pass the same string through a chain of checks.
bool CheckNumber(double d, std::string* err) {
  if (std::isfinite(d)) return true;
  *err = UnsupportedNumber(d);
  return false;
}

// CheckTimestampYear leaves its own text in `err`; the prefix is put in front of it so that time
// failures read like the number failures.
bool CheckTime(const Timestamp& t, std::string* err) {
  if (CheckTimestampYear(t, err)) return true;
  *err = "json: " + *err;
  return false;
}

// Walks a generic value without recursion (it may be nested thousands of levels deep).
bool CheckGeneric(const GenericValue& root, std::string* err) {
  // The last pointer pushed is looked at first, so the value reported need not be the first in
  // document order: for [NaN, +Inf] the check names +Inf, while Writer, going in order, names NaN.
  // The pointers stay good because the tree is not changed during the walk.
  std::vector<const GenericValue*> todo{&root};
  while (!todo.empty()) {
    const GenericValue* v = todo.back();
    todo.pop_back();
    switch (v->kind) {
      case GenericValue::Kind::kNumber:
        if (!CheckNumber(v->number, err)) return false;
        break;
      case GenericValue::Kind::kArray:
        for (const GenericValue& e : v->array) todo.push_back(&e);
        break;
      // Only the values are pushed. Keys are strings, and EscapeString has a written form for
      // whatever bytes they hold.
      case GenericValue::Kind::kObject:
        for (const auto& m : v->object) todo.push_back(&m.second);
        break;
      default:
        break;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Writing

#if defined(__SSE2__)
// Bit i set when byte i of the 16 at `p` needs a closer look in a written text: a byte below
// 0x20 or beyond ASCII (one signed comparison finds both), or one of " \ < > &.
inline unsigned WriteAttention16(const char* p) {
  // The load is unaligned, so `p` may point anywhere, but sixteen readable bytes must follow it.
  // Bytes 0x80 to 0xFF are negative as signed values and so fall below 0x20 too; DEL (0x7F) is 127
  // and passes.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// The first index from `i` on whose byte needs a closer look, or `n`.
inline size_t SkipWriteSafe(const unsigned char* b, size_t i, size_t n) {
#if defined(__SSE2__)
  // The bound keeps the vector load inside the text. The lowest set bit belongs to the earliest
  // byte, so mask 0b1000 means index i + 3. Fewer than sixteen remaining bytes are left to the
  // table loop below.
  while (i + 16 <= n) {
    unsigned mask = WriteAttention16(reinterpret_cast<const char*>(b + i));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n && kWriteSafe[b[i]]) ++i;
  return i;
}

// Writes `s` as a JSON string through `out.Raw(data, size)`: runs that stay as they are in
// one piece, escapes between them.
template <class Out>
void EscapeString(std::string_view s, Out& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.Raw("\"", 1);
  // `run` is the start of the bytes not yet written and `i` the place being examined. Everything
  // before `run` is already out, so each branch that writes an escape must first write [run, i)
  // and then move `run` past the input it replaced.
  size_t run = 0, i = 0;
  for (;;) {
    i = SkipWriteSafe(b, i, n);
    if (i >= n) break;
    const unsigned char c = b[i];
    if (c >= 0x80) {
      char32_t cp = 0;
      const size_t len = DecodeUtf8(std::string_view(s.data() + i, n - i), &cp);
      // U+2028 and U+2029 are legal in JSON strings but end a line in older JavaScript, so they
      // are escaped although they are well-formed. Other well-formed characters just extend the
      // run and are copied unchanged later.
      const bool separator = cp == 0x2028 || cp == 0x2029;
      if (len > 0 && !separator) {
        i += len;
        continue;
      }
      out.Raw(s.data() + run, i - run);
      if (separator) {
        out.Raw(cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
        i += len;
      } else {
        out.Raw("\\ufffd", 6);
        ++i;
      }
      run = i;
      continue;
    }
    out.Raw(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.Raw("\\\"", 2);
        break;
      case '\\':
        out.Raw("\\\\", 2);
        break;
      case '\n':
        out.Raw("\\n", 2);
        break;
      case '\r':
        out.Raw("\\r", 2);
        break;
      case '\t':
        out.Raw("\\t", 2);
        break;
      default: {  // other control characters and < > &
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.Raw(u, 6);
        break;
      }
    }
    run = ++i;
  }
  out.Raw(s.data() + run, n - run);
  out.Raw("\"", 1);
}

// Room enough for any number, or any time stamp with its quotes, in its written form.
constexpr size_t kScalarRoom = 48;

// The written form of the finite number `d` at `buf` (kScalarRoom bytes); its length.
size_t FormatNumber(double d, char* buf) {
  // The shortest digits that read back as `d`, from the scientific form "-d.ddde-XX".
  char sci[40];
  // With no precision given, to_chars yields the shortest digits that read back exactly, at most
  // 17 of them, so both `sci` and `digits` have room. For 1234.5 it gives "1.2345e+03", which is
  // split into digits "12345", k = 5 and exp = 3.
  char* end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[24];
  size_t k = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  ++p;
  int exp = 0;
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (exp_negative) exp = -exp;

  char* o = buf;
  if (negative) *o++ = '-';
  const double a = std::fabs(d);
  // Very small and very large magnitudes keep an exponent, without the padding zero of to_chars:
  // 2.5e-07 becomes 2.5e-7 and 1e21 becomes 1e+21. Zero is excluded by the first test and is
  // written by the next branch as 0, or -0 when the sign is set.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    *o++ = digits[0];
    if (k > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, k - 1);
      o += k - 1;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    o = std::to_chars(o, buf + kScalarRoom, exp < 0 ? -exp : exp).ptr;
  } else if (exp >= 0) {
    // The integer part has exp + 1 digits. For 1500 the digits are "15" and int_len is 4, so two
    // zeros are filled in; for 1234.5 int_len is 4 of 5 digits, so the point goes before the last
    // one.
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (k <= int_len) {
      std::memcpy(o, digits, k);
      o += k;
      std::memset(o, '0', int_len - k);
      o += int_len - k;
    } else {
      std::memcpy(o, digits, int_len);
      o += int_len;
      *o++ = '.';
      std::memcpy(o, digits + int_len, k - int_len);
      o += k - int_len;
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    // A negative exponent of n needs n - 1 zeros after the point: 0.00025 has digits "25" and exp
    // -4, which gives "0." then "000" then "25". The branch above took anything below 1e-6, so at
    // most five zeros are written.
    std::memset(o, '0', static_cast<size_t>(-exp - 1));
    o += -exp - 1;
    std::memcpy(o, digits, k);
    o += k;
  }
  return static_cast<size_t>(o - buf);
}

// Appends to a std::string, for EscapeString.
struct StringOut {
  std::string& s;
  void Raw(const char* data, size_t n) { s.append(data, n); }
};

// Writes the indented form into a buffer of its own, handing it to the sink whenever the
// buffer is full and at the end. The first failure sticks: it is kept in `err_`, the sink is
// not called again, and the lists stop early.
class Writer {
 public:
  // `buffer_size` must cover the largest request made to Room, which is a key with its indentation
  // or kScalarRoom bytes. The sink and the error string are only referred to and must outlive the
  // Writer.
  Writer(const JsonSink& sink, size_t buffer_size, std::string* err)
      : sink_(sink),
        err_(err),
        size_(buffer_size),
        buf_(new char[buffer_size]),
        p_(buf_.get()),
        end_(buf_.get() + buffer_size) {}

  // The last piece leaves the buffer only here, so the result is not known before this call: a
  // sink that refuses the final piece turns an otherwise good run into a failure.
  bool Finish() {
    Flush();
    return !failed_;
  }

  // Copies `n` bytes into place; a piece larger than the buffer goes to the sink directly.
  void Raw(const char* s, size_t n) {
    // The buffer is emptied before a large piece is given directly, which keeps the output in
    // order. Public because EscapeString writes through it.
    if (n > static_cast<size_t>(end_ - p_)) {
      Flush();
      if (n > size_) {
        Give(s, n);
        return;
      }
    }
    std::memcpy(p_, s, n);
    p_ += n;
  }

  // The order of the members here is the order in the written text, and it matches
  // kDefinitionKeys, which lets the reader find each key at its first guess. Members stand at
  // level 1, so four blanks in; entries of the lists stand at level 2 and their own members at
  // level 3, twelve blanks in.
  void Definition(const Vendrel& v) {
    Raw("{", 1);
    Key(1, "content-type", true);
    String(v.Content_type);
    Key(1, "title");
    String(v.Title);
    Key(1, "uid");
    String(v.Uid);
    Key(1, "description");
    String(v.Description);
    Key(1, "modified");
    Time(v.Modified);
    Key(1, "publisher");
    String(v.Publisher);
    Key(1, "contactPoint");
    String(v.ContactPoint);
    Key(1, "accessLevel");
    String(v.AccessLevel);
    Key(1, "rights");
    String(v.Rights);
    Key(1, "tags");
    ListOf(v.Tags, 1, [this](const std::string& s, int) { String(s); });
    Key(1, "license");
    String(v.License);
    Key(1, "state");
    String(v.State);
    Key(1, "batch");
    Number(v.Batch);
    Key(1, "describedBy");
    String(v.DescribedBy);
    Key(1, "landingPage");
    String(v.LandingPage);
    Key(1, "theme");
    String(v.Theme);
    Key(1, "resources");
    ListOf(v.Resources, 1, [this](const Resource& r, int level) { WriteResource(r, level); });
    Key(1, "custom");
    ListOf(v.Custom, 1, [this](const CustomValue& c, int level) { Custom(c, level); });
    Raw("\n}", 2);
  }

  // A generic value standing at nesting `level` (its line is already indented). Walks with
  // an explicit stack: a value read from a file may be nested thousands of levels deep.
  void Generic(const GenericValue& root, int level) {
    // One frame stands for each container whose opening bracket is written and whose closing one
    // is not. `next` counts the entries already started.
    struct Frame {
      const GenericValue* v;
      size_t next;
      std::vector<uint32_t> order;  // member order when the object is not sorted already
    };
    std::vector<Frame> stack;
    const GenericValue* cur = &root;
    // Each round writes one value or one opening bracket. `cur` is then null until the inner loop
    // finds the next entry; it stays null once the last container is closed, which ends the walk.
    while (cur && !failed_) {
      switch (cur->kind) {
        case GenericValue::Kind::kNull:
          Raw("null", 4);
          break;
        case GenericValue::Kind::kBool:
          if (cur->boolean) {
            Raw("true", 4);
          } else {
            Raw("false", 5);
          }
          break;
        case GenericValue::Kind::kNumber:
          Number(cur->number);
          break;
        case GenericValue::Kind::kString:
          String(cur->string);
          break;
        case GenericValue::Kind::kArray:
          if (cur->array.empty()) {
            Raw("[]", 2);
          } else {
            Raw("[", 1);
            stack.push_back(Frame{cur, 0, {}});
          }
          break;
        case GenericValue::Kind::kObject:
          if (cur->object.empty()) {
            Raw("{}", 2);
          } else {
            Raw("{", 1);
            stack.push_back(Frame{cur, 0, SortedOrder(cur->object)});
          }
          break;
      }
      cur = nullptr;
      // Either starts the next entry of the innermost container or closes it and looks at its
      // parent, so several brackets may be closed in a row. `f` is not used after the pop, and
      // nothing is pushed while it is in use.
      while (!stack.empty() && !cur) {
        Frame& f = stack.back();
        const bool object = f.v->kind == GenericValue::Kind::kObject;
        const size_t n = object ? f.v->object.size() : f.v->array.size();
        // Entries stand one level deeper than their container. With level 0 and one open container
        // the depth is 1: entries get four blanks, and the closing bracket, at depth - 1, gets
        // none.
        const int depth = level + static_cast<int>(stack.size());
        if (f.next < n) {
          if (f.next == 0) {
            Raw("\n", 1);
          } else {
            Raw(",\n", 2);
          }
          Indent(depth);
          if (object) {
            // An empty order means the members are taken as they stand. An object with no members
            // never gets a frame, so empty cannot be mistaken for anything else.
            const size_t i = f.order.empty() ? f.next : f.order[f.next];
            EscapeString(f.v->object[i].first, *this);
            Raw(": ", 2);
            cur = &f.v->object[i].second;
          } else {
            cur = &f.v->array[f.next];
          }
          ++f.next;
        } else {
          Raw("\n", 1);
          Indent(depth - 1);
          Raw(object ? "}" : "]", 1);
          stack.pop_back();
        }
      }
    }
  }

 private:
  // Returns the positions of the members in byte order of their keys, or an empty list when they
  // are in order already, which saves the allocation for objects built by Reader. The members
  // themselves cannot be moved, as the value is const.
  static std::vector<uint32_t> SortedOrder(
      const std::vector<std::pair<std::string, GenericValue>>& members) {
    std::vector<uint32_t> order;
    bool sorted = true;
    for (size_t i = 1; i < members.size() && sorted; ++i) {
      // Equal neighbours count as sorted, and the sort below is stable, so members with the same
      // key are all written, in the order they were stored.
      sorted = members[i - 1].first <= members[i].first;
    }
    if (sorted) return order;
    order.resize(members.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return members[a].first < members[b].first; });
    return order;
  }

  // Later failures are ignored, so the text in `err_` names the first problem met and not one that
  // follows from it.
  void Fail(const std::string& err) {
    if (failed_) return;
    failed_ = true;
    *err_ = err;
  }

  // The single place where the sink is called. Skipping empty pieces means a Flush of an empty
  // buffer does not reach the sink.
  void Give(const char* s, size_t n) {
    if (failed_ || n == 0) return;
    std::string sink_err;
    if (!sink_(std::string_view(s, n), &sink_err)) Fail(sink_err);
  }

  // The position is reset even after a failure. The pieces still being produced then find room as
  // before and are dropped by Give.
  void Flush() {
    Give(buf_.get(), static_cast<size_t>(p_ - buf_.get()));
    p_ = buf_.get();
  }

  // `n` bytes of room at p_; `n` is at most the buffer's size.
  char* Room(size_t n) {
    // Flushing makes the whole buffer free, which is enough only while `n` stays within its size.
    // The caller writes at the returned pointer and then moves p_ itself, so no other output may
    // come in between.
    if (n > static_cast<size_t>(end_ - p_)) Flush();
    return p_;
  }

  void Indent(int level) {
    static constexpr std::string_view kBlanks =
        "                                                                "
        "                                                                ";
    // Four blanks a level, copied in pieces because a generic value may be nested deeper than
    // kBlanks is long.
    size_t n = static_cast<size_t>(level) * 4;
    while (n > 0) {
      const size_t piece = std::min(n, kBlanks.size());
      Raw(kBlanks.data(), piece);
      n -= piece;
    }
  }

  // Starts a member of a record at `level` (at most a few levels deep): the separator, the
  // line end, the indentation, the key and ": ".
  void Key(int level, std::string_view key, bool first = false) {
    // The 6 covers the comma, the line end, two quotes, the colon and the blank. Keys are copied
    // without escaping, so they must be plain literals; member names from a generic value go
    // through EscapeString instead.
    const size_t indent = static_cast<size_t>(level) * 4;
    char* p = Room(indent + key.size() + 6);
    if (!first) *p++ = ',';
    *p++ = '\n';
    std::memset(p, ' ', indent);
    p += indent;
    *p++ = '"';
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    *p++ = '"';
    *p++ = ':';
    *p++ = ' ';
    p_ = p;
  }

  void String(std::string_view s) { EscapeString(s, *this); }

  // On failure nothing is written for the value. The text given so far is then incomplete, and
  // Finish reports it.
  void Number(double d) {
    if (!std::isfinite(d)) {
      Fail(UnsupportedNumber(d));
      return;
    }
    char* p = Room(kScalarRoom);
    p_ = p + FormatNumber(d, p);
  }

  void Integer(int64_t i) {
    char* p = Room(kScalarRoom);
    p_ = std::to_chars(p, p + kScalarRoom, i).ptr;
  }

  void Bool(bool b) {
    if (b) {
      Raw("true", 4);
    } else {
      Raw("false", 5);
    }
  }

  void Time(const Timestamp& t) {
    static_assert(kMaxTimestampText + 2 <= kScalarRoom);
    std::string err;
    // The time stamp is formatted one byte in, so the quotes can be set around it without moving
    // it. p_ moves only on success, so a refused time leaves no bytes behind.
    char* p = Room(kScalarRoom);
    const size_t n = FormatTimestamp(t, p + 1, &err);
    if (n == 0) {
      Fail("json: " + err);
      return;
    }
    p[0] = '"';
    p[n + 1] = '"';
    p_ = p + n + 2;
  }

  // An absent list is written as null and a present but empty one as [], and the reader keeps the
  // two apart in the same way. `level` is that of the member holding the list; `element` gets the
  // level its entry stands at.
  template <class T, class F>
  void ListOf(const List<T>& list, int level, F&& element) {
    if (!list) {
      Raw("null", 4);
      return;
    }
    if (list->empty()) {
      Raw("[]", 2);
      return;
    }
    Raw("[", 1);
    bool first = true;
    for (const T& e : *list) {
      if (first) {
        Raw("\n", 1);
      } else {
        Raw(",\n", 2);
      }
      first = false;
      Indent(level + 1);
      element(e, level + 1);
      // Without this stop a failed sink would still cost the formatting of the remaining entries.
      if (failed_) return;
    }
    Raw("\n", 1);
    Indent(level);
    Raw("]", 1);
  }

  void Close(int level) {
    Raw("\n", 1);
    Indent(level);
    Raw("}", 1);
  }

  // `level` is where the opening brace stands, already indented by ListOf, so the members go one
  // level further in and those of the hash two. The member order matches kResourceKeys.
  void WriteResource(const Resource& r, int level) {
    const int in = level + 1;
    Raw("{", 1);
    Key(in, "title", true);
    String(r.Title);
    Key(in, "uid");
    String(r.Uid);
    Key(in, "documentName");
    String(r.DocumentName);
    Key(in, "issueDate");
    Time(r.IssueDate);
    Key(in, "modified");
    Time(r.Modified);
    Key(in, "expires");
    Time(r.Expires);
    Key(in, "state");
    String(r.State);
    Key(in, "author");
    String(r.Author);
    Key(in, "length");
    Integer(r.Length);
    Key(in, "Hash");
    Raw("{", 1);
    Key(in + 1, "algo", true);
    String(r.Hash.Algo);
    Key(in + 1, "value");
    String(r.Hash.Value);
    Key(in + 1, "signed");
    Bool(r.Hash.Signed);
    Close(in);
    Key(in, "description");
    String(r.Description);
    Key(in, "url");
    String(r.Url);
    Key(in, "version");
    String(r.Version);
    Key(in, "content-type");
    String(r.Content_Type);
    Key(in, "encoding");
    String(r.Encoding);
    Key(in, "compression");
    String(r.Compression);
    Key(in, "encryption");
    String(r.Encryption);
    Key(in, "attributes");
    ListOf(r.Attributes, in, [this](const Attribute& a, int alevel) {
      const int ain = alevel + 1;
      Raw("{", 1);
      Key(ain, "category", true);
      String(a.Category);
      Key(ain, "name");
      String(a.Name);
      Key(ain, "function");
      String(a.Function);
      Key(ain, "comparison");
      String(a.Comparison);
      Key(ain, "value");
      String(a.Value);
      Close(alevel);
    });
    Close(level);
  }

  // The three record types are written with fixed members in a fixed order. Anything else in the
  // variant is a generic value and is written with its keys sorted.
  void Custom(const CustomValue& c, int level) {
    const int in = level + 1;
    if (const auto* s = std::get_if<oSoftware>(&c)) {
      Raw("{", 1);
      Key(in, "extension", true);
      String(s->Extension);
      Key(in, "softwareName");
      String(s->SoftwareName);
      Key(in, "author");
      String(s->Author);
      Key(in, "version");
      String(s->Version);
      Close(level);
    } else if (const auto* p = std::get_if<oSpatial>(&c)) {
      Raw("{", 1);
      Key(in, "extension", true);
      String(p->Extension);
      Key(in, "country");
      String(p->Country);
      Key(in, "Region");
      String(p->Region);
      Key(in, "Town");
      String(p->Town);
      Close(level);
    } else if (const auto* t = std::get_if<oTemporal>(&c)) {
      Raw("{", 1);
      Key(in, "extension", true);
      String(t->Extension);
      Key(in, "BusinessDate");
      Time(t->BusinessDate);
      Key(in, "RunDate");
      Time(t->RunDate);
      Close(level);
    } else {
      Generic(std::get<GenericValue>(c), level);
    }
  }

  // Held by reference, so a caller must keep a named JsonSink alive; a lambda passed directly
  // would be converted to a temporary that is gone after the constructor call.
  const JsonSink& sink_;
  std::string* err_;
  const size_t size_;
  std::unique_ptr<char[]> buf_;
  char* p_;
  char* end_;
  bool failed_ = false;
};

// ---------------------------------------------------------------------------------------
// Reading

// Keys of the records' fields, in field order.
constexpr std::string_view kDefinitionKeys[] = {
    "content-type", "title",       "uid",         "description", "modified", "publisher",
    "contactPoint", "accessLevel", "rights",      "tags",        "license",  "state",
    "batch",        "describedBy", "landingPage", "theme",       "resources", "custom"};
// The position of a key is the field number passed to the switch in ResourceRecord, so a key
// inserted here shifts the case labels after it. The same holds for the other key tables and their
// readers.
constexpr std::string_view kResourceKeys[] = {
    "title",  "uid",         "documentName", "issueDate",    "modified", "expires",
    "state",  "author",      "length",       "Hash",         "description", "url",
    "version", "content-type", "encoding",   "compression",  "encryption", "attributes"};
constexpr std::string_view kHashKeys[] = {"algo", "value", "signed"};
constexpr std::string_view kAttributeKeys[] = {"category", "name", "function", "comparison",
                                               "value"};

// Limited to A to Z whatever the locale; bytes beyond ASCII are compared as they are.
inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The field for `key`: the exact key first (trying `hint`, the field after the last one
// matched, before the others, since members mostly come in field order), then the first
// field whose key differs only in ASCII letter case. -1 for none.
template <size_t N>
int MatchField(std::string_view key, const std::string_view (&keys)[N], size_t hint) {
  // An exact match anywhere wins over one that differs in case, which is why there are two loops.
  // "UID" matches no key exactly and is then taken for "uid".
  if (hint < N && keys[hint] == key) return static_cast<int>(hint);
  for (size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (EqualIgnoringCase(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

// A number token that from_chars reports out of range: true when it is below the smallest
// double (it then reads as zero), false when it is beyond the largest.
bool Underflows(std::string_view tok) {
  // Only the sign of the value's decimal exponent is needed, because the token is already known to
  // be out of range: it is either far below 1 or far above it.
  size_t i = tok[0] == '-' ? 1 : 0;
  // Decimal exponent of the first significant digit.
  int64_t lead = 0;
  bool seen = false, before_point = true;
  int64_t int_digits = 0, frac_zeros = 0;
  for (; i < tok.size() && tok[i] != 'e' && tok[i] != 'E'; ++i) {
    char c = tok[i];
    if (c == '.') {
      before_point = false;
      continue;
    }
    // Counts the integer digits from the first nonzero one, and the zeros between the point and
    // the first nonzero digit. A leading "0" before the point adds nothing.
    if (before_point) {
      if (seen || c != '0') {
        seen = true;
        ++int_digits;
      }
    } else if (!seen) {
      if (c == '0') {
        ++frac_zeros;
      } else {
        seen = true;
      }
    }
  }
  // The power of ten of the first significant digit. 123.4 has three integer digits and gives 2;
  // 0.00012 has three zeros after the point and gives -4.
  lead = int_digits > 0 ? int_digits - 1 : -frac_zeros - 1;
  int64_t exp = 0;
  bool negative = false;
  if (i < tok.size()) {
    ++i;
    if (tok[i] == '+' || tok[i] == '-') negative = tok[i++] == '-';
    for (; i < tok.size(); ++i) {
      // The exponent stops growing once it reaches a thousand million, so a token with hundreds of
      // exponent digits cannot overflow. Its size no longer matters by then for ordinary tokens,
      // only its sign.
      if (exp < 1000000000) exp = exp * 10 + (tok[i] - '0');
    }
  }
  return lead + (negative ? -exp : exp) < 0;
}

// Judges by the first byte alone, so it is called only after the value there has been read as
// valid JSON; what is left for the default case is then a minus sign or a digit.
const char* KindName(char c) {
  switch (c) {
    case '{':
      return "an object";
    case '[':
      return "an array";
    case '"':
      return "a string";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    default:
      return "a number";
  }
}

// Keeps messages short when a token is very long: 41 characters or more become the first 40 and
// three dots.
std::string Shorten(std::string_view s) {
  constexpr size_t kMax = 40;
  if (s.size() <= kMax) return std::string(s);
  return std::string(s.substr(0, kMax)) + "...";
}

// The first byte from `q` on that ends the plain part of a string being read (a quote, a
// backslash, a control character or a byte beyond ASCII), or `end`.
inline const char* SkipReadPlain(const char* q, const char* end) {
#if defined(__SSE2__)
  while (end - q >= 16) {
    // The same signed comparison as in WriteAttention16, with only the quote and the backslash
    // added. The loop condition guarantees sixteen readable bytes; the table loop takes the rest.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));  // signed: also 0x80-0xFF
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (mask != 0) return q + __builtin_ctz(mask);
    q += 16;
  }
#endif
  while (q < end && kReadPlain[static_cast<unsigned char>(*q)]) ++q;
  return q;
}

// A recursive-descent reader for the fixed record types, which nest only a few levels, with Any
// for values of free shape. p_ moves forward only, and its methods return false once a failure is
// recorded, upon which the callers unwind at once. Strings are copied into the fields, so the
// result does not refer to the input text.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  const std::string& error() const { return err_; }

  // Syntax is judged before the kind of the document: "[1" is reported as broken JSON and "[1]" as
  // an array instead of an object. Fields are filled while reading, so after a failure `v` may
  // hold those read before it.
  bool Document(Vendrel* v) {
    SkipWs();
    const char* at = p_;
    if (p_ < end_ && *p_ == '{') {
      if (!DefinitionObject(v)) return false;
    } else if (!Any(nullptr)) {
      return false;
    }
    if (!AtEnd()) return false;
    // `at` can be read here because a value was found there. The document null is accepted and
    // leaves `v` as it was, like a null field.
    if (*at != '{' && *at != 'n') {
      return Fail(at, std::string("the document is ") + KindName(*at) + ", not an object");
    }
    return true;
  }

  bool WholeGeneric(GenericValue* v) {
    SkipWs();
    return Any(v) && AtEnd();
  }

 private:
  // A container that is open, with `object` choosing the closing bracket to expect. When only
  // checking there is no container to ask for its kind, so the flag is kept apart.
  struct Frame {
    GenericValue* container;  // null when only checking
    bool object;
  };

  // Returns false so that a caller can record and leave in one statement. Offsets count bytes from
  // the start of the text, beginning at 0. A second call changes nothing.
  bool Fail(const char* at, const std::string& what, std::string_view expected = {}) {
    if (err_.empty()) {
      err_ = "json: " + what + " at offset " + std::to_string(at - begin_);
      if (!expected.empty()) {
        err_ += " (expected ";
        err_ += expected;
        err_ += ')';
      }
    }
    return false;
  }

  // Names what stands at `at`, for a failure there.
  std::string Found(const char* at) const {
    if (at >= end_) return "unexpected end of input";
    unsigned char c = static_cast<unsigned char>(*at);
    char buf[40];
    if (c >= 0x20 && c < 0x7F) {
      std::snprintf(buf, sizeof buf, "unexpected character '%c'", c);
    } else {
      std::snprintf(buf, sizeof buf, "unexpected byte 0x%02x", c);
    }
    return buf;
  }

  bool Unexpected(std::string_view expected) { return Fail(p_, Found(p_), expected); }

  void SkipWs() {
    // The common case in compact text: the byte is already part of a token. Other control
    // characters pass this test but are not matched below, so p_ stops at them and the caller
    // reports them.
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return;
#if defined(__SSE2__)
    // The written form indents every line: skip sixteen bytes at a time.
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      __m128i ws = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
      ws = _mm_or_si128(ws, _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
      ws = _mm_or_si128(ws, _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
      ws = _mm_or_si128(ws, _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
      // The comparison marks blanks; inverted and cut to sixteen bits it marks the others, and the
      // lowest set bit is the first byte to stop at. Without the cut, the inverted upper bits
      // would never let `other` be 0.
      const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFF;
      if (other != 0) {
        p_ += __builtin_ctz(other);
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Blanks may follow the document, a second value may not: "{} {}" fails at offset 3.
  bool AtEnd() {
    SkipWs();
    if (p_ == end_) return true;
    return Fail(p_, Found(p_) + " after the document", "nothing more");
  }

  // The depth is shared by Members, ListOf and Any, so records and the generic values inside them
  // count against one limit. Each container that closes takes its level back; after a failure
  // reading ends, so nothing is restored then.
  bool Enter() {
    if (++depth_ > kMaxJsonDepth) {
      return Fail(p_, "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    return true;
  }

  // Compares byte by byte, so the reported offset is that of the first wrong character: "nulx" at
  // the start of a text fails at offset 3.
  bool Literal(std::string_view word) {
    for (char c : word) {
      if (p_ >= end_ || *p_ != c) return Unexpected(std::string("the literal ") + std::string(word));
      ++p_;
    }
    return true;
  }

  // At a quote. `*out` views the input or `scratch_` (valid until the next string is read).
  bool String(std::string_view* out) {
    // Most strings have no escapes and are returned as a view of the input, without a copy. A
    // string that stops for any other reason than its closing quote goes on in StringRest, with
    // the plain part moved to `scratch_`.
    const char* start = ++p_;
    const char* q = SkipReadPlain(start, end_);
    if (q < end_ && *q == '"') {
      *out = std::string_view(start, static_cast<size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    scratch_.assign(start, q);
    p_ = q;
    return StringRest(out);
  }

  // Needs exactly four digits of either case and does not move p_, so Escape can look at a
  // possible second half before deciding to consume it.
  bool Hex4(const char* at, uint32_t* v) {
    if (end_ - at < 4) return false;
    uint32_t x = 0;
    for (int i = 0; i < 4; ++i) {
      char c = at[i];
      x <<= 4;
      if (c >= '0' && c <= '9') {
        x |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        x |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        x |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    *v = x;
    return true;
  }

  // The part of a string from the first byte that needs a closer look: escapes, bytes beyond
  // ASCII (ill-formed UTF-8 becomes U+FFFD, one per byte), control characters (refused).
  bool StringRest(std::string_view* out) {
    // Each round consumes at least one byte or ends the loop. p_ must stand between characters,
    // never inside an escape or a well-formed UTF-8 sequence.
    for (;;) {
      if (p_ >= end_) return Fail(p_, "unexpected end of input inside a string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        *out = scratch_;
        return true;
      }
      if (c == '\\') {
        if (!Escape()) return false;
      } else if (c < 0x20) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "control character 0x%02x inside a string", c);
        return Fail(p_, buf);
      } else if (c < 0x80) {
        // The byte at p_ is known to be plain from the tests above, so the scan starts after it
        // and the append takes at least that byte.
        const char* q = SkipReadPlain(p_ + 1, end_);
        scratch_.append(p_, q);
        p_ = q;
      } else {
        const size_t n = DecodeUtf8(std::string_view(p_, static_cast<size_t>(end_ - p_)));
        if (n == 0) {
          scratch_ += kReplacementUtf8;
          ++p_;
        } else {
          scratch_.append(p_, n);
          p_ += n;
        }
      }
    }
  }

  bool Escape() {
    // Kept at the backslash, so that a bad escape is reported where it starts although p_ has
    // moved on by then.
    const char* at = p_;
    if (end_ - p_ < 2) return Fail(end_, "unexpected end of input inside a string");
    char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        scratch_ += e;
        return true;
      case 'b':
        scratch_ += '\b';
        return true;
      case 'f':
        scratch_ += '\f';
        return true;
      case 'n':
        scratch_ += '\n';
        return true;
      case 'r':
        scratch_ += '\r';
        return true;
      case 't':
        scratch_ += '\t';
        return true;
      case 'u':
        break;
      default:
        return Fail(at, "invalid escape in a string");
    }
    uint32_t cp;
    if (!Hex4(p_, &cp)) return Fail(at, "invalid \\u escape in a string");
    p_ += 4;
    if (cp >= 0xD800 && cp < 0xDC00) {
      // A high surrogate counts only with a low one right after it; alone it is U+FFFD and
      // whatever follows is read on its own.
      uint32_t lo;
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && Hex4(p_ + 2, &lo) && lo >= 0xDC00 &&
          lo < 0xE000) {
        p_ += 6;
        AppendUtf8(0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00), &scratch_);
      } else {
        scratch_ += kReplacementUtf8;
      }
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      scratch_ += kReplacementUtf8;
    } else {
      AppendUtf8(cp, &scratch_);
    }
    return true;
  }

  // At '-' or a digit. `*integer` tells whether the token has neither fraction nor exponent.
  bool NumberToken(std::string_view* tok, bool* integer) {
    // Follows the JSON grammar strictly. After a leading 0 no further digit is taken, so "01"
    // yields the token "0" and the caller then fails on the 1. "1." and "1e" fail for want of a
    // digit.
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return Unexpected("a digit");
    }
    *integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      *integer = false;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return Unexpected("a digit");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      *integer = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return Unexpected("a digit");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    *tok = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

  bool ToDouble(const char* at, std::string_view tok, double* out) {
    double d;
    // The token already fits the number grammar, so the only failure left is a value out of range,
    // and the end position need not be checked.
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
    if (r.ec == std::errc()) {
      *out = d;
      return true;
    }
    // 1e-400 is read as 0 and -1e-400 as -0, while 1e400 is refused.
    if (Underflows(tok)) {
      *out = tok[0] == '-' ? -0.0 : 0.0;
      return true;
    }
    return Fail(at, "number " + Shorten(tok) + " is beyond the range of a 64-bit floating-point number");
  }

  // Any JSON value at p_, built into `*root`, or only checked when `root` is null. Works
  // with an explicit stack, so no depth reaches the machine stack.
  bool Any(GenericValue* root) {
    // One stack is enough, as Any does not call itself and the typed readers use it for one whole
    // value at a time. Keeping it as a member reuses its memory from value to value.
    stack_.clear();
    GenericValue* target = root;
    for (;;) {
      if (p_ >= end_) return Unexpected("a value");
      const char* at = p_;
      switch (*p_) {
        case '{':
        case '[': {
          if (!Enter()) return false;
          const bool object = *p_ == '{';
          if (target) target->kind = object ? GenericValue::Kind::kObject : GenericValue::Kind::kArray;
          ++p_;
          SkipWs();
          // An empty container is complete at once and gets no frame. The break leaves only the
          // switch, so the code after it handles it like a finished scalar.
          if (p_ < end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            --depth_;
            break;
          }
          // The pointers in the frames stay valid although they lead into vectors: a container
          // gets its next entry only when the previous one is complete, so it cannot reallocate
          // while a frame for one of its entries is open.
          stack_.push_back(Frame{target, object});
          if (object ? !MemberStart(&target) : !ElementStart(&target)) return false;
          continue;
        }
        case '"': {
          std::string_view s;
          if (!String(&s)) return false;
          if (target) {
            target->kind = GenericValue::Kind::kString;
            target->string.assign(s);
          }
          break;
        }
        case 't':
        case 'f': {
          const bool value = *p_ == 't';
          if (!Literal(value ? "true" : "false")) return false;
          if (target) {
            target->kind = GenericValue::Kind::kBool;
            target->boolean = value;
          }
          break;
        }
        case 'n':
          if (!Literal("null")) return false;
          if (target) target->kind = GenericValue::Kind::kNull;
          break;
        default: {
          if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return Unexpected("a value");
          std::string_view tok;
          bool integer;
          if (!NumberToken(&tok, &integer)) return false;
          if (target) {
            target->kind = GenericValue::Kind::kNumber;
            // The range is checked only when a value is built. In a skipped member, 1e400 passes
            // as long as its syntax is right.
            if (!ToDouble(at, tok, &target->number)) return false;
          }
          break;
        }
      }
      // A value is complete: go on to its next sibling, closing finished containers.
      for (;;) {
        if (stack_.empty()) return true;
        Frame& f = stack_.back();
        SkipWs();
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          SkipWs();
          // The new slot belongs to the open container, not to the value just finished. After a
          // comma an entry must follow: in "[1,]" the bracket is met where a value is expected and
          // is refused.
          target = f.container;
          if (f.object ? !MemberStart(&target) : !ElementStart(&target)) return false;
          break;
        }
        if (p_ < end_ && *p_ == (f.object ? '}' : ']')) {
          ++p_;
          --depth_;
          // Sorting waits until the object is closed, when no pointer to one of its members is in
          // use any more.
          if (f.object && f.container) SortMembers(f.container);
          stack_.pop_back();
          continue;
        }
        return Unexpected(f.object ? "',' or '}'" : "',' or ']'");
      }
    }
  }

  // Reads a member's key and colon inside the object `*target`; `*target` becomes the slot
  // for the member's value. p_ stands at the value.
  bool MemberStart(GenericValue** target) {
    if (p_ >= end_ || *p_ != '"') return Unexpected("a member name");
    std::string_view key;
    if (!String(&key)) return false;
    SkipWs();
    if (p_ >= end_ || *p_ != ':') return Unexpected("':'");
    ++p_;
    SkipWs();
    // When only checking, the name is still read for its syntax but not stored. The key may be a
    // view of `scratch_`, so it is copied before the value, which can overwrite it, is read.
    if (*target) {
      auto& members = (*target)->object;
      members.emplace_back(std::string(key), GenericValue{});
      *target = &members.back().second;
    }
    return true;
  }

  // Cannot fail; it returns a bool only so that it can stand beside MemberStart in the conditions
  // of Any.
  bool ElementStart(GenericValue** target) {
    if (*target) *target = &(*target)->array.emplace_back();
    return true;
  }

  // Members in ascending byte order of their keys; of equal keys the last one read stays.
  static void SortMembers(GenericValue* v) {
    auto& m = v->object;
    bool sorted = true;
    // The strict comparison sends equal neighbours to the sorting path as well, where duplicates
    // are removed. Sorted objects without duplicates, such as those written by Writer from a value
    // read here, are done after one pass.
    for (size_t i = 1; i < m.size() && sorted; ++i) sorted = m[i - 1].first < m[i].first;
    if (sorted) return;
    std::stable_sort(m.begin(), m.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t out = 0;
    for (size_t i = 0; i < m.size(); ++i) {
      // Equal keys stand together in reading order after the stable sort, so dropping an entry
      // whose successor has the same key keeps the last. {"b":1,"a":2,"b":3} becomes a = 2, b = 3.
      if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;  // a later one wins
      if (out != i) m[out] = std::move(m[i]);
      ++out;
    }
    m.erase(m.begin() + static_cast<std::ptrdiff_t>(out), m.end());
  }

  // A value of the wrong kind for the field `key`. A value that is not even JSON is
  // reported as such.
  bool WrongKind(const char* at, std::string_view key, std::string_view wanted) {
    // Reads past the value first, so a syntax error inside it is the one recorded. Only a
    // well-formed value gets as far as the message about its kind, which is why KindName can go by
    // its first byte.
    if (!Any(nullptr)) return false;
    return Fail(at, "\"" + std::string(key) + "\" needs " + std::string(wanted) + ", found " +
                        KindName(*at));
  }

  // null leaves a field as it is; true when p_ stood at null (now consumed).
  bool Null(bool* was_null) {
    *was_null = *p_ == 'n';
    // Returns false only for a misspelt null. A caller tests `was_null` after that, and p_ has not
    // moved when it is false.
    return !*was_null || Literal("null");
  }

  // Typed fields. Each starts at its value (p_ < end_, blanks skipped).

  bool Text(std::string* dst, std::string_view key) {
    if (*p_ == '"') {
      std::string_view s;
      if (!String(&s)) return false;
      dst->assign(s);
      return true;
    }
    bool null;
    if (!Null(&null)) return false;
    return null || WrongKind(p_, key, "a string");
  }

  bool Float(double* dst, std::string_view key) {
    const char* at = p_;
    if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
      std::string_view tok;
      bool integer;
      return NumberToken(&tok, &integer) && ToDouble(at, tok, dst);
    }
    bool null;
    if (!Null(&null)) return false;
    return null || WrongKind(p_, key, "a number");
  }

  // The form of the token decides, not its value: 3.0 and 3e2 are refused although they are whole
  // numbers.
  bool Integer(int64_t* dst, std::string_view key) {
    const char* at = p_;
    if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
      std::string_view tok;
      bool integer;
      if (!NumberToken(&tok, &integer)) return false;
      if (!integer) {
        return Fail(at, "\"" + std::string(key) + "\" needs an integer, found " + Shorten(tok));
      }
      // Out of range is the only possible failure here, and from_chars leaves `dst` untouched in
      // that case.
      auto r = std::from_chars(tok.data(), tok.data() + tok.size(), *dst);
      if (r.ec != std::errc()) {
        return Fail(at, "\"" + std::string(key) + "\" integer " + Shorten(tok) +
                            " is beyond the signed 64-bit range");
      }
      return true;
    }
    bool null;
    if (!Null(&null)) return false;
    return null || WrongKind(p_, key, "an integer");
  }

  bool Bool(bool* dst, std::string_view key) {
    if (*p_ == 't' || *p_ == 'f') {
      *dst = *p_ == 't';
      return Literal(*dst ? "true" : "false");
    }
    bool null;
    if (!Null(&null)) return false;
    return null || WrongKind(p_, key, "a boolean");
  }

  bool Time(Timestamp* dst, std::string_view key) {
    const char* at = p_;
    if (*p_ == '"') {
      std::string_view s;
      if (!String(&s)) return false;
      std::string why;
      // `s` may be a view of `scratch_`, so it must be used up before another string is read. The
      // failure is placed at the opening quote, saved in `at` before String moved p_.
      if (!ParseTimestamp(s, dst, &why)) {
        return Fail(at, "\"" + std::string(key) + "\" is not an RFC 3339 time stamp: " + why);
      }
      return true;
    }
    bool null;
    if (!Null(&null)) return false;
    return null || WrongKind(p_, key, "a time stamp string");
  }

  // Whether the string at p_ is exactly `key` in quotes, without escapes.
  bool NextIsKey(std::string_view key) const {
    // Expects p_ at the opening quote, which Members has checked. For "uid" n is 3, so five bytes
    // are needed, with the closing quote at p_[4]. The length test comes first because the others
    // read that far.
    const size_t n = key.size();
    return static_cast<size_t>(end_ - p_) >= n + 2 && p_[n + 1] == '"' &&
           std::memcmp(p_ + 1, key.data(), n) == 0;
  }

  // Members of an object at p_ ('{'): `member(field)` reads the value of each member whose
  // key matches a field of `keys`; the others are checked and skipped.
  template <size_t N, class F>
  bool Members(const std::string_view (&keys)[N], F&& member) {
    // A member that appears twice is read twice into the same field, so a later text or number
    // replaces the earlier one. A trailing comma is refused, since a name must follow it.
    if (!Enter()) return false;
    ++p_;
    SkipWs();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    size_t hint = 0;
    for (;;) {
      if (p_ >= end_ || *p_ != '"') return Unexpected("a member name");
      int field;
      // Saves both reading the string and searching the table. After "title" the hint is 1, so
      // "uid" matches at once; a key out of order, escaped or in other letter case takes the
      // longer way.
      if (hint < N && NextIsKey(keys[hint])) {
        // Members mostly come in field order, written without escapes.
        field = static_cast<int>(hint);
        p_ += keys[hint].size() + 2;
      } else {
        std::string_view key;
        if (!String(&key)) return false;
        field = MatchField(key, keys, hint);
      }
      SkipWs();
      if (p_ >= end_ || *p_ != ':') return Unexpected("':'");
      ++p_;
      SkipWs();
      if (p_ >= end_) return Unexpected("a value");
      // An unknown member is dropped, but it must still be well-formed. The hint stays where it
      // was, so one extra member does not spoil the guess for the next.
      if (field < 0) {
        if (!Any(nullptr)) return false;
      } else {
        hint = static_cast<size_t>(field) + 1;
        if (!member(field)) return false;
      }
      SkipWs();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        SkipWs();
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        --depth_;
        return true;
      }
      return Unexpected("',' or '}'");
    }
  }

  // A list field at p_: null makes it absent, an array present with `element` reading each
  // entry into a fresh one.
  template <class T, class F>
  bool ListOf(List<T>* dst, std::string_view key, F&& element) {
    if (*p_ == '[') {
      if (!Enter()) return false;
      // Starts a fresh list, so when the key appears twice the later array replaces the earlier
      // one and does not add to it.
      dst->emplace();
      std::vector<T>& items = **dst;
      ++p_;
      SkipWs();
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        --depth_;
        return true;
      }
      for (;;) {
        if (p_ >= end_) return Unexpected("a value");
        // `element` must append one entry and consume one value. A null value leaves the fresh
        // entry at its defaults: ["a", null] in the tags gives "a" and an empty string.
        if (!element(&items)) return false;
        SkipWs();
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          SkipWs();
          continue;
        }
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          --depth_;
          return true;
        }
        return Unexpected("',' or ']'");
      }
    }
    bool null;
    if (!Null(&null)) return false;
    if (null) {
      dst->reset();
      return true;
    }
    return WrongKind(p_, key, "an array");
  }

  // A record field at p_: an object fills it member by member, null leaves it.
  template <size_t N, class F>
  bool Record(std::string_view key, const std::string_view (&keys)[N], F&& member) {
    if (*p_ == '{') return Members(keys, member);
    bool null;
    if (!Null(&null)) return false;
    return null || WrongKind(p_, key, "an object");
  }

  // The cases follow kHashKeys. The fields are filled in place, so members absent from the text
  // keep the values they had.
  bool HashRecord(hash* h) {
    return Record("Hash", kHashKeys, [&](int field) {
      switch (field) {
        case 0:
          return Text(&h->Algo, "algo");
        case 1:
          return Text(&h->Value, "value");
        default:
          return Bool(&h->Signed, "signed");
      }
    });
  }

  bool AttributeRecord(Attribute* a) {
    return Record("attributes", kAttributeKeys, [&](int field) {
      // The pointers must stand in the order of kAttributeKeys, since one index picks both the
      // destination and the key named in a failure.
      std::string* fields[] = {&a->Category, &a->Name, &a->Function, &a->Comparison, &a->Value};
      return Text(fields[field], kAttributeKeys[field]);
    });
  }

  bool ResourceRecord(Resource* r) {
    // The case labels are positions in kResourceKeys. The outer key is passed only for the message
    // when the value is not an object.
    return Record("resources", kResourceKeys, [&](int field) {
      std::string_view key = kResourceKeys[field];
      switch (field) {
        case 0:
          return Text(&r->Title, key);
        case 1:
          return Text(&r->Uid, key);
        case 2:
          return Text(&r->DocumentName, key);
        case 3:
          return Time(&r->IssueDate, key);
        case 4:
          return Time(&r->Modified, key);
        case 5:
          return Time(&r->Expires, key);
        case 6:
          return Text(&r->State, key);
        case 7:
          return Text(&r->Author, key);
        case 8:
          return Integer(&r->Length, key);
        case 9:
          return HashRecord(&r->Hash);
        case 10:
          return Text(&r->Description, key);
        case 11:
          return Text(&r->Url, key);
        case 12:
          return Text(&r->Version, key);
        case 13:
          return Text(&r->Content_Type, key);
        case 14:
          return Text(&r->Encoding, key);
        case 15:
          return Text(&r->Compression, key);
        case 16:
          return Text(&r->Encryption, key);
        default:
          return ListOf(&r->Attributes, key, [&](std::vector<Attribute>* items) {
            return AttributeRecord(&items->emplace_back());
          });
      }
    });
  }

  // How many resources the rest of the text may hold, so that a large list is not copied
  // again and again while it grows: the written form takes about 1.2 KB for one. Only
  // address space is reserved; memory is touched as resources are read.
  size_t ResourceGuess() const {
    constexpr size_t kBytesPerResource = 1024;
    constexpr size_t kMaxGuess = size_t{1} << 20;
    // Ten megabytes of remaining text give a guess of 10240. The cap limits what a huge text can
    // reserve; a list that outgrows the guess still grows as a vector does.
    return std::min(static_cast<size_t>(end_ - p_) / kBytesPerResource, kMaxGuess);
  }

  // The case labels are positions in kDefinitionKeys. Fields whose member is missing or null keep
  // what `v` held before, except that null makes a list absent.
  bool DefinitionObject(Vendrel* v) {
    return Members(kDefinitionKeys, [&](int field) {
      std::string_view key = kDefinitionKeys[field];
      switch (field) {
        case 0:
          return Text(&v->Content_type, key);
        case 1:
          return Text(&v->Title, key);
        case 2:
          return Text(&v->Uid, key);
        case 3:
          return Text(&v->Description, key);
        case 4:
          return Time(&v->Modified, key);
        case 5:
          return Text(&v->Publisher, key);
        case 6:
          return Text(&v->ContactPoint, key);
        case 7:
          return Text(&v->AccessLevel, key);
        case 8:
          return Text(&v->Rights, key);
        case 9:
          return ListOf(&v->Tags, key, [&](std::vector<std::string>* items) {
            return Text(&items->emplace_back(), key);
          });
        case 10:
          return Text(&v->License, key);
        case 11:
          return Text(&v->State, key);
        case 12:
          return Float(&v->Batch, key);
        case 13:
          return Text(&v->DescribedBy, key);
        case 14:
          return Text(&v->LandingPage, key);
        case 15:
          return Text(&v->Theme, key);
        case 16:
          return ListOf(&v->Resources, key, [&](std::vector<Resource>* items) {
            // Reserves once, before the first entry, when p_ stands at the start of the list's
            // contents.
            if (items->empty()) items->reserve(ResourceGuess());
            return ResourceRecord(&items->emplace_back());
          });
        default:
          return ListOf(&v->Custom, key, [&](std::vector<CustomValue>* items) {
            // Entries are read as generic values whatever their shape, so a software, spatial or
            // temporal record does not come back as its own type. Written again, its members stand
            // in sorted key order: author, extension, softwareName, version for a software entry.
            CustomValue& c = items->emplace_back(GenericValue());
            return Any(&std::get<GenericValue>(c));
          });
      }
    });
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::string err_;
  std::string scratch_;
  std::vector<Frame> stack_;
};

}  // namespace

// ---------------------------------------------------------------------------------------

std::string ToValidUtf8(std::string_view s) {
  // Copies in runs, like EscapeString: `run` marks the first byte not yet copied, so a text that
  // is well-formed throughout is copied in one piece at the end. Replacements may make the result
  // longer than the room reserved.
  std::string out;
  out.reserve(s.size());
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size(), run = 0;
  while (i < n) {
    if (b[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = DecodeUtf8(std::string_view(s.data() + i, n - i));
    if (len > 0) {
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    out += kReplacementUtf8;
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  return out;
}

void AppendJsonString(std::string_view s, std::string* out) {
  StringOut o{*out};
  EscapeString(s, o);
}

bool AppendJsonNumber(double d, std::string* out, std::string* err) {
  // Checked before formatting, as FormatNumber handles finite values only. On failure `out` is
  // left as it was.
  if (!CheckNumber(d, err)) return false;
  char buf[kScalarRoom];
  out->append(buf, FormatNumber(d, buf));
  return true;
}

bool AppendJsonTimestamp(const Timestamp& t, std::string* out, std::string* err) {
  char buf[kMaxTimestampText];
  // Formatted into a local buffer first, so nothing is appended when the time has no written form.
  const size_t n = FormatTimestamp(t, buf, err);
  if (n == 0) {
    *err = "json: " + *err;
    return false;
  }
  out->push_back('"');
  out->append(buf, n);
  out->push_back('"');
  return true;
}

bool CheckEncodable(const Vendrel& v, std::string* err) {
  // Covers the fields for which Writer can fail by itself: numbers and time stamps. Strings are
  // left out because ill-formed bytes are replaced, and integers because they can all be written.
  // A caller can thus find a bad value before any output is produced.
  if (!CheckTime(v.Modified, err) || !CheckNumber(v.Batch, err)) return false;
  if (v.Resources) {
    for (const Resource& r : *v.Resources) {
      if (!CheckTime(r.IssueDate, err) || !CheckTime(r.Modified, err) ||
          !CheckTime(r.Expires, err)) {
        return false;
      }
    }
  }
  if (v.Custom) {
    for (const CustomValue& c : *v.Custom) {
      if (const auto* t = std::get_if<oTemporal>(&c)) {
        if (!CheckTime(t->BusinessDate, err) || !CheckTime(t->RunDate, err)) return false;
      } else if (const auto* g = std::get_if<GenericValue>(&c)) {
        if (!CheckGeneric(*g, err)) return false;
      }
    }
  }
  return true;
}

// Pieces handed to the sink by WriteDefinition; in-memory writing uses smaller ones.
constexpr size_t kStreamPiece = 1 << 20;
// Must stay above the largest request to Writer's Room, as must kStreamPiece.
constexpr size_t kMemoryPiece = 64 << 10;

bool EncodeDefinition(const Vendrel& v, std::string* out, std::string* err) {
  out->clear();
  // About 1.2 KB a resource; reserving avoids copying a large text while it grows.
  out->reserve(4096 + (v.Resources ? v.Resources->size() * 1280 : 0));
  // Cannot refuse a piece, so a failure here comes from a value. `out` may then hold the pieces
  // flushed before it and is not a complete document.
  const JsonSink append = [out](std::string_view piece, std::string*) {
    out->append(piece);
    return true;
  };
  Writer w(append, kMemoryPiece, err);
  w.Definition(v);
  return w.Finish();
}

// The sink may have received pieces by the time this fails, so the caller must be ready to discard
// them. An error text set by the sink is passed on unchanged.
bool WriteDefinition(const Vendrel& v, const JsonSink& sink, std::string* err) {
  Writer w(sink, kStreamPiece, err);
  w.Definition(v);
  return w.Finish();
}

bool EncodeGenericValue(const GenericValue& v, std::string* out, std::string* err) {
  out->clear();
  const JsonSink append = [out](std::string_view piece, std::string*) {
    out->append(piece);
    return true;
  };
  Writer w(append, kMemoryPiece, err);
  // Level 0 puts the outer brackets at the start of the line and their entries four blanks in.
  w.Generic(v, 0);
  return w.Finish();
}

// `err` is written only on failure. Defaults for members missing from the text are those already
// in `out`, so pass a fresh definition to read a document on its own.
bool DecodeDefinition(std::string_view text, Vendrel* out, std::string* err) {
  Reader r(text);
  if (r.Document(out)) return true;
  *err = r.error();
  return false;
}

// Unlike DecodeDefinition, takes any kind of JSON value as the whole document, a bare number or
// string included.
bool DecodeGenericValue(std::string_view text, GenericValue* out, std::string* err) {
  Reader r(text);
  if (r.WholeGeneric(out)) return true;
  *err = r.error();
  return false;
}

}  // namespace vendrel
