// The streaming writer: a definition or a generic value as indented text, four blanks a level,
// into a buffer that goes to the sink whenever it is full.
#include "vendrel/formats/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <variant>
#include <vector>

#include "vendrel/base/fast_paths.h"
#include "vendrel/formats/json_scalar.h"
#include "vendrel/base/ordered.h"

namespace vendrel {
namespace {

// A sink that appends every piece to `*out`.
JsonSink AppendingTo(std::string* out) {
  return [out](std::string_view piece, std::string*) {
    out->append(piece);
    return true;
  };
}

// ---------------------------------------------------------------------------------------
// Values that cannot be written

bool CheckNumber(double d, std::string* err) {
  if (std::isfinite(d)) return true;
  *err = UnsupportedJsonNumber(d);
  return false;
}

bool CheckTime(const Timestamp& t, std::string* err) {
  if (CheckTimestampYear(t, err)) return true;
  *err = "json: " + *err;
  return false;
}

// Walks a generic value without recursion (it may be nested thousands of levels deep).
bool CheckGeneric(const GenericValue& root, std::string* err) {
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

// Writes the indented form into a buffer of its own, handing it to the sink whenever the
// buffer is full and at the end. The first failure sticks: it is kept in `err_`, the sink is
// not called again, and the lists stop early.
class Writer {
 public:
  Writer(const JsonSink& sink, size_t buffer_size, std::string* err)
      : Writer(sink, buffer_size, err, nullptr) {}
  // The same with `buffer` (of `buffer_size` bytes, outliving the writer) as the buffer, so
  // that writers made one after the other on a thread reuse the memory already faulted in.
  Writer(const JsonSink& sink, size_t buffer_size, std::string* err, char* buffer)
      : sink_(sink),
        err_(err),
        size_(buffer_size),
        own_(buffer == nullptr ? new char[buffer_size] : nullptr),
        buf_(buffer == nullptr ? own_.get() : buffer),
        p_(buf_),
        end_(buf_ + buffer_size) {}

  bool Finish() {
    Flush();
    return !failed_;
  }
  bool failed() const { return failed_; }

  // Long resource lists are encoded in chunks on up to `workers` threads (the text is the
  // same).
  void set_workers(size_t workers) { workers_ = workers; }
  // The resource list comes from `source` (null: from the definition).
  void set_source(const ResourceSource* source) { source_ = source; }

  // Copies `n` bytes into place; a piece larger than the buffer goes to the sink directly.
  void Raw(const char* s, size_t n) {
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

  void Definition(const Vendrel& v) {
    Head(v);
    ResourceList(v.Resources, 1);
    Tail(v);
  }

  // The text of `v` before its resource list: "{", the members before "resources", and its
  // key.
  void Head(const Vendrel& v) {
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
  }

  // The text of `v` after its resource list.
  void Tail(const Vendrel& v) {
    Key(1, "custom");
    ListOf(v.Custom, 1, [this](const CustomValue& c, int level) { Custom(c, level); });
    Raw("\n}", 2);
  }

  // A generic value standing at nesting `level` (its line is already indented). Walks with
  // an explicit stack: a value read from a file may be nested thousands of levels deep.
  void Generic(const GenericValue& root, int level) {
    struct Frame {
      const GenericValue* v;
      size_t next;
      std::vector<uint32_t> order;  // member order when the object is not sorted already
    };
    std::vector<Frame> stack;
    const GenericValue* cur = &root;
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
      while (!stack.empty() && !cur) {
        Frame& f = stack.back();
        const bool object = f.v->kind == GenericValue::Kind::kObject;
        const size_t n = object ? f.v->object.size() : f.v->array.size();
        const int depth = level + static_cast<int>(stack.size());
        if (f.next < n) {
          if (f.next == 0) {
            Raw("\n", 1);
          } else {
            Raw(",\n", 2);
          }
          Indent(depth);
          if (object) {
            const size_t i = f.order.empty() ? f.next : f.order[f.next];
            EscapeJsonString(f.v->object[i].first, *this);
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
  static std::vector<uint32_t> SortedOrder(
      const std::vector<std::pair<std::string, GenericValue>>& members) {
    std::vector<uint32_t> order;
    bool sorted = true;
    for (size_t i = 1; i < members.size() && sorted; ++i) {
      sorted = members[i - 1].first <= members[i].first;
    }
    if (sorted) return order;
    order.resize(members.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return members[a].first < members[b].first; });
    return order;
  }

  void Fail(const std::string& err) {
    if (failed_) return;
    failed_ = true;
    *err_ = err;
  }

  void Give(const char* s, size_t n) {
    if (failed_ || n == 0) return;
    std::string sink_err;
    if (!sink_(std::string_view(s, n), &sink_err)) Fail(sink_err);
  }

  void Flush() {
    Give(buf_, static_cast<size_t>(p_ - buf_));
    p_ = buf_;
  }

  // `n` bytes of room at p_; `n` is at most the buffer's size.
  char* Room(size_t n) {
    if (n > static_cast<size_t>(end_ - p_)) Flush();
    return p_;
  }

  void Indent(int level) {
    static constexpr std::string_view kBlanks =
        "                                                                "
        "                                                                ";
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

  void String(std::string_view s) { EscapeJsonString(s, *this); }

  void Number(double d) {
    if (!std::isfinite(d)) {
      Fail(UnsupportedJsonNumber(d));
      return;
    }
    char* p = Room(kJsonScalarRoom);
    p_ = p + FormatJsonNumber(d, p);
  }

  void Integer(int64_t i) {
    char* p = Room(kJsonScalarRoom);
    p_ = std::to_chars(p, p + kJsonScalarRoom, i).ptr;
  }

  void Bool(bool b) {
    if (b) {
      Raw("true", 4);
    } else {
      Raw("false", 5);
    }
  }

  void Time(const Timestamp& t) {
    static_assert(kMaxTimestampText + 2 <= kJsonScalarRoom);
    std::string err;
    char* p = Room(kJsonScalarRoom);
    const size_t n = FormatTimestamp(t, p + 1, &err);
    if (n == 0) {
      Fail("json: " + err);
      return;
    }
    p[0] = '"';
    p[n + 1] = '"';
    p_ = p + n + 2;
  }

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

 public:
  // The resource list at `level`, as ListOf writes it, from `source_` when there is one.
  // A long one is encoded in chunks of kChunkResources on the worker threads, a few chunks
  // ahead of the one being handed to the sink, so the whole text is never held at once; the
  // first failure in list order stops the list as it stops ListOf.
  // With `from` > 0, the list's "[" and its elements before `from` are taken as written
  // already, and the list goes on from there.
  void ResourceList(const List<Resource>& list, int level, size_t from = 0) {
    if (!list) {
      Raw("null", 4);
      return;
    }
    const size_t n = source_ != nullptr ? source_->size() : list->size();
    if (n == 0) {
      Raw("[]", 2);
      return;
    }
    auto item = [this, &list](size_t i, Resource* scratch) -> const Resource& {
      return source_ != nullptr ? source_->At(i, scratch) : (*list)[i];
    };
    // Elements from..to, each after its separator and indentation, into `w`.
    auto elements = [this, &item, level](Writer& w, size_t from, size_t to) {
      Resource scratch;
      for (size_t i = from; i < to && !w.failed_; ++i) {
        const std::string_view text =
            source_ != nullptr ? source_->TextAt(i) : std::string_view();
        if (text.empty()) {
          w.Element(item(i, &scratch), i, level);
        } else {
          w.ElementText(text, i, level);
        }
      }
    };
    if (from == 0) Raw("[", 1);
    if (workers_ <= 1 || n - from < 2 * kChunkResources ||
        !FastPathOn(FastPath::kEncodeInChunks)) {
      elements(*this, from, n);
    } else {
      NoteFastPath(FastPath::kEncodeInChunks);
      const size_t chunks = (n - from + kChunkResources - 1) / kChunkResources;
      struct Chunk {
        std::string text;
        std::string err;
        bool ok = false;
        std::unique_ptr<char[]> buffer;  // the chunk writer's, kept for the next chunk here
      };
      // No more than `alive` chunks are alive at once (on as many threads), so chunk c can
      // have the room of chunk c - alive, already written: no fresh memory to fault in for
      // every chunk, and a few megabytes of text at most, whatever the number of CPUs.
      const size_t alive = std::min(workers_, kChunksAlive);
      std::vector<Chunk> done(alive);
      RunOrdered(
          chunks, alive, alive,
          [&](size_t c) {
            Chunk& chunk = done[c % alive];
            const size_t first = from + c * kChunkResources;
            const size_t to = std::min(n, first + kChunkResources);
            chunk.text.clear();
            chunk.text.reserve((to - first) * 1280);
            const JsonSink append = AppendingTo(&chunk.text);
            if (!chunk.buffer) chunk.buffer.reset(new char[kChunkBuffer]);
            Writer w(append, kChunkBuffer, &chunk.err, chunk.buffer.get());
            elements(w, first, to);
            chunk.ok = w.Finish();
          },
          [&](size_t c) {
            Chunk& chunk = done[c % alive];
            if (!chunk.ok) {
              Fail(chunk.err);
              return false;
            }
            Raw(chunk.text.data(), chunk.text.size());
            return !failed_;
          });
    }
    if (failed_) return;
    Raw("\n", 1);
    Indent(level);
    Raw("]", 1);
  }

  // The element of a resource list at `level` standing at `position`: its separator, its
  // indentation and the resource.
  void Element(const Resource& r, size_t position, int level) {
    if (position == 0) {
      Raw("\n", 1);
    } else {
      Raw(",\n", 2);
    }
    Indent(level + 1);
    WriteResource(r, level + 1);
  }

  // The same for an element whose text is given, written as it stands.
  void ElementText(std::string_view text, size_t position, int level) {
    if (position == 0) {
      Raw("\n", 1);
    } else {
      Raw(",\n", 2);
    }
    Indent(level + 1);
    Raw(text.data(), text.size());
  }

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

 private:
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

  static constexpr size_t kChunkResources = 512;
  static constexpr size_t kChunksAlive = 8;
  static constexpr size_t kChunkBuffer = 64 << 10;

  const JsonSink& sink_;
  std::string* err_;
  size_t workers_ = 1;
  const ResourceSource* source_ = nullptr;
  const size_t size_;
  std::unique_ptr<char[]> own_;  // the buffer, unless the caller gave one
  char* buf_;
  char* p_;
  char* end_;
  bool failed_ = false;
};

// The time stamps of the resources from..to, from `source` when it is not null.
bool CheckResources(const std::vector<Resource>& list, const ResourceSource* source,
                    size_t from, size_t to, std::string* err) {
  Resource scratch;
  for (size_t i = from; i < to; ++i) {
    if (source != nullptr && !source->TextAt(i).empty()) continue;  // encoded already
    const Resource& r = source != nullptr ? source->At(i, &scratch) : list[i];
    if (!CheckTime(r.IssueDate, err) || !CheckTime(r.Modified, err) ||
        !CheckTime(r.Expires, err)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool CheckEncodable(const Vendrel& v, std::string* err, size_t workers,
                    const ResourceSource* resources, size_t from) {
  if (!CheckTime(v.Modified, err) || !CheckNumber(v.Batch, err)) return false;
  if (v.Resources) {
    // A long list is checked in chunks on `workers` threads; the first failure in list
    // order is the one kept.
    constexpr size_t kChunk = 16 * 1024;
    const std::vector<Resource>& list = *v.Resources;
    const size_t n = resources != nullptr ? resources->size() : list.size();
    const size_t chunks = n > from ? (n - from + kChunk - 1) / kChunk : 0;
    std::vector<std::string> errs(chunks);
    std::vector<char> ok(chunks, 0);
    const bool all = RunOrdered(
        chunks, FastPathOn(FastPath::kEncodeInChunks) ? workers : 1, chunks,
        [&](size_t c) {
          ok[c] = CheckResources(list, resources, from + c * kChunk,
                                 std::min(n, from + (c + 1) * kChunk), &errs[c]);
        },
        [&](size_t c) {
          if (!ok[c]) *err = errs[c];
          return ok[c] != 0;
        });
    if (!all) return false;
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
constexpr size_t kMemoryPiece = 64 << 10;

bool EncodeDefinition(const Vendrel& v, std::string* out, std::string* err) {
  out->clear();
  // About 1.2 KB a resource; reserving avoids copying a large text while it grows.
  out->reserve(4096 + (v.Resources ? v.Resources->size() * 1280 : 0));
  const JsonSink append = AppendingTo(out);
  Writer w(append, kMemoryPiece, err);
  w.Definition(v);
  return w.Finish();
}

bool WriteDefinition(const Vendrel& v, const JsonSink& sink, std::string* err, size_t workers,
                     const ResourceSource* resources, size_t from) {
  Writer w(sink, kStreamPiece, err);
  w.set_workers(workers);
  w.set_source(resources);
  if (from == 0) {
    w.Definition(v);
  } else {
    w.ResourceList(v.Resources, 1, from);
    w.Tail(v);
  }
  return w.Finish();
}

bool EncodeDefinitionHead(const Vendrel& v, std::string* out, std::string* err) {
  out->clear();
  const JsonSink append = AppendingTo(out);
  Writer w(append, kMemoryPiece, err);
  w.Head(v);
  w.Raw("[", 1);
  return w.Finish();
}

bool EncodeResourceElements(const ResourceSource& resources, size_t first, std::string* out,
                            std::string* err, char* buffer, size_t buffer_size) {
  const JsonSink append = AppendingTo(out);
  Writer w(append, buffer_size, err, buffer);
  Resource scratch;
  for (size_t i = 0; i < resources.size() && !w.failed(); ++i) {
    const std::string_view text = resources.TextAt(i);
    if (text.empty()) {
      w.Element(resources.At(i, &scratch), first + i, 1);
    } else {
      w.ElementText(text, first + i, 1);
    }
  }
  return w.Finish();
}

bool EncodeGenericValue(const GenericValue& v, std::string* out, std::string* err) {
  out->clear();
  const JsonSink append = AppendingTo(out);
  Writer w(append, kMemoryPiece, err);
  w.Generic(v, 0);
  return w.Finish();
}

}  // namespace vendrel
