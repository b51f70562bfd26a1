// Type predicates shared by the generic printers, readers, writers and
// parallel helpers, so each container family is recognised in one place.
#pragma once

#include <concepts>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zur_common::traits {

// The primary template answers false and the partial specialization true. Matching is on the exact
// type, so a const or reference-qualified optional gives false unless the caller strips the
// qualifiers first.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsExpected : std::false_type {};
// T may be void, so an expected that carries only an error counts too.
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
// The allocator is left open, so a vector with a custom one still matches.
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
// std::multimap and std::unordered_map are templates of their own and stay false.
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
struct IsSet : std::false_type {};
template <class K, class C, class A>
struct IsSet<std::set<K, C, A>> : std::true_type {};

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class T>
struct IsTuple : std::false_type {};
// The pack may be empty, so std::tuple<> counts; a std::pair does not.
template <class... A>
struct IsTuple<std::tuple<A...>> : std::true_type {};

template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
// The deleter is left open; raw pointers and std::weak_ptr stay false.
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

// Integers proper: not bool, not char.
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

}  // namespace zur_common::traits
