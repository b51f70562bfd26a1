// JSON forms of the two halves of a plan that say what runs and how it runs
// (`MidOperator`, `OperatorDispatch`) and of every type nested in them, as the
// search-state checkpoint stores them. Writers emit the one compact form;
// readers accept every form the strict JSON layer allows, so reading written
// text gives back an equal value. Only the two product grids of an attention
// dispatch may be left out of their object; a batch count of 0 is refused.
#pragma once

#include "zur-codegen/mid/operator/accumulation_precision.hpp"
#include "zur-codegen/mid/operator/mid_operator.hpp"
#include "zur-codegen/mid/operator/operator_dispatch.hpp"
#include "zur-codegen/mid/operator/reduction_staging.hpp"
#include "zur-codegen/mid/operator/tile_kernel_spec.hpp"
#include "zur-common/json/reader.hpp"
#include "zur-common/json/writer.hpp"

namespace zur_codegen::mid::op {

void write_json(zur_common::json::Writer& w, AccumulationPrecision precision);
void write_json(zur_common::json::Writer& w, GemmKernelMode mode);
void write_json(zur_common::json::Writer& w, GemmWeightLoad weights);
void write_json(zur_common::json::Writer& w, GemmOrientation orientation);
void write_json(zur_common::json::Writer& w, const ReductionStaging& staging);
void write_json(zur_common::json::Writer& w, const GemmDistribution& distribution);
void write_json(zur_common::json::Writer& w, const ProductGrid& grid);
void write_json(zur_common::json::Writer& w, const TileKernelSpec& kernel);
void write_json(zur_common::json::Writer& w, const MidOperator& op);
void write_json(zur_common::json::Writer& w, const OperatorDispatch& dispatch);

zur_common::json::Status read_json(zur_common::json::Reader& r, AccumulationPrecision& precision);
zur_common::json::Status read_json(zur_common::json::Reader& r, GemmKernelMode& mode);
zur_common::json::Status read_json(zur_common::json::Reader& r, GemmWeightLoad& weights);
zur_common::json::Status read_json(zur_common::json::Reader& r, GemmOrientation& orientation);
zur_common::json::Status read_json(zur_common::json::Reader& r, ReductionStaging& staging);
zur_common::json::Status read_json(zur_common::json::Reader& r, GemmDistribution& distribution);
zur_common::json::Status read_json(zur_common::json::Reader& r, ProductGrid& grid);
zur_common::json::Status read_json(zur_common::json::Reader& r, TileKernelSpec& kernel);
zur_common::json::Status read_json(zur_common::json::Reader& r, MidOperator& op);
zur_common::json::Status read_json(zur_common::json::Reader& r, OperatorDispatch& dispatch);

}  // namespace zur_codegen::mid::op
