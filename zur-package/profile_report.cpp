// Writing the profile report: one message with root `Profile` (version 5, the
// clock rate, every tile's samples with their full steps) in stream framing.
#include "zur-package/profile_report.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/debug.h>
#include <kj/exception.h>

#include "zur-package/capnp_error.hpp"
#include "zur-package/profile.capnp.h"
#include "zur-package/profile_step_message.hpp"

namespace zur_package {

namespace {

constexpr std::uint32_t PROFILE_FORMAT_VERSION = 5;

// A Cap'n Proto list pointer has 29 bits for its length, hence the limit of 536,870,911. The check
// comes before the cast, which would turn a length of 2^32 + 1 into 1.
unsigned report_list_count(std::size_t n) {
  constexpr std::size_t MAX_LIST_ELEMENTS = (std::size_t{1} << 29) - 1;
  if (n > MAX_LIST_ELEMENTS) kj::throwFatalException(KJ_EXCEPTION(FAILED, "list has too many elements", n));
  return static_cast<unsigned>(n);
}

// Lists in a message cannot grow, so each is created at its final length and then filled in place
// through its builder.
void build_profile_message(profile_capnp::Profile::Builder root, const ProfileReport& report) {
  root.setVersion(PROFILE_FORMAT_VERSION);
  root.setClockHz(report.clock_hz);
  auto tiles = root.initTiles(report_list_count(report.tiles.size()));
  for (unsigned t = 0; t < report.tiles.size(); ++t) {
    const TileProfile& tile = report.tiles[t];
    tiles[t].setTile(tile.tile);
    auto samples = tiles[t].initSamples(report_list_count(tile.samples.size()));
    for (unsigned s = 0; s < tile.samples.size(); ++s) {
      samples[s].setStart(tile.samples[s].start);
      samples[s].setEnd(tile.samples[s].end);
      write_profile_step(samples[s].initStep(), tile.samples[s].step);
    }
  }
}

}  // namespace

std::expected<void, PackageError> ProfileReport::write(FileDescriptor file) const {
  try {
    // The whole message is built in memory before the file is touched, so a list that is too long
    // fails the call with nothing written.
    capnp::MallocMessageBuilder message;
    build_profile_message(message.initRoot<profile_capnp::Profile>(), *this);
    capnp::writeMessageToFd(file.get(), message);
  } catch (const kj::Exception& e) {
    // For a refused allocation `capnp_error` throws std::bad_alloc, so that one failure leaves the
    // call as an exception and not as an error value.
    return std::unexpected(capnp_error(e));
  }
  return {};
}

void write_debug(zur_common::DebugWriter& w, const CycleSample& v) {
  w.record("CycleSample").field("step", v.step).field("start", v.start).field("end", v.end).finish();
}

void write_debug(zur_common::DebugWriter& w, const TileProfile& v) {
  w.record("TileProfile").field("tile", v.tile).field("samples", v.samples).finish();
}

void write_debug(zur_common::DebugWriter& w, const ProfileReport& v) {
  w.record("ProfileReport").field("tiles", v.tiles).field("clock_hz", v.clock_hz).finish();
}

}  // namespace zur_package
