#pragma once

#include <optional>
#include <string_view>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "infrastructure/sqlite/statement.hpp"

// Reading stored values back. The written side is Value (statement.hpp): UUIDs as canonical text,
// instants as ISO 8601 UTC text, flags as 1/0, absent values as NULL. Stored rows are trusted
// only as far as the parsers go: a malformed id or time fails the read with the parser's ValueError.
namespace quorvel::infrastructure::sqlite {

Uuid read_uuid(const Row& row, std::string_view column);
std::optional<Uuid> read_optional_uuid(const Row& row, std::string_view column);

// A stored time without an offset is read as UTC.
Instant read_instant(const Row& row, std::string_view column);
std::optional<Instant> read_optional_instant(const Row& row, std::string_view column);

// Any non-zero integer is true.
bool read_flag(const Row& row, std::string_view column);

}  // namespace quorvel::infrastructure::sqlite
