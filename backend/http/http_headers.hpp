#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::backend {

// Header fields in arrival order. Names compare without regard to ASCII letter case, as HTTP wants.
class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    // Replaces every field of that name with one.
    void set(std::string_view name, std::string_view value);
    // Adds a field, keeping earlier ones of the same name (Set-Cookie, repeated Allow, ...).
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);

    // The first field of that name.
    std::optional<std::string> get(std::string_view name) const;
    bool contains(std::string_view name) const;

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

// ASCII case-insensitive equality, for header names and tokens such as "Bearer".
bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace quorvel::backend
