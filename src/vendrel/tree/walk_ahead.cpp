#include "vendrel/tree/walk_ahead.h"

#include <utility>

namespace vendrel {

bool WalkAhead::Start(const std::string& root, WalkFilter filter) {
  filter_ = std::move(filter);
  return thread_.Start([this, root] { Run(root); });
}

WalkAhead::~WalkAhead() {
  if (!thread_.joinable()) return;
  // The walk ends before its next entry; a wait for room or for an answer ends at once (a
  // request waiting gets no directories let go).
  stop_.store(true);
  batches_.Stop();
  thread_.Join();
}

void WalkAhead::Done(Batch* batch, bool released) {
  batch->released = batch->release && released;
  batches_.Return();
}

void WalkAhead::Run(const std::string& root) {
  // The batch being filled; null once the owner has stopped the walk.
  Batch* filling = nullptr;
  // The owner leaves the directories of the items it took to this thread, which took them:
  // so that the count of references beside each directory is written by one thread for
  // every file, not by two. A batch lets go of them when it is filled again, and every batch
  // before the walk asks for directories to be let go, so that they are then held only by
  // the files in flight, as when the walk runs on the owner's thread.
  auto let_go = [](Batch& batch) {
    for (size_t i = 0; i < batch.used; ++i) batch.items[i].info.location.dir = nullptr;
    batch.used = 0;
  };
  auto take = [&] {
    filling = batches_.Fill();
    if (filling == nullptr) return;
    let_go(*filling);
    filling->bytes = 0;
    filling->release = false;
    filling->end = false;
  };
  take();
  Walk(
      root,
      [&](const std::string& path, const WalkInfo* info, const std::string& failure) {
        if (filling == nullptr) return;
        Item& item = filling->items[filling->used++];
        AssignPath(&item.path, path);
        item.examined = info != nullptr;
        if (info != nullptr) {
          item.info.name.assign(info->name);
          item.info.is_directory = info->is_directory;
          item.info.location.dir = info->location.dir;
          item.info.location.name.assign(info->location.name);
          item.info.location.type = info->location.type;
        }
        AssignPath(&item.failure, failure);
        filling->bytes += path.size() + failure.size();
        if (filling->used == kItems || filling->bytes >= kBatchBytes) {
          batches_.Publish();
          take();
        }
      },
      [&] {
        if (filling == nullptr) return false;
        filling->release = true;
        batches_.Publish();
        // Once every batch is back, the owner has answered: the request's batch is free
        // again, and no wait for room and for an answer overlap.
        const Batch* asked = filling;
        const bool answered = batches_.DrainAll(let_go);
        const bool released = answered && asked->released;
        take();
        return released;
      },
      &stop_, filter_);
  if (filling == nullptr) return;
  filling->end = true;
  batches_.Publish();
  // The owner may end the process on an entry (a fatal report) before it can join this
  // thread: it waits until the owner has taken the last batch.
  batches_.Drain();
}

}  // namespace vendrel
