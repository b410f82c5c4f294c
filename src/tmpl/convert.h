// toValue: turns host data into template Values with no code per record. Records are structs
// declared with Boost.Describe; a described base class becomes an embedded record, so its fields
// are reached directly on the derived record (`.Title` on a page record that derives PageData).
//
//   struct PageData { std::string Title; };
//   BOOST_DESCRIBE_STRUCT(PageData, (), (Title))
//   struct AlertsData : PageData { std::vector<Alert> Alerts; std::optional<int> Page; };
//   BOOST_DESCRIBE_STRUCT(AlertsData, (PageData), (Alerts, Page))
//   tmpl::Value v = tmpl::toValue(data);
//
// Also converted: Value itself, bool, integers of every width, floating point, std::string,
// std::string_view, const char*, std::optional (nullopt -> null), std::vector, std::map with string
// keys. A type with a `Value toTemplateValue(const T&)` found by argument-dependent lookup uses it.
#pragma once

#include <boost/describe/bases.hpp>
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tmpl/value.h"

namespace palisor::tmpl {

template <class T>
Value toValue(const T& value);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept HasTemplateHook = requires(const T& v) {
    { toTemplateValue(v) } -> std::same_as<Value>;
};

template <class>
inline constexpr bool AlwaysFalse = false;

template <class T>
Value recordToValue(const T& value) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    using Bases = boost::describe::describe_bases<T, boost::describe::mod_public>;
    std::vector<std::pair<std::string_view, Value>> fields;
    fields.reserve(boost::mp11::mp_size<Members>::value);
    boost::mp11::mp_for_each<Members>(
        [&](auto member) { fields.emplace_back(std::string_view(member.name), toValue(value.*member.pointer)); });
    std::vector<Value> embedded;
    boost::mp11::mp_for_each<Bases>([&](auto base) {
        using Base = typename decltype(base)::type;
        embedded.push_back(toValue(static_cast<const Base&>(value)));
    });
    return Value::staticRecord(std::move(fields), std::move(embedded));
}

}  // namespace detail

template <class T>
Value toValue(const T& value) {
    if constexpr (std::is_same_v<T, Value>) {
        return value;
    } else if constexpr (detail::HasTemplateHook<T>) {
        return toTemplateValue(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return Value(value);
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (std::is_signed_v<T>) {
            return Value(static_cast<long long>(value));
        } else {
            return Value(static_cast<unsigned long long>(value));
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        return Value(static_cast<double>(value));
    } else if constexpr (std::is_enum_v<T>) {
        return Value(static_cast<long long>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return Value(std::string_view(value));
    } else if constexpr (detail::IsOptional<T>::value) {
        return value.has_value() ? toValue(*value) : Value();
    } else if constexpr (detail::IsVector<T>::value) {
        std::vector<Value> items;
        items.reserve(value.size());
        for (const auto& item : value) items.push_back(toValue(static_cast<const typename T::value_type&>(item)));
        return Value::list(std::move(items));
    } else if constexpr (detail::IsStringMap<T>::value) {
        std::map<std::string, Value> entries;
        for (const auto& [key, item] : value) entries.emplace(key, toValue(item));
        return Value::map(std::move(entries));
    } else if constexpr (boost::describe::has_describe_members<T>::value) {
        return detail::recordToValue(value);
    } else {
        static_assert(detail::AlwaysFalse<T>, "tmpl::toValue: type is not described and has no conversion");
    }
}

}  // namespace palisor::tmpl
