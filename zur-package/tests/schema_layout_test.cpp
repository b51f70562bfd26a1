// The compiled schema against the package file's fixed layout: struct sizes,
// every data field's bit offset and every pointer field's index.
#include <capnp/schema.h>
#include <gtest/gtest.h>

#include "zur-package/application.capnp.h"

namespace {

namespace schema = zur_package::application_capnp;

// The expected shape of one struct. Data words and pointers are separate sections counted from
// zero, so two fields may share a position: in Segment, address is bit 0 of the data and data is
// pointer 0.
struct Layout {
  capnp::StructSchema schema;
  unsigned data_words;
  unsigned pointers;
  // name and position: bit offset for data fields, index for pointer fields
  std::vector<std::pair<const char*, unsigned>> fields;
};

// Gives the factor that turns a slot offset into a bit offset, since Cap'n Proto counts a data
// field's offset in multiples of the field's own size. A type without a case here yields 0 and is
// compared as a pointer index, so a new data type in the schema needs its own case.
unsigned bits_of(capnp::schema::Type::Which type) {
  switch (type) {
    case capnp::schema::Type::BOOL: return 1;
    case capnp::schema::Type::UINT16:
    case capnp::schema::Type::ENUM: return 16;
    case capnp::schema::Type::UINT32: return 32;
    case capnp::schema::Type::UINT64: return 64;
    default: return 0;  // pointer fields: the offset is the index
  }
}

// Reads the schema compiled into the generated code for T, so no message has to be built to
// inspect the layout.
template <class T>
capnp::StructSchema of() {
  return capnp::Schema::from<T>();
}

TEST(SchemaLayout, EveryStructAndFieldSitsWhereTheFileFormatPutsIt) {
  const std::vector<Layout> layouts = {
      {of<schema::Application>(), 2, 12,
       {{"version", 0}, {"tileMemoryBase", 32}, {"tileMemorySize", 64}, {"compilerVersion", 0}, {"target", 1},
        {"tiles", 2}, {"inputs", 3}, {"outputs", 4}, {"weights", 5}, {"hostExchange", 6}, {"entryPoints", 7},
        {"deviceConfigWrites", 8}, {"profileTiles", 9}, {"debugSymbols", 10}, {"debugRegions", 11}}},
      {of<schema::TileImage>(), 2, 1,
       {{"physicalTile", 0}, {"entryAddress", 32}, {"reserved", 64}, {"runtimeStateAddress", 96}, {"segments", 0}}},
      {of<schema::Segment>(), 2, 1, {{"address", 0}, {"memorySize", 32}, {"flags", 64}, {"data", 0}}},
      {of<schema::Binding>(), 0, 4, {{"name", 0}, {"precision", 1}, {"shape", 2}, {"slices", 3}}},
      {of<schema::RegionSlice>(), 3, 0, {{"tile", 0}, {"address", 32}, {"hostOffset", 64}, {"length", 128}}},
      {of<schema::HostExchange>(), 2, 3,
       {{"initialMark", 0}, {"commandPage", 32}, {"commandOffset", 64}, {"pages", 0}, {"attachedPages", 1},
        {"calls", 2}}},
      {of<schema::HostPage>(), 2, 0, {{"id", 0}, {"size", 64}}},
      {of<schema::HostCall>(), 2, 5,
       {{"command", 0}, {"markCount", 32}, {"invocations", 64}, {"name", 0}, {"inputs", 1}, {"outputs", 2},
        {"inputBatchEnds", 3}, {"outputBatchEnds", 4}}},
      {of<schema::HostSlice>(), 4, 0, {{"page", 0}, {"pageOffset", 64}, {"hostOffset", 128}, {"length", 192}}},
      {of<schema::EntryPoint>(), 1, 1, {{"reserved0", 0}, {"reserved1", 32}, {"name", 0}}},
      {of<schema::DeviceConfigWrite>(), 1, 0, {{"offset", 0}, {"value", 32}}},
      {of<schema::DebugSymbol>(), 1, 1, {{"address", 0}, {"name", 0}}},
      {of<schema::DebugRegion>(), 2, 1, {{"tile", 0}, {"start", 32}, {"size", 64}, {"name", 0}}},
      {of<schema::TileProfilePlan>(), 1, 1, {{"tile", 0}, {"steps", 0}}},
      {of<schema::ProfileStepPlan>(), 3, 4,
       {{"index", 0}, {"source", 32}, {"depth", 64}, {"workKind", 96}, {"exchangePhase", 128}, {"name", 0},
        {"label", 1}, {"metadata", 2}, {"exchangeActivity", 3}}},
      {of<schema::ProfileMetadata>(), 0, 2, {{"key", 0}, {"value", 1}}},
      {of<schema::ProfileExchangeActivity>(), 2, 0,
       {{"kind", 0}, {"partner", 16}, {"start", 32}, {"end", 64}, {"flag", 96}}},
  };
  // The display name is attached to the checks because all structs share this loop and a bare
  // number would not tell which one moved.
  for (const auto& layout : layouts) {
    auto proto = layout.schema.getProto();
    std::string name = proto.getDisplayName().cStr();
    EXPECT_EQ(proto.getStruct().getDataWordCount(), layout.data_words) << name;
    EXPECT_EQ(proto.getStruct().getPointerCount(), layout.pointers) << name;
    // The loop below looks up only the names in the table, so this count is what catches a field
    // added to the schema but not listed here. It is fatal, so later structs go unchecked until
    // the table agrees.
    ASSERT_EQ(layout.schema.getFields().size(), layout.fields.size()) << name;
    for (const auto& [field_name, position] : layout.fields) {
      auto slot = layout.schema.getFieldByName(field_name).getProto().getSlot();
      unsigned bits = bits_of(slot.getType().which());
      // For a pointer field the offset is already the index. For data it is scaled: invocations of
      // HostCall is a 32-bit field in slot 2, and 2 * 32 gives the expected bit 64.
      unsigned actual = bits == 0 ? slot.getOffset() : slot.getOffset() * bits;
      EXPECT_EQ(actual, position) << name << "." << field_name;
    }
  }
}

// Enumerants are listed by ordinal, so the count together with the last name notices values
// appended or a changed last one. The default matters to stored bytes as well: Cap'n Proto stores
// a data field XORed with its default, so another default would make existing files read
// differently.
TEST(SchemaLayout, EnumerantsAndTheInvocationsDefault) {
  auto work = capnp::Schema::from<schema::ProfileWorkKind>().getEnumerants();
  ASSERT_EQ(work.size(), 4u);
  EXPECT_STREQ(work[3].getProto().getName().cStr(), "idle");
  auto activity = capnp::Schema::from<schema::ProfileActivityKind>().getEnumerants();
  ASSERT_EQ(activity.size(), 3u);
  EXPECT_STREQ(activity[2].getProto().getName().cStr(), "partnerBusy");
  auto invocations = capnp::Schema::from<schema::HostCall>().getFieldByName("invocations").getProto().getSlot();
  EXPECT_EQ(invocations.getDefaultValue().getUint32(), 1u);
}

}  // namespace
