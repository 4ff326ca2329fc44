#include "http/paged_buffer.hpp"

#include <new>

#include "platform/free_memory.hpp"

namespace morvane::http {

void PagedBuffer::take() {
  if (data_ == nullptr) {
    data_ = static_cast<char*>(platform::allocate_pages(size_));
    if (data_ == nullptr) throw std::bad_alloc();
  }
  taken_ = true;
}

void PagedBuffer::put_away() noexcept {
  // Only a buffer taken since it was last put away has pages to give back.
  if (!taken_) return;
  platform::discard_pages(data_, size_);
  taken_ = false;
}

void PagedBuffer::release() noexcept {
  if (data_ != nullptr) platform::free_pages(data_, size_);
  data_ = nullptr;
  taken_ = false;
}

}  // namespace morvane::http
