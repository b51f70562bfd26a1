// A JSON record described once: its name in errors and one table of its
// fields in their fixed key order, each a key, the member it holds and whether
// it may be left out. The writer and the reader walk the same table, so a
// record names each key once:
//
//   constexpr auto kAxis = json::record<Axis>(
//       "struct Axis",
//       json::field<&Axis::partitions>("partitions"),
//       json::field<&Axis::stride>("stride", json::Presence::MayOmitKey));
//   void write_json(json::Writer& w, const Axis& axis) { kAxis.write(w, axis); }
//   json::Status read_json(json::Reader& r, Axis& axis) { return kAxis.read(r, axis); }
//
// Written: an object with every key in table order (an absent optional as
// null). Read: every form `Reader::read_record` accepts, into a fresh value
// that replaces the target only once the whole record was read, so a key left
// out reads as the member's default. A member whose value has a form of its
// own names its reader and writer: json::field<&T::m, read_m, write_m>("m").
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zur-common/json/reader.hpp"
#include "zur-common/json/writer.hpp"

namespace zur_common::json {

// One field of a record of type T: key and presence, and how to read and
// write the member it holds.
template <class T>
struct FieldOf {
  Field key;
  Status (*read)(Reader&, T&);
  void (*write)(Writer&, const T&);
};

template <class T, std::size_t N>
struct Record {
  // The record's name in errors, e.g. "struct Layout".
  std::string_view name;
  std::array<Field, N> keys;
  std::array<FieldOf<T>, N> fields;

  void write(Writer& w, const T& value) const {
    w.begin_object();
    for (const FieldOf<T>& field : fields) {
      w.key(field.key.name);
      field.write(w, value);
    }
    w.end_object();
  }

  Status read(Reader& r, T& out) const {
    T fresh{};
    if (auto s = r.read_record(name, keys, [&](std::size_t i) { return fields[i].read(r, fresh); }); !s) return s;
    out = std::move(fresh);
    return {};
  }
};

namespace record_detail {
template <class P>
struct MemberOf;
template <class T, class M>
struct MemberOf<M T::*> {
  using Holder = T;
  using Type = M;
};
}  // namespace record_detail

// The field whose value is the member `Member`, read and written through
// `Reader::read` and `Writer::write`, or through `Read` and `Write` when given
// (functions `Status(Reader&, M&)` and `void(Writer&, const M&)`).
template <auto Member, auto Read = nullptr, auto Write = nullptr>
constexpr auto field(std::string_view key, Presence presence = Presence::Required) {
  using T = typename record_detail::MemberOf<decltype(Member)>::Holder;
  FieldOf<T> field{{key, presence}, nullptr, nullptr};
  if constexpr (std::is_null_pointer_v<decltype(Read)>) {
    field.read = [](Reader& r, T& value) { return r.read(value.*Member); };
  } else {
    field.read = [](Reader& r, T& value) { return Read(r, value.*Member); };
  }
  if constexpr (std::is_null_pointer_v<decltype(Write)>) {
    field.write = [](Writer& w, const T& value) { w.write(value.*Member); };
  } else {
    field.write = [](Writer& w, const T& value) { Write(w, value.*Member); };
  }
  return field;
}

// The table of a record of type T from its name and its fields in key order.
template <class T, class... Fields>
  requires(std::same_as<Fields, FieldOf<T>> && ...)
constexpr Record<T, sizeof...(Fields)> record(std::string_view name, const Fields&... fields) {
  return {name, {fields.key...}, {fields...}};
}

}  // namespace zur_common::json
