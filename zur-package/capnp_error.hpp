// The package error of a failure the Cap'n Proto library reports. Its
// description quotes bytes of the message it was reading, so it is taken
// whole (a NUL byte does not end it) and made printable before it is kept.
#pragma once

#include "zur-package/package_error.hpp"

namespace kj {
class Exception;
}

namespace zur_package {

PackageError capnp_error(const kj::Exception& e);

}  // namespace zur_package
