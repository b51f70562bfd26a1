// What one candidate's back end produces and the search carries out: the
// validated package, the tile memory map it was laid out in, the final
// shard placement and exchange phases, and where the exchange row tables start.
#pragma once

#include <cstdint>
#include <vector>

#include "zur-codegen/exchange/exchange_schedule_snapshot.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package {

struct BuiltApplication {
  zur_package::Application application;
  memory::TileMemoryMap memory_map;
  place::Placement placement;
  std::vector<exchange::PhysicalExchangePhase> exchange_phases;
  // The address-resolved exchange input of the final program.
  exchange::ExchangeScheduleSnapshot exchange_schedule;
  // Start of the tiles' "exchange row tables" allocation; the start of host
  // data (0x586E0) when the package needs no exchange table bytes.
  std::uint32_t exchange_table_base = 0;
};

}  // namespace zur_codegen::package
