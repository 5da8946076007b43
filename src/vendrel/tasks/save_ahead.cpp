#include "vendrel/tasks/save_ahead.h"

#include <algorithm>
#include <atomic>

#include "vendrel/formats/compact.h"
#include "vendrel/formats/json.h"
#include "vendrel/formats/placer.h"
#include "vendrel/formats/resource_text.h"

namespace vendrel {
namespace {

std::atomic<bool> write_ahead{true};

// Encoding threads at most: each keeps up with about 250,000 resources a second, which is
// more than the walk places on small files; three leave room for a slower CPU.
constexpr size_t kMostEncoders = 3;
// Chunks alive per encoding thread (being filled, encoded or written): a few megabytes in all.
constexpr size_t kRoomsPerEncoder = 2;

}  // namespace

void SetWriteAhead(bool on) { write_ahead.store(on); }
bool WriteAheadOn() { return write_ahead.load(); }

// A chunk's resources as copied from the placer: packed ones as they are held, the others in
// full, so that encoding it reads nothing the placing thread changes; or the text the saved
// list holds for them.
struct SaveAhead::Chunk : ResourceSource {
  struct Item {
    CompactResource packed;
    size_t full = kNone;  // index into `full`, or kNone: packed
    std::string_view text;  // not empty: the resource is this element text
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);

  std::vector<Item> items;
  std::vector<Resource> full;
  size_t full_used = 0;

  size_t size() const override { return items.size(); }
  const Resource& At(size_t i, Resource* scratch) const override {
    const Item& item = items[i];
    if (!item.text.empty() && ReadResourceText(item.text, scratch)) return *scratch;
    if (item.full != kNone) return full[item.full];
    item.packed.form->Unpack(item.packed, scratch);
    return *scratch;
  }
  std::string_view TextAt(size_t i) const override { return items[i].text; }
};

SaveAhead::SaveAhead(const Vendrel& v, SafeFileWriter& file, const ResourcePlacer& placer,
                     size_t threads)
    : placer_(placer) {
  if (!WriteAheadOn()) return;
  const size_t encoders = std::clamp<size_t>(threads, 1, kMostEncoders);
  rooms_.resize(encoders * kRoomsPerEncoder);
  std::vector<const ResourceSource*> rooms;
  for (auto& room : rooms_) {
    room = std::make_unique<Chunk>();
    rooms.push_back(room.get());
  }
  active_ = ahead_.emplace(v, file, std::move(rooms), encoders).on();
}

SaveAhead::~SaveAhead() {
  size_t written;
  std::string err;
  Finish(&written, &err);
}

void SaveAhead::Placed(size_t position) {
  if (!active_) return;
  if (position < handed_) {  // a resource whose text is on its way was replaced
    active_ = false;
    ahead_->Stop();
    return;
  }
  const size_t n = placer_.size();
  while (settled_ < n && placer_.Placed(settled_)) ++settled_;
  if (settled_ - handed_ >= kChunk) Hand();
}

void SaveAhead::Hand() {
  const size_t room = ahead_->Room();
  if (room == WritingAhead::kNoRoom) {  // all rooms taken: later, or at the end
    if (!ahead_->on()) active_ = false;   // or never: writing ahead failed
    return;
  }
  // The room is free: no thread touches it until it is handed over.
  Chunk& chunk = *rooms_[room];
  chunk.items.resize(kChunk);
  chunk.full_used = 0;
  for (size_t i = 0; i < kChunk; ++i) {
    Chunk::Item& item = chunk.items[i];
    item.text = texts_ != nullptr ? texts_->TextAt(handed_ + i) : std::string_view();
    if (!item.text.empty()) {
      item.full = Chunk::kNone;
    } else if (const CompactResource* packed = placer_.PackedAt(handed_ + i)) {
      item.packed = *packed;
      item.full = Chunk::kNone;
    } else {
      if (chunk.full_used == chunk.full.size()) chunk.full.emplace_back();
      chunk.full[chunk.full_used] = placer_.FullAt(handed_ + i);
      item.full = chunk.full_used++;
    }
  }
  handed_ += kChunk;
  ahead_->Hand();
}

bool SaveAhead::Finish(size_t* written, std::string* err) {
  *written = 0;
  active_ = false;
  return !ahead_ || ahead_->Finish(written, err);
}

}  // namespace vendrel
