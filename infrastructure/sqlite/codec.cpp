/*
 * Converts stored SQLite text and integers into typed values; the optional readers return an empty
 * optional for NULL but still parse, and may reject, text that is there.
 */
#include "infrastructure/sqlite/codec.hpp"

namespace quorvel::infrastructure::sqlite {

Uuid read_uuid(const Row& row, std::string_view column) { return Uuid::parse(row.text(column)); }

std::optional<Uuid> read_optional_uuid(const Row& row, std::string_view column) {
    auto text = row.optional_text(column);
    if (!text) return std::nullopt;
    return Uuid::parse(*text);
}

// Keeps only the instant of the parsed result and drops the rest.
Instant read_instant(const Row& row, std::string_view column) { return parse_iso(row.text(column)).instant; }

std::optional<Instant> read_optional_instant(const Row& row, std::string_view column) {
    auto text = row.optional_text(column);
    if (!text) return std::nullopt;
    return parse_iso(*text).instant;
}

bool read_flag(const Row& row, std::string_view column) { return row.integer(column) != 0; }

}  // namespace quorvel::infrastructure::sqlite
