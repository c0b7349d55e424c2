// An array of plain values that grows in place where it can: realloc lets
// the allocator move a large block by remapping its pages rather than
// copying them into freshly touched memory, which a vector cannot. Never
// throws; a failed append says so and changes nothing.
#ifndef UNCLASH_RENAMER_GROWING_ARRAY_H_
#define UNCLASH_RENAMER_GROWING_ARRAY_H_

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

namespace unclash {

template <typename T>
class GrowingArray {
  static_assert(std::is_trivially_copyable_v<T>, "values are moved as bytes");

 public:
  GrowingArray() = default;
  ~GrowingArray() { std::free(data_); }
  GrowingArray(const GrowingArray&) = delete;
  GrowingArray& operator=(const GrowingArray&) = delete;
  GrowingArray(GrowingArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  GrowingArray& operator=(GrowingArray&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }

  // Appends `count` values from `values`. Returns false, and appends
  // nothing, when there is no memory for them.
  bool Append(const T* values, std::size_t count) {
    if (count > capacity_ - size_) {
      std::size_t capacity = capacity_ < 64 ? 64 : capacity_ * 2;
      if (capacity - size_ < count) capacity = size_ + count;
      if (capacity > static_cast<std::size_t>(-1) / sizeof(T)) return false;
      void* grown = std::realloc(data_, capacity * sizeof(T));
      if (grown == nullptr) return false;
      data_ = static_cast<T*>(grown);
      capacity_ = capacity;
    }
    if (count > 0) std::memcpy(data_ + size_, values, count * sizeof(T));
    size_ += count;
    return true;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

  // Gives the memory back; the array is empty after.
  void Release() {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace unclash

#endif  // UNCLASH_RENAMER_GROWING_ARRAY_H_
