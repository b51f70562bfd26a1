// A tagged variant's JSON form described once: its name in errors and one
// entry per alternative, in the variant's own order, each the tag it is
// written with and what its data is. The writer and the reader walk the same
// table, so each tag is named once:
//
//   constexpr auto kShape = json::tagged<&Shape::value>(
//       "enum Shape",
//       json::alternative<Shape::Point>("Point"),      // no data: "Point"
//       json::alternative<&kCircle>("Circle"),         // a record: {"Circle":{"radius":2}}
//       json::alternative<&Shape::Tag::value>("Tag"));  // one member, bare: {"Tag":-5}
//   void write_json(json::Writer& w, const Shape& s) { kShape.write(w, s); }
//   json::Status read_json(json::Reader& r, Shape& s) { return kShape.read(r, s); }
//
// `Shape::value` is the std::variant member of the type that holds it; a
// record is a `json::record` table (record.hpp) of the alternative's type.
// Read: every form `Reader::read_variant` accepts; an alternative with data is
// built whole before it replaces the value held, so a failed read leaves
// nothing partly read behind.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "zur-common/json/reader.hpp"
#include "zur-common/json/record.hpp"
#include "zur-common/json/writer.hpp"

namespace zur_common::json {

// One alternative of the variant held by a T: its tag, how to read its data
// into a T and how to write the data of the T's alternative.
template <class T>
struct AlternativeOf {
  VariantName tag;
  Status (*read)(Reader&, T&);
  void (*write)(Writer&, const T&);
};

template <class T, std::size_t N>
struct Tagged {
  // The variant's name in errors, e.g. "enum Precision".
  std::string_view name;
  std::size_t (*held)(const T&);
  std::array<VariantName, N> tags;
  std::array<AlternativeOf<T>, N> alternatives;

  void write(Writer& w, const T& value) const {
    const AlternativeOf<T>& alternative = alternatives[held(value)];
    if (!alternative.tag.has_data) return w.unit_variant(alternative.tag.name);
    w.begin_variant(alternative.tag.name);
    alternative.write(w, value);
    w.end_variant();
  }

  Status read(Reader& r, T& out) const {
    return r.read_variant(name, tags, [&](std::size_t i) { return alternatives[i].read(r, out); });
  }
};

namespace tagged_detail {

// An alternative A before it is tied to its variant: its tag, and its data
// `Data` (nullptr for none, a member pointer of A, or a pointer to a record
// table of A).
template <class A, auto Data>
struct Spec {
  using Alternative = A;
  static constexpr bool kHasData = !std::is_null_pointer_v<decltype(Data)>;
  std::string_view tag;
};

template <class P>
struct DataOf;
template <class A, class M>
struct DataOf<M A::*> {
  using Alternative = A;
};
template <class A, std::size_t N>
struct DataOf<const Record<A, N>*> {
  using Alternative = A;
};

using record_detail::MemberOf;

template <auto Member, class A, auto Data>
constexpr auto tie(const Spec<A, Data>& spec) {
  using T = typename MemberOf<decltype(Member)>::Holder;
  AlternativeOf<T> alternative{{spec.tag, Spec<A, Data>::kHasData}, nullptr, nullptr};
  alternative.read = [](Reader& r, T& out) -> Status {
    A value{};
    if constexpr (std::is_member_object_pointer_v<decltype(Data)>) {
      if (auto s = r.read(value.*Data); !s) return s;
    } else if constexpr (!std::is_null_pointer_v<decltype(Data)>) {
      if (auto s = Data->read(r, value); !s) return s;
    }
    (out.*Member).template emplace<A>(std::move(value));
    return {};
  };
  alternative.write = [](Writer& w, const T& in) {
    const A& value = std::get<A>(in.*Member);
    if constexpr (std::is_member_object_pointer_v<decltype(Data)>) {
      w.write(value.*Data);
    } else if constexpr (!std::is_null_pointer_v<decltype(Data)>) {
      Data->write(w, value);
    }
  };
  return alternative;
}

}  // namespace tagged_detail

// An alternative without data, written as its tag alone.
template <class A>
  requires std::is_empty_v<A>
constexpr tagged_detail::Spec<A, nullptr> alternative(std::string_view tag) {
  return {tag};
}

// An alternative with data: `Data` is `&A::member` (that member, written
// bare) or `&kRecord` (a `json::record` table of A).
template <auto Data>
constexpr tagged_detail::Spec<typename tagged_detail::DataOf<decltype(Data)>::Alternative, Data> alternative(
    std::string_view tag) {
  return {tag};
}

// The table of the variant `Member` of a T, from its name and one alternative
// per variant member in the variant's order.
template <auto Member, class... Specs>
constexpr auto tagged(std::string_view name, const Specs&... specs) {
  using T = typename tagged_detail::MemberOf<decltype(Member)>::Holder;
  using V = typename tagged_detail::MemberOf<decltype(Member)>::Type;
  static_assert(sizeof...(Specs) == std::variant_size_v<V>, "one alternative per variant member");
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    static_assert((std::same_as<typename Specs::Alternative, std::variant_alternative_t<I, V>> && ...),
                  "alternatives in the variant's order");
    return Tagged<T, sizeof...(Specs)>{name,
                                       [](const T& value) { return (value.*Member).index(); },
                                       {VariantName{specs.tag, Specs::kHasData}...},
                                       {tagged_detail::tie<Member>(specs)...}};
  }(std::index_sequence_for<Specs...>{});
}

}  // namespace zur_common::json
