#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {

template <class E>
struct EnumText {
    E value;
    std::string_view text;
};

// Specialised next to each enumeration that is stored and sent by its lower-case text value:
//   static constexpr std::string_view type_name;
//   static constexpr std::array<EnumText<E>, N> entries;  // in declaration order
template <class E>
struct EnumTraits;

template <class E>
concept TextEnum = std::is_enum_v<E> && requires {
    { EnumTraits<E>::type_name } -> std::convertible_to<std::string_view>;
    EnumTraits<E>::entries;
};

template <TextEnum E>
constexpr std::string_view to_string(E value) {
    for (const auto& entry : EnumTraits<E>::entries) {
        if (entry.value == value) return entry.text;
    }
    return {};
}

// Exact-value parsing for enumerations without aliases: no trimming and no case folding, so a
// stored or sent text outside the table is refused instead of being guessed at.
template <TextEnum E>
E enum_from_value(std::string_view text) {
    for (const auto& entry : EnumTraits<E>::entries) {
        if (entry.text == text) return entry.value;
    }
    throw ValueError(text::quoted(text) + " is not a valid " + std::string(EnumTraits<E>::type_name) + ".");
}

template <TextEnum E>
std::ostream& operator<<(std::ostream& out, E value) {
    return out << to_string(value);
}

}  // namespace quorvel::domain
