// An allocation refused before it was tried, because what it needs is more
// than the process has left: a std::bad_alloc, so that every place that takes
// an allocation failure takes it too, whose what() says which memory fell
// short, how much it needs and how much is left.
#pragma once

#include <memory>
#include <new>
#include <string>

namespace zur_common {

class MemoryShortfall : public std::bad_alloc {
 public:
  explicit MemoryShortfall(std::string text);
  const char* what() const noexcept override;

 private:
  // Shared, so that copying the exception never allocates or throws.
  std::shared_ptr<const std::string> text_;
};

}  // namespace zur_common
