// Where one tensor of a compiled package lives, as the host reads and writes
// it: the package build's own records, which the host data path only reads.
// `DiagnosticShard::tile` is the logical tile; bindings and tile reads name
// `physical_tile`.
#pragma once

#include "zur-codegen/package/diagnostic_tensor.hpp"

namespace quorvel::diagnostic {

using DiagnosticShard = zur_codegen::package::DiagnosticShard;
using DiagnosticTensor = zur_codegen::package::DiagnosticTensor;

}  // namespace quorvel::diagnostic
