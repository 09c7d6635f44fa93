#pragma once
// A block of bytes that can be made without being zeroed first, for a
// buffer every byte of which is written right after: a screen frame of
// 20 MB costs about a millisecond to zero, and a vector zeroes what it grows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace byte_buffer {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  // `size` bytes, each `value`.
  ByteBuffer(std::size_t size, std::uint8_t value) : ByteBuffer(for_overwrite(size)) {
    std::fill_n(data(), size, value);
  }
  ByteBuffer(const std::uint8_t* first, const std::uint8_t* last) : ByteBuffer(for_overwrite(last - first)) {
    if (size_ > 0) std::memcpy(data(), first, size_);
  }
  ByteBuffer(std::initializer_list<std::uint8_t> bytes) : ByteBuffer(bytes.begin(), bytes.end()) {}
  ByteBuffer(const std::vector<std::uint8_t>& bytes) : ByteBuffer(bytes.data(), bytes.data() + bytes.size()) {}

  // `size` bytes as the memory was: the caller writes every one.
  static ByteBuffer for_overwrite(std::size_t size) {
    ByteBuffer out;
    if (size > 0) out.bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    out.size_ = size;
    return out;
  }

  ByteBuffer(const ByteBuffer& other) : ByteBuffer(other.begin(), other.end()) {}
  ByteBuffer& operator=(const ByteBuffer& other) {
    if (this != &other) *this = ByteBuffer(other);
    return *this;
  }
  ByteBuffer(ByteBuffer&& other) noexcept : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + size_; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

  // Keeps only the first `size` bytes (at most all); the memory stays.
  void shrink(std::size_t size) { size_ = std::min(size, size_); }
  // Gives the memory back.
  void release() {
    bytes_.reset();
    size_ = 0;
  }

  friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace byte_buffer
