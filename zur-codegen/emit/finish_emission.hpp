// The end of an emission: the pending data blocks placed after the code
// with their addresses loaded where the code asked for them, and the rows
// collected into one list by address.
#pragma once

#include <expected>

#include "zur-codegen/emit/codegen_error.hpp"
#include "zur-codegen/emit/emission.hpp"
#include "zur-codegen/emit/generated_program.hpp"

namespace zur_codegen::emit {

// Two rows at one address must have the same words ("different exchange
// rows share an address"); each address is reported once.
std::expected<GeneratedProgram, CodegenError> finish_emission(Emission& emission);

}  // namespace zur_codegen::emit
