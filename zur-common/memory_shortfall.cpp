#include "zur-common/memory_shortfall.hpp"

#include <utility>

namespace zur_common {

MemoryShortfall::MemoryShortfall(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

const char* MemoryShortfall::what() const noexcept { return text_->c_str(); }

}  // namespace zur_common
