// A sequence split into fixed chunks of up to 128 elements shared by reference
// count. Copying a container copies only its chunk pointers; a write first
// makes the one chunk it touches exclusive (copy-on-write), so clones of a
// phase builder share everything they have not changed. Reference counts are
// atomic: clones may live on different threads, but one container is never
// written by two threads at once.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zur-common/error.hpp"

namespace zur_exchange::chunked {

inline constexpr std::size_t kChunkSize = 128;

// Elements per chunk: 128, or fewer (a power of two, at least 16) for large
// elements, so that a chunk stays within the allocator's small-block cache.
// Copying a shared chunk is what a write to a clone costs, and the phase
// builder's clones are written on every placement it checks.
template <class T>
constexpr std::size_t chunk_elements() {
  constexpr std::size_t kChunkBytes = 1000;
  std::size_t n = kChunkSize;
  while (n > 16 && n * sizeof(T) > kChunkBytes) n /= 2;
  return n;
}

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
  static_assert(std::is_trivially_copyable_v<T>, "chunk elements are moved as bytes");
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "chunk elements need no extended alignment");

 public:
  using value_type = T;
  static constexpr std::size_t kElements = chunk_elements<T>();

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
  Chunked(Chunked&& other) noexcept : chunks_(std::move(other.chunks_)), len_(std::exchange(other.len_, 0)) {}
  Chunked& operator=(Chunked&& other) noexcept {
    if (this != &other) {
      chunks_ = std::move(other.chunks_);
      len_ = std::exchange(other.len_, 0);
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
    return chunks_[index / kElements]->data()[index % kElements];
  }
  const T& back() const { return (*this)[len_ - 1]; }

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, len_); }

  // Gives an empty container room for its first `n` elements, up to one
  // chunk's, so that filling it does not regrow the chunk step by step; the
  // empty container then holds that one chunk. Changes nothing on a
  // container that holds elements.
  void reserve(std::uint64_t n) {
    if (len_ != 0 || n == 0) return;
    while (chunks_.size() > 0) chunks_.pop_back();
    chunks_.push_back(Ref(Chunk::create(static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kMostRoom)))));
  }

  void push(T value) {
    // A new chunk only when every chunk is full (an empty one may be reserved).
    if (chunks_.size() * kElements == len_) chunks_.push_back(Ref(Chunk::create(kFirstRoom)));
    Chunk& last = exclusive(chunks_.size() - 1, 1);
    last.insert(last.size, value);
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
      push(value);
      return;
    }
    std::size_t k = static_cast<std::size_t>(index / kElements);
    Chunk& first = exclusive(k, 1);
    first.insert(static_cast<std::uint32_t>(index % kElements), value);
    // Carry the overflowing last element of each full chunk to the front of the next.
    while (chunks_[k]->size > kElements) {
      const T carried = chunks_[k]->data()[--chunks_[k]->size];
      ++k;
      if (k == chunks_.size()) {
        chunks_.push_back(Ref(Chunk::create(kFirstRoom)));
        chunks_[k]->insert(0, carried);
        break;
      }
      Chunk& next = exclusive(k, 1);
      next.insert(0, carried);
    }
    ++len_;
  }

  void remove(std::uint64_t index) {
    ZUR_ASSERT(index < len_, "assertion failed: index < self.len");
    const std::size_t k = static_cast<std::size_t>(index / kElements);
    exclusive(k, 0).erase_at(static_cast<std::uint32_t>(index % kElements));
    // Pull the first element of every later chunk back so that all chunks but the last stay full.
    for (std::size_t j = k + 1; j < chunks_.size(); ++j) {
      Chunk& later = exclusive(j, 0);
      const T moved = later.data()[0];
      later.erase_at(0);
      chunks_[j - 1]->insert(chunks_[j - 1]->size, moved);
    }
    --len_;
    if (len_ % kElements == 0) chunks_.pop_back();
  }

  // Keeps the first `new_len` elements. A cut last chunk that another
  // container shares is copied only up to the cut, with room for `spare`
  // more, so that a clone cut back and then extended (a resumed encoding)
  // copies its tail once.
  void truncate(std::uint64_t new_len, std::uint32_t spare = 0) {
    ZUR_ASSERT(new_len <= len_, "assertion failed: len <= self.len");
    const std::size_t keep = static_cast<std::size_t>((new_len + kElements - 1) / kElements);
    while (chunks_.size() > keep) chunks_.pop_back();
    const std::size_t tail = static_cast<std::size_t>(new_len % kElements);
    if (tail != 0) {
      Ref& chunk = chunks_[keep - 1];
      if (chunk.shared()) {
        chunk = Ref(chunk->copy_prefix(static_cast<std::uint32_t>(tail), std::max(spare, 1u)));
      } else {
        chunk->size = static_cast<std::uint32_t>(tail);
      }
    }
    len_ = new_len;
  }

  // Becomes `from` cut to its first `new_len` elements, as a copy followed by
  // `truncate(new_len, spare)` would, without taking and dropping shares of
  // the chunks past the cut.
  void assign_prefix(const Chunked& from, std::uint64_t new_len, std::uint32_t spare = 0) {
    ZUR_ASSERT(new_len <= from.len_, "assertion failed: len <= from.len");
    ZUR_ASSERT(this != &from, "a container is cut from another");
    const std::size_t keep = static_cast<std::size_t>((new_len + kElements - 1) / kElements);
    const std::size_t tail = static_cast<std::size_t>(new_len % kElements);
    while (chunks_.size() > 0) chunks_.pop_back();
    chunks_.reserve(keep);
    for (std::size_t k = 0; k + (tail != 0 ? 1 : 0) < keep; ++k) chunks_.push_back(from.chunks_[k]);
    // The cut chunk stays shared with `from`, so it is copied up to the cut.
    if (tail != 0) {
      chunks_.push_back(
          Ref(from.chunks_[keep - 1]->copy_prefix(static_cast<std::uint32_t>(tail), std::max(spare, 1u))));
    }
    len_ = new_len;
  }

  Slice<T> slice(std::uint64_t start, std::uint64_t end) const {
    ZUR_ASSERT(start <= end && end <= len_, "assertion failed: range.start <= range.end && range.end <= self.len");
    if (start == end) return Slice<T>(std::span<const T>());
    if (start / kElements == (end - 1) / kElements) {
      const Chunk& chunk = *chunks_[start / kElements];
      return Slice<T>(std::span<const T>(chunk.data() + start % kElements, static_cast<std::size_t>(end - start)));
    }
    std::vector<T> owned;
    owned.reserve(static_cast<std::size_t>(end - start));
    for (std::uint64_t i = start; i < end; ++i) owned.push_back((*this)[i]);
    return Slice<T>(std::move(owned));
  }

 private:
  // A chunk's room grows by doubling from this up to the one spare slot an
  // insert into a full chunk needs. Most chunks are the short rows of a tile
  // that takes a few transfers and are copied on every write to a clone, so
  // a full chunk's room for each would make every copy a large allocation.
  static constexpr std::uint32_t kFirstRoom = 4;
  static constexpr std::uint32_t kMostRoom = kElements + 1;

  // One allocation: a reference count, the size and room, then the elements.
  struct Chunk {
    std::atomic<std::uint32_t> refs{1};
    std::uint32_t size = 0;
    std::uint32_t room = 0;

    static constexpr std::size_t kElementsAt = (sizeof(std::atomic<std::uint32_t>) + 2 * sizeof(std::uint32_t) +
                                                alignof(T) - 1) / alignof(T) * alignof(T);

    static Chunk* create(std::uint32_t room) {
      void* memory = ::operator new(std::max(kElementsAt, sizeof(Chunk)) + std::size_t{room} * sizeof(T));
      Chunk* chunk = ::new (memory) Chunk;
      chunk->room = room;
      return chunk;
    }
    // A new chunk with this one's elements and room for `extra` more.
    Chunk* copy(std::uint32_t extra) const {
      Chunk* out = create(std::min(size + extra, kMostRoom));
      std::memcpy(static_cast<void*>(out->data()), data(), std::size_t{size} * sizeof(T));
      out->size = size;
      return out;
    }
    // A new chunk with this one's first `count` elements and room for `extra` more.
    Chunk* copy_prefix(std::uint32_t count, std::uint32_t extra) const {
      Chunk* out = create(std::min(count + extra, kMostRoom));
      std::memcpy(static_cast<void*>(out->data()), data(), std::size_t{count} * sizeof(T));
      out->size = count;
      return out;
    }
    static void destroy(Chunk* chunk) {
      chunk->~Chunk();
      ::operator delete(static_cast<void*>(chunk));
    }

    T* data() { return std::launder(reinterpret_cast<T*>(reinterpret_cast<std::byte*>(this) + kElementsAt)); }
    const T* data() const {
      return std::launder(reinterpret_cast<const T*>(reinterpret_cast<const std::byte*>(this) + kElementsAt));
    }
    // Needs room for one more.
    void insert(std::uint32_t at, const T& value) {
      ZUR_ASSERT(size < room, "a chunk has room before an insert");
      std::memmove(static_cast<void*>(data() + at + 1), data() + at, std::size_t{size - at} * sizeof(T));
      std::memcpy(static_cast<void*>(data() + at), &value, sizeof(T));
      ++size;
    }
    void erase_at(std::uint32_t at) {
      std::memmove(static_cast<void*>(data() + at), data() + at + 1, std::size_t{size - at - 1} * sizeof(T));
      --size;
    }
  };

  // Counts its chunk's holders; the last one frees it.
  class Ref {
   public:
    Ref() = default;
    explicit Ref(Chunk* chunk) : chunk_(chunk) {}
    Ref(const Ref& other) : chunk_(other.chunk_) {
      if (chunk_ != nullptr) chunk_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    Ref(Ref&& other) noexcept : chunk_(std::exchange(other.chunk_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
      std::swap(chunk_, other.chunk_);
      return *this;
    }
    ~Ref() {
      if (chunk_ != nullptr && chunk_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Chunk::destroy(chunk_);
    }

    Chunk* operator->() const { return chunk_; }
    Chunk& operator*() const { return *chunk_; }
    // Whether another container shares the chunk. The acquire pairs with the
    // release of the last other holder's decrement, so its reads of the
    // chunk happen before our writes.
    bool shared() const { return chunk_->refs.load(std::memory_order_acquire) > 1; }

   private:
    Chunk* chunk_ = nullptr;
  };

  // The chunk references, the first two inline: most containers are the
  // rows of one tile and have one chunk, so a clone allocates nothing.
  class ChunkList {
   public:
    ChunkList() = default;
    ChunkList(const ChunkList&) = default;
    ChunkList& operator=(const ChunkList&) = default;
    ChunkList(ChunkList&& other) noexcept
        : near_(std::move(other.near_)), far_(std::move(other.far_)), count_(std::exchange(other.count_, 0)) {
      other.far_.clear();
    }
    ChunkList& operator=(ChunkList&& other) noexcept {
      if (this != &other) {
        near_ = std::move(other.near_);
        far_ = std::move(other.far_);
        count_ = std::exchange(other.count_, 0);
        other.far_.clear();
      }
      return *this;
    }

    std::size_t size() const { return count_; }
    void reserve(std::size_t n) {
      if (n > kNear) far_.reserve(n - kNear);
    }
    Ref& operator[](std::size_t k) { return k < kNear ? near_[k] : far_[k - kNear]; }
    const Ref& operator[](std::size_t k) const { return k < kNear ? near_[k] : far_[k - kNear]; }
    void push_back(Ref ref) {
      if (count_ < kNear) {
        near_[count_] = std::move(ref);
      } else {
        far_.push_back(std::move(ref));
      }
      ++count_;
    }
    void pop_back() {
      --count_;
      if (count_ < kNear) {
        near_[count_] = Ref();
      } else {
        far_.pop_back();
      }
    }

   private:
    static constexpr std::size_t kNear = 2;
    std::array<Ref, kNear> near_{};
    std::vector<Ref> far_;
    std::size_t count_ = 0;
  };

  // Chunk k with room for `extra` more elements, copied first when another
  // container still shares it (the copy gets just that room: a clone's
  // write usually adds one element and the clone is copied again before
  // its next one).
  Chunk& exclusive(std::size_t k, std::uint32_t extra) {
    Ref& chunk = chunks_[k];
    if (chunk.shared()) {
      chunk = Ref(chunk->copy(std::max(extra, 1u)));
    } else if (chunk->size + extra > chunk->room) {
      const std::uint32_t room = std::min(std::max(2 * chunk->room, kFirstRoom), kMostRoom);
      chunk = Ref(chunk->copy(room - chunk->size));
    }
    return *chunk;
  }

  ChunkList chunks_;
  std::uint64_t len_ = 0;
};

}  // namespace zur_exchange::chunked
