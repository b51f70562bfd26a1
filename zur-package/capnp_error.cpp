#include "zur-package/capnp_error.hpp"

#include <kj/exception.h>

#include <string_view>

namespace zur_package {

PackageError capnp_error(const kj::Exception& e) {
  const kj::StringPtr description = e.getDescription();
  return PackageError::capnp(zur_common::printable_text(std::string_view(description.begin(), description.size())));
}

}  // namespace zur_package
