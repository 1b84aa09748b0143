#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/text.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "domain/shared/text_enum.hpp"

namespace quorvel::domain {

// Writes a record's printed form, "TypeName(field=value, ...)". Records leave their secret fields
// out of it entirely, so a failing test or a stray log line cannot show them.
class RecordPrinter {
public:
    RecordPrinter(std::ostream& out, std::string_view type_name) : out_(out) { out_ << type_name << '('; }
    ~RecordPrinter() { out_ << ')'; }
    RecordPrinter(const RecordPrinter&) = delete;
    RecordPrinter& operator=(const RecordPrinter&) = delete;

    template <class T>
    RecordPrinter& field(std::string_view name, const T& value) {
        if (!first_) out_ << ", ";
        first_ = false;
        out_ << name << '=';
        write(value);
        return *this;
    }

private:
    void write(const Uuid& v) { out_ << v.to_string(); }
    void write(const Instant& v) { out_ << to_iso(v); }
    void write(const std::string& v) { out_ << text::quoted(v); }
    void write(bool v) { out_ << (v ? "true" : "false"); }
    void write(int v) { out_ << v; }
    template <TextEnum E>
    void write(E v) {
        out_ << to_string(v);
    }
    template <class T>
    void write(const std::optional<T>& v) {
        if (v)
            write(*v);
        else
            out_ << "null";
    }

    std::ostream& out_;
    bool first_ = true;
};

}  // namespace quorvel::domain
