// Everything the host exchange of one package needs: the package's
// `HostExchange` record (pages, host calls with their copy lists and batch
// boundaries) and, per physical tile, the host programs it calls and the
// image segments that hold them with their descriptor tables and control
// blocks. Indexes into `programs` and `segments` are physical tile ids.
#pragma once

#include <cstdint>
#include <vector>

#include "zur-codegen/host/host_program.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::host {

struct HostPackagePlan {
  std::vector<HostProgram> programs;
  std::vector<std::vector<zur_package::Segment>> segments;
  zur_package::HostExchange exchange;
  // The largest host data byte count of any tile.
  std::uint32_t data_bytes = 0;
  // The largest end of any tile's host programs, at least the code base.
  std::uint32_t code_end = 0;
  // Where host-to-tile chunks are delivered; 0 when nothing moves.
  std::uint32_t staging_address = 0;

  friend bool operator==(const HostPackagePlan&, const HostPackagePlan&) = default;
};

}  // namespace zur_codegen::host
