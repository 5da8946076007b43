// The JSON reader's token layer, internal to the JSON code: white space, strings, numbers and
// whole values (built as generic values or only checked), with the first failure kept as
// "json: ... at offset N". The definition's reader (json_read_definition.cpp) builds its
// typed records on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vendrel/formats/custom.h"
#include "vendrel/formats/json.h"
#include "vendrel/formats/json_scan.h"

namespace vendrel {

// Reads `text`, which must stay alive while the reader is in use. Every reading function
// starts at p_ and returns true with p_ past what it read, or false with the failure kept
// (later failures do not replace it).
class JsonReader {
 public:
  explicit JsonReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The first failure, or "".
  const std::string& error() const { return err_; }

  // The whole text as one value, white space around it allowed.
  bool WholeGeneric(GenericValue* v);

 protected:
  // Keeps "json: `what` at offset N (expected `expected`)" unless a failure is kept already;
  // returns false.
  bool Fail(const char* at, const std::string& what, std::string_view expected = {});

  // Names what stands at `at`, for a failure there.
  std::string Found(const char* at) const;

  bool Unexpected(std::string_view expected) { return Fail(p_, Found(p_), expected); }

  void SkipWs() { p_ = SkipWhiteSpace(p_, end_); }

  // Only white space left (skipped); else a failure.
  bool AtEnd();

  // At '{' or '[': one level deeper (a failure past kMaxJsonDepth) and past the bracket and
  // the blanks after it. `*empty` when `close` follows at once; it is then read too and the
  // level left.
  bool Open(char close, bool* empty) {
    if (++depth_ > kMaxJsonDepth) return TooDeep();
    ++p_;
    SkipWs();
    *empty = p_ < end_ && *p_ == close;
    if (*empty) {
      ++p_;
      --depth_;
    }
    return true;
  }

  // After a member or element of the container that `close` ends: `*more` after a ',' (p_
  // then at what follows, blanks skipped), not after `close` (the level left); a failure at
  // anything else.
  bool Next(char close, bool* more) {
    SkipWs();
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      SkipWs();
      *more = true;
      return true;
    }
    if (p_ < end_ && *p_ == close) {
      ++p_;
      --depth_;
      *more = false;
      return true;
    }
    return Unexpected(close == '}' ? "',' or '}'" : "',' or ']'");
  }

  // After a member's key: the colon with the blanks around it.
  bool Colon() {
    SkipWs();
    if (p_ >= end_ || *p_ != ':') return Unexpected("':'");
    ++p_;
    SkipWs();
    return true;
  }

  // The bytes of `word` (true, false, null) at p_.
  bool Literal(std::string_view word);

  // At a quote. `*out` views the input or `scratch_` (valid until the next string is read).
  bool String(std::string_view* out) {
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

  // At '-' or a digit: the number's token, checked against the grammar. `*integer` tells
  // whether it has neither fraction nor exponent.
  bool NumberToken(std::string_view* tok, bool* integer);

  // The double nearest `tok` (read at `at`); one below the smallest reads as zero of its
  // sign, one beyond the largest is a failure.
  bool ToDouble(const char* at, std::string_view tok, double* out);

  // Any JSON value at p_, built into `*root`, or only checked when `root` is null. Works
  // with an explicit stack, so no depth reaches the machine stack.
  bool Any(GenericValue* root);

  // `s`, cut to 40 bytes and "..." when it is longer, for a failure text.
  static std::string Shorten(std::string_view s);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;

 private:
  struct Frame {
    GenericValue* container;  // null when only checking
    bool object;
  };

  bool TooDeep();
  bool Hex4(const char* at, uint32_t* v);
  bool StringRest(std::string_view* out);
  bool Escape();
  bool MemberStart(GenericValue** target);
  bool ElementStart(GenericValue** target);
  static void SortMembers(GenericValue* v);

  std::string err_;
  std::string scratch_;
  std::vector<Frame> stack_;
};

}  // namespace vendrel
