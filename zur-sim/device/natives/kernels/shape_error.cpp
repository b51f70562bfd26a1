/*
 * Maps each error kind to a fixed text that carries no sizes or positions.
 */
#include "zur-sim/device/natives/kernels/shape_error.hpp"

namespace zur_sim::device::natives::kernels {

std::string ShapeError::message() const {
  switch (kind) {
    case Kind::BlockShape:
      return "matrix sizes are not whole blocks of the storage order";
    case Kind::Overflow:
      return "matrix storage size overflowed";
    case Kind::EmptyMatrix:
      return "matrix has no rows or no columns";
    case Kind::SpanSize:
      return "operand span is shorter than its shape";
    case Kind::Parameter:
      return "kernel parameter is out of range";
  }
  // Reached only if kind holds a value outside the enumerators; it then reads like BlockShape, the
  // default kind.
  return "matrix sizes are not whole blocks of the storage order";
}

}  // namespace zur_sim::device::natives::kernels
