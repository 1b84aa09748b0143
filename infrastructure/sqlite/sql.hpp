#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel::infrastructure::sqlite {

// SQL text that is fixed when the program is compiled. Statements take values only through bound
// parameters, and this type makes that a compile-time rule: it can be built from a string literal
// (or another constant expression) but never from text assembled at run time.
class Sql {
public:
    template <std::size_t N>
    consteval Sql(const char (&text)[N]) : text_(text, N - 1) {}

    constexpr std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

}  // namespace quorvel::infrastructure::sqlite
