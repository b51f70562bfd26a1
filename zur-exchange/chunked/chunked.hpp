// A sequence split into fixed chunks of 128 elements shared by reference
// count. Copying a container copies only its chunk pointers; a write first
// makes the one chunk it touches exclusive (copy-on-write), so clones of a
// phase builder share everything they have not changed. Reference counts are
// atomic: clones may live on different threads, but one container is never
// written by two threads at once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "zur-common/error.hpp"

namespace zur_exchange::chunked {

inline constexpr std::size_t kChunkSize = 128;

// A read-only run of elements: borrowed from one chunk when the range lies in
// it, otherwise an owned copy. Readers use `span()` either way.
template <class T>
class Slice {
 public:
  explicit Slice(std::span<const T> borrowed) : data_(borrowed) {}
  explicit Slice(std::vector<T> owned) : data_(std::move(owned)) {}

  std::span<const T> span() const {
    if (const auto* view = std::get_if<std::span<const T>>(&data_)) return *view;
    return std::span<const T>(std::get<std::vector<T>>(data_));
  }
  bool borrowed() const { return std::holds_alternative<std::span<const T>>(data_); }

 private:
  std::variant<std::span<const T>, std::vector<T>> data_;
};

template <class T>
class Chunked {
 public:
  using value_type = T;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const_iterator(const Chunked* owner, std::uint64_t index) : owner_(owner), index_(index) {}
    reference operator*() const { return (*owner_)[index_]; }
    pointer operator->() const { return &(*owner_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      auto copy = *this;
      ++index_;
      return copy;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }

   private:
    const Chunked* owner_ = nullptr;
    std::uint64_t index_ = 0;
  };

  Chunked() = default;
  // Copies are clones: they share every chunk.
  Chunked(const Chunked&) = default;
  Chunked& operator=(const Chunked&) = default;
  // A moved-from container is empty.
  Chunked(Chunked&& other) noexcept : chunks_(std::move(other.chunks_)), len_(std::exchange(other.len_, 0)) {
    other.chunks_.clear();
  }
  Chunked& operator=(Chunked&& other) noexcept {
    if (this != &other) {
      chunks_ = std::move(other.chunks_);
      len_ = std::exchange(other.len_, 0);
      other.chunks_.clear();
    }
    return *this;
  }

  std::uint64_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::size_t chunk_count() const { return chunks_.size(); }
  // The first element of chunk k; two containers share a chunk exactly when
  // these pointers are equal.
  const T* chunk_data(std::size_t k) const { return chunks_[k]->data(); }

  const T& operator[](std::uint64_t index) const {
    ZUR_ASSERT(index < len_, "assertion failed: index < self.len");
    return (*chunks_[index / kChunkSize])[index % kChunkSize];
  }
  const T& back() const { return (*this)[len_ - 1]; }

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, len_); }

  void push(T value) {
    if (len_ % kChunkSize == 0) {
      chunks_.push_back(new_chunk());
    }
    exclusive(chunks_.size() - 1).push_back(std::move(value));
    ++len_;
  }

  // Appends the two words of one paired instruction.
  void extend(const std::array<T, 2>& values) {
    push(values[0]);
    push(values[1]);
  }

  void insert(std::uint64_t index, T value) {
    ZUR_ASSERT(index <= len_, "assertion failed: index <= self.len");
    if (index == len_) {
      push(std::move(value));
      return;
    }
    std::size_t k = static_cast<std::size_t>(index / kChunkSize);
    auto& first = exclusive(k);
    first.insert(first.begin() + static_cast<std::ptrdiff_t>(index % kChunkSize), std::move(value));
    // Carry the overflowing last element of each full chunk to the front of the next.
    while (chunks_[k]->size() > kChunkSize) {
      T carried = std::move(chunks_[k]->back());
      chunks_[k]->pop_back();
      ++k;
      if (k == chunks_.size()) {
        chunks_.push_back(new_chunk());
        chunks_[k]->push_back(std::move(carried));
        break;
      }
      auto& next = exclusive(k);
      next.insert(next.begin(), std::move(carried));
    }
    ++len_;
  }

  void remove(std::uint64_t index) {
    ZUR_ASSERT(index < len_, "assertion failed: index < self.len");
    const std::size_t k = static_cast<std::size_t>(index / kChunkSize);
    auto& first = exclusive(k);
    first.erase(first.begin() + static_cast<std::ptrdiff_t>(index % kChunkSize));
    // Pull the first element of every later chunk back so that all chunks but the last stay full.
    for (std::size_t j = k + 1; j < chunks_.size(); ++j) {
      auto& later = exclusive(j);
      T moved = std::move(later.front());
      later.erase(later.begin());
      chunks_[j - 1]->push_back(std::move(moved));
    }
    --len_;
    if (len_ % kChunkSize == 0) chunks_.pop_back();
  }

  void truncate(std::uint64_t new_len) {
    ZUR_ASSERT(new_len <= len_, "assertion failed: len <= self.len");
    const std::size_t keep = static_cast<std::size_t>((new_len + kChunkSize - 1) / kChunkSize);
    chunks_.resize(keep);
    const std::size_t tail = static_cast<std::size_t>(new_len % kChunkSize);
    if (tail != 0) exclusive(keep - 1).resize(tail);
    len_ = new_len;
  }

  Slice<T> slice(std::uint64_t start, std::uint64_t end) const {
    ZUR_ASSERT(start <= end && end <= len_, "assertion failed: range.start <= range.end && range.end <= self.len");
    if (start == end) return Slice<T>(std::span<const T>());
    if (start / kChunkSize == (end - 1) / kChunkSize) {
      const auto& chunk = *chunks_[start / kChunkSize];
      return Slice<T>(std::span<const T>(chunk.data() + start % kChunkSize, static_cast<std::size_t>(end - start)));
    }
    std::vector<T> owned;
    owned.reserve(static_cast<std::size_t>(end - start));
    for (std::uint64_t i = start; i < end; ++i) owned.push_back((*this)[i]);
    return Slice<T>(std::move(owned));
  }

 private:
  using Chunk = std::vector<T>;

  static std::shared_ptr<Chunk> new_chunk() {
    auto chunk = std::make_shared<Chunk>();
    chunk->reserve(kChunkSize + 1);
    return chunk;
  }

  // Chunk k, copied first when another container still shares it.
  Chunk& exclusive(std::size_t k) {
    auto& chunk = chunks_[k];
    if (chunk.use_count() > 1) {
      auto copy = std::make_shared<Chunk>();
      copy->reserve(kChunkSize + 1);
      copy->assign(chunk->begin(), chunk->end());
      chunk = std::move(copy);
    } else {
      // Pairs with the release of the last other holder's decrement, so its
      // reads of the chunk happen before our writes.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *chunk;
  }

  std::vector<std::shared_ptr<Chunk>> chunks_;
  std::uint64_t len_ = 0;
};

}  // namespace zur_exchange::chunked
