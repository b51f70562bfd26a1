/*
 * Turns a storage error into a readable sentence or a debug form, and builds the errors. Both
 * texts come from visiting the variant, so the held alternative alone picks the wording. The named
 * constructors at the end wrap one alternative each, with its role or order where the alternative
 * has one.
 */
#include "zur-codegen/storage/storage_error.hpp"

#include <fmt/format.h>

#include "zur-common/debug.hpp"

namespace zur_codegen::storage {
namespace {

using E = StorageError;

// std::visit needs a call operator for every alternative, so a new error kind does not compile
// until it is handled here and in DebugOf.
struct MessageOf {
  std::string operator()(const E::WrongShard&) const { return "view does not refer to the supplied shard"; }
  std::string operator()(const E::InvalidView&) const { return "view extents are not a valid subset of the shard"; }
  std::string operator()(const E::MatrixRank&) const { return "matrix storage requires a tensor of rank at least two"; }
  std::string operator()(const E::AmpBlock& e) const {
    return fmt::format("AMP {} storage dimensions are incompatible with its block shape", zur_common::dbg(e.role));
  }
  std::string operator()(const E::BlockMajorBlock& e) const {
    return fmt::format("block-major {} storage dimensions are incompatible with its block shape",
                       zur_common::dbg(e.order));
  }
  std::string operator()(const E::Overflow&) const { return "tensor storage size overflowed"; }
};

struct DebugOf {
  // Borrowed: the visitor lives for the one std::visit call in write_debug.
  zur_common::DebugWriter& w;
  void operator()(const E::WrongShard&) const { w.unit("WrongShard"); }
  void operator()(const E::InvalidView&) const { w.unit("InvalidView"); }
  void operator()(const E::MatrixRank&) const { w.unit("MatrixRank"); }
  void operator()(const E::AmpBlock& e) const { w.record("AmpBlock").field("role", e.role).finish(); }
  void operator()(const E::BlockMajorBlock& e) const { w.record("BlockMajorBlock").field("order", e.order).finish(); }
  void operator()(const E::Overflow&) const { w.unit("Overflow"); }
};

}  // namespace

std::string StorageError::message() const { return std::visit(MessageOf{}, value); }

void write_debug(zur_common::DebugWriter& w, const StorageError& error) { std::visit(DebugOf{w}, error.value); }

StorageError StorageError::wrong_shard() { return {WrongShard{}}; }
StorageError StorageError::invalid_view() { return {InvalidView{}}; }
StorageError StorageError::matrix_rank() { return {MatrixRank{}}; }
StorageError StorageError::amp_block(mid::layout::AmpOrder role) { return {AmpBlock{role}}; }
// The order is held by value, block sizes included, so the error does not depend on the shard it
// came from.
StorageError StorageError::block_major_block(mid::layout::BlockMajorOrder order) { return {BlockMajorBlock{order}}; }
StorageError StorageError::overflow() { return {Overflow{}}; }

}  // namespace zur_codegen::storage
