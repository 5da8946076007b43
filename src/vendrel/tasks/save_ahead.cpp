#include "vendrel/tasks/save_ahead.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "vendrel/formats/compact.h"
#include "vendrel/formats/json.h"
#include "vendrel/formats/placer.h"
#include "vendrel/durable/safefile.h"

namespace vendrel {
namespace {

std::atomic<bool> write_ahead{true};

// Encoding threads at most: each keeps up with about 250,000 resources a second, which is
// more than the walk places on small files; three leave room for a slower CPU.
constexpr size_t kMostEncoders = 3;
// Chunks alive per encoding thread (being filled, encoded or written): a few megabytes in all.
constexpr size_t kRoomsPerEncoder = 2;
// The room an encoding thread makes its text in.
constexpr size_t kEncodeBuffer = 64 << 10;

}  // namespace

void SetWriteAhead(bool on) { write_ahead.store(on); }
bool WriteAheadOn() { return write_ahead.load(); }

// A chunk's resources as copied from the placer: packed ones as they are held, the others in
// full, so that encoding it reads nothing the placing thread changes.
struct SaveAhead::Chunk : ResourceSource {
  struct Item {
    CompactResource packed;
    size_t full = kNone;  // index into `full`, or kNone: packed
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);

  size_t first = 0;  // the position of its first resource
  std::vector<Item> items;
  std::vector<Resource> full;
  size_t full_used = 0;
  std::string text;
  bool encoded = false;
  bool ok = false;

  size_t size() const override { return items.size(); }
  const Resource& At(size_t i, Resource* scratch) const override {
    const Item& item = items[i];
    if (item.full != kNone) return full[item.full];
    item.packed.form->Unpack(item.packed, scratch);
    return *scratch;
  }
};

SaveAhead::SaveAhead(const Vendrel& v, SafeFileWriter& file, const ResourcePlacer& placer,
                     size_t threads)
    : v_(v), file_(file), placer_(placer) {
  std::string err;
  if (!WriteAheadOn() || file.in_place() || !EncodeDefinitionHead(v, &head_, &err)) return;
  const size_t encoders = std::clamp<size_t>(threads, 1, kMostEncoders);
  rooms_.resize(encoders * kRoomsPerEncoder);
  for (auto& room : rooms_) room = std::make_unique<Chunk>();
  threads_.reserve(encoders + 1);
  if (!threads_.emplace_back().Start([this] { Write(); })) {
    threads_.clear();
    return;
  }
  for (size_t i = 0; i < encoders; ++i) {
    if (!threads_.emplace_back().Start([this] { Encode(); })) {
      threads_.pop_back();
      break;  // go on with the encoders there are
    }
  }
  if (threads_.size() == 1) {  // a writer with nothing to write
    Drop();
    return;
  }
  active_ = true;
}

SaveAhead::~SaveAhead() {
  size_t written;
  std::string err;
  Finish(&written, &err);
}

void SaveAhead::Placed(size_t position) {
  if (!active_) return;
  if (position < handed_) {  // a resource whose text is on its way was replaced
    Drop();
    return;
  }
  const size_t n = placer_.size();
  while (settled_ < n && placer_.Placed(settled_)) ++settled_;
  if (settled_ - handed_ >= kChunk) Hand();
}

void SaveAhead::Hand() {
  Chunk* chunk;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failed_) {
      active_ = false;
      return;
    }
    if (filled_ - written_ == rooms_.size()) return;  // all rooms taken: later, or at the end
    chunk = rooms_[filled_ % rooms_.size()].get();
  }
  // The room is free: no thread touches it until it is counted as filled.
  chunk->first = handed_;
  chunk->items.resize(kChunk);
  chunk->full_used = 0;
  for (size_t i = 0; i < kChunk; ++i) {
    Chunk::Item& item = chunk->items[i];
    if (const CompactResource* packed = placer_.PackedAt(handed_ + i)) {
      item.packed = *packed;
      item.full = Chunk::kNone;
    } else {
      if (chunk->full_used == chunk->full.size()) chunk->full.emplace_back();
      chunk->full[chunk->full_used] = placer_.FullAt(handed_ + i);
      item.full = chunk->full_used++;
    }
  }
  chunk->encoded = false;
  handed_ += kChunk;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++filled_;
  }
  work_.notify_all();
}

void SaveAhead::Encode() {
  std::unique_ptr<char[]> buffer(new char[kEncodeBuffer]);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return failed_ || claimed_ < filled_ || ending_; });
    if (failed_ || claimed_ == filled_) return;
    Chunk& chunk = *rooms_[claimed_++ % rooms_.size()];
    lock.unlock();
    std::string err;
    chunk.text.clear();
    chunk.ok = EncodeResourceElements(chunk, chunk.first, &chunk.text, &err, buffer.get(),
                                      kEncodeBuffer);
    lock.lock();
    chunk.encoded = true;
    work_.notify_all();
  }
}

void SaveAhead::Write() {
  bool head_written = false;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [this] {
      return failed_ || (written_ < filled_ && rooms_[written_ % rooms_.size()]->encoded) ||
             (ending_ && written_ == filled_);
    });
    if (failed_ || written_ == filled_) return;
    Chunk& chunk = *rooms_[written_ % rooms_.size()];
    lock.unlock();
    std::string err;
    bool ok = chunk.ok;
    if (ok && !head_written) {
      ok = file_.WriteKeeping(head_, &err);
      head_written = true;
    }
    ok = ok && file_.WriteKeeping(chunk.text, &err);
    lock.lock();
    if (!ok) {
      failed_ = true;
      work_.notify_all();
      return;
    }
    ++written_;
  }
}

void SaveAhead::Drop() {
  active_ = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    failed_ = true;
  }
  work_.notify_all();
  for (Thread& t : threads_) t.Join();
}

bool SaveAhead::Finish(size_t* written, std::string* err) {
  *written = 0;
  if (finished_) return true;
  finished_ = true;
  active_ = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ending_ = true;
  }
  work_.notify_all();
  for (Thread& t : threads_) t.Join();
  if (filled_ == 0) return true;  // nothing reached the file
  // The head is encoded again: had a member changed since, the text would not be the save's.
  std::string head;
  std::string head_err;
  if (!failed_ && written_ == filled_ && EncodeDefinitionHead(v_, &head, &head_err) &&
      head == head_) {
    *written = written_ * kChunk;
    return true;
  }
  return file_.Restart(err);
}

}  // namespace vendrel
