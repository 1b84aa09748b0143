#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvel::domain {

// An argument that a caller may give either as the typed value or as text from outside (a request,
// a stored row, a command line), e.g. a participant id or its text, a call state or "finished".
// The receiving operation parses the text with its own rules and messages.
template <class T>
class ValueOrText {
public:
    template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_convertible_v<U&&, std::string_view>) ValueOrText(U&& value)
        : value_(std::in_place_index<0>, std::forward<U>(value)) {}

    ValueOrText(std::string_view text) : value_(std::in_place_index<1>, std::string(text)) {}
    ValueOrText(const std::string& text) : value_(std::in_place_index<1>, text) {}
    ValueOrText(const char* text) : value_(std::in_place_index<1>, std::string(text)) {}

    bool is_text() const noexcept { return value_.index() == 1; }
    const T& value() const { return std::get<0>(value_); }
    const std::string& text() const { return std::get<1>(value_); }

    // The typed value, or the text read by the given parser.
    template <class Parse>
    T resolve(Parse&& parse) const {
        return is_text() ? std::forward<Parse>(parse)(text()) : value();
    }

private:
    std::variant<T, std::string> value_;
};

}  // namespace quorvel::domain
