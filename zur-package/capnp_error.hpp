// The package error of a failure the Cap'n Proto library reports. Its
// description quotes bytes of the message it was reading, so it is taken
// whole (a NUL byte does not end it) and made printable before it is kept.
// Memory the system refused the library is no fault of the package: it is
// thrown as std::bad_alloc, which the program reports as its out-of-memory
// error wherever an allocation fails.
#pragma once

#include "zur-package/package_error.hpp"

namespace kj {
class Exception;
}

namespace zur_package {

// Throws std::bad_alloc when `e` is the library's failure to allocate.
PackageError capnp_error(const kj::Exception& e);

}  // namespace zur_package
