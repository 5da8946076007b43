// A list that grows by whole blocks of a fixed number of elements. An element never moves once
// it is in; growing copies nothing and gives no memory back, and the memory touched is about
// the list's own size. (A vector that doubles touches twice that, moving every element each
// time, and hands back the old room, which costs each CPU running the process a flush of its
// address translations.)
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace vendrel {

template <class T, size_t kBlock = 4096>
class BlockList {
 public:
  size_t size() const { return size_; }
  T& operator[](size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const T& operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock]; }

  // Makes the blocks for `n` elements in all.
  void reserve(size_t n) {
    while (blocks_.size() * kBlock < n) AddBlock();
  }
  void push_back(T&& value) {
    if (size_ == blocks_.size() * kBlock) AddBlock();
    (*this)[size_++] = std::move(value);
  }

 private:
  void AddBlock() { blocks_.push_back(std::make_unique<T[]>(kBlock)); }

  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t size_ = 0;
};

}  // namespace vendrel
