#include "zur-package/capnp_error.hpp"

#include <kj/exception.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

namespace zur_package {

namespace {

// The library reports a refused allocation as a failed system call, its
// description ending in the system's words for ENOMEM ("calloc(size,
// sizeof(word)): Cannot allocate memory; size = 268435456"), and counts it
// as overload; it keeps no error number.
bool is_allocation_failure(const kj::Exception& e) {
  if (e.getType() != kj::Exception::Type::OVERLOADED) return false;
  const kj::StringPtr description = e.getDescription();
  return std::string_view(description.begin(), description.size()).find(std::strerror(ENOMEM)) !=
         std::string_view::npos;
}

}  // namespace

PackageError capnp_error(const kj::Exception& e) {
  if (is_allocation_failure(e)) throw std::bad_alloc();
  const kj::StringPtr description = e.getDescription();
  return PackageError::capnp(zur_common::printable_text(std::string_view(description.begin(), description.size())));
}

}  // namespace zur_package
