// Reading a long resource list in pieces on threads against one reader: the input is taken
// as one element and repeated into a list written the way definitions are indented, with
// pieces made small (SetPieceBytes) and the list a few pieces long, so that the list is cut
// into pieces, some of them between two elements and some not, at the cost of a few copies
// of the input; both readers must agree on success,
// on the failure text (offset included) and on what they read, and so must the reading of
// only the checked fields and the packed reading, in pieces, with the full one.
// The readers' threads are threads of the target's own, kept for reuse (see Lend).
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vendrel/formats/json.h"
#include "vendrel/base/thread_start.h"

namespace {

// Threads lent to the readers and given back when joined. Started anew, a dozen for each
// input at several hundred inputs a second, they grew the process without end: the
// AddressSanitizer runtime keeps a record of every thread ever started (about 200 bytes
// each, beyond the memory its quarantine holds, and it stops the process at 4 Mi threads).
struct Lent {
  std::mutex mu;
  std::condition_variable cv;
  void (*run)(void*) = nullptr;  // the body lent, until it returns
  void* arg = nullptr;
  bool done = false;      // the body lent returned and nobody joined it yet
  bool detached = false;  // given back as soon as the body returns
};

std::mutex idle_mu;
std::vector<Lent*> idle;  // under idle_mu

void GiveBack(Lent* t) {
  std::lock_guard<std::mutex> lock(idle_mu);
  idle.push_back(t);
}

void* Serve(void* arg) {
  auto* t = static_cast<Lent*>(arg);
  std::unique_lock<std::mutex> lock(t->mu);
  for (;;) {
    t->cv.wait(lock, [t] { return t->run != nullptr; });
    void (*run)(void*) = t->run;
    void* body = t->arg;
    lock.unlock();
    run(body);
    lock.lock();
    t->run = nullptr;
    if (t->detached) {
      t->detached = false;
      GiveBack(t);
    } else {
      t->done = true;
      t->cv.notify_all();
    }
  }
}

void* Lend(void (*run)(void*), void* arg) {
  Lent* t = nullptr;
  {
    std::lock_guard<std::mutex> lock(idle_mu);
    if (!idle.empty()) {
      t = idle.back();
      idle.pop_back();
    }
  }
  if (t == nullptr) {
    t = new Lent;
    pthread_attr_t attr;
    pthread_t handle;
    bool ok = ::pthread_attr_init(&attr) == 0;
    ok = ok && ::pthread_attr_setstacksize(&attr, vendrel::kThreadStack) == 0 &&
         ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
         ::pthread_create(&handle, &attr, Serve, t) == 0;
    ::pthread_attr_destroy(&attr);
    if (!ok) {
      delete t;
      return nullptr;
    }
  }
  {
    std::lock_guard<std::mutex> lock(t->mu);
    t->run = run;
    t->arg = arg;
  }
  t->cv.notify_all();
  return t;
}

void Join(void* handle) {
  auto* t = static_cast<Lent*>(handle);
  {
    std::unique_lock<std::mutex> lock(t->mu);
    t->cv.wait(lock, [t] { return t->done; });
    t->done = false;
  }
  GiveBack(t);
}

void Detach(void* handle) {
  auto* t = static_cast<Lent*>(handle);
  std::unique_lock<std::mutex> lock(t->mu);
  if (!t->done) {
    t->detached = true;
    return;
  }
  t->done = false;
  lock.unlock();
  GiveBack(t);
}

const vendrel::ThreadRunner kLender{&Lend, &Join, &Detach};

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
  vendrel::SetThreadRunner(&kLender);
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
