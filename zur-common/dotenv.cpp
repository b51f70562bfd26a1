#include "zur-common/dotenv.hpp"

namespace zur_common {

std::optional<std::filesystem::path> load_dotenv(const std::optional<std::filesystem::path>&) { return std::nullopt; }

}  // namespace zur_common
