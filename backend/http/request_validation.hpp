#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/http/http_error.hpp"
#include "backend/http/http_request.hpp"
#include "common/json.hpp"
#include "common/uuid.hpp"

namespace quorvel::backend {

// Rules of a text field. Lengths count code points. Text is trimmed of surrounding white space
// before the rules apply, unless trim is off: passwords and secrets are taken exactly as sent.
struct TextRule {
    std::size_t min_length = 0;
    std::optional<std::size_t> max_length;
    bool trim = true;
    // An ECMAScript regular expression the whole text must match; empty for none.
    std::string pattern;
};

struct IntegerRule {
    std::optional<long long> min;
    std::optional<long long> max;
};

// The issues found so far in one request; raise() throws them as one RequestValidationError.
class ValidationIssues {
public:
    void add(Json loc, std::string msg, std::string type);
    bool empty() const { return issues_.empty(); }
    const std::vector<ValidationIssue>& all() const { return issues_; }
    void raise_if_any() const;

private:
    std::vector<ValidationIssue> issues_;
};

// Reads the fields of one JSON object against the rules of a request record. Every reader records
// an issue instead of throwing and gives a placeholder value, so that one answer lists every fault;
// the caller must not use the values before finish() (of RequestValidator, or read_json_body) has
// passed. Keys that no reader asked for are refused as unknown when the object is finished.
//
// Required readers refuse an absent key and null; "_or" readers put the fallback in for an absent
// key and refuse null; optional readers give nothing for an absent key or null.
class JsonFields {
public:
    JsonFields(const Json* object, Json loc_prefix, ValidationIssues& issues);

    std::string text(std::string_view key, const TextRule& rule = {});
    std::string text_or(std::string_view key, std::string fallback, const TextRule& rule = {});
    std::optional<std::string> optional_text(std::string_view key, const TextRule& rule = {});

    // A syntactically valid e-mail address, trimmed (its letter case is left to the services).
    std::string email(std::string_view key);
    std::optional<std::string> optional_email(std::string_view key);

    Uuid uuid(std::string_view key);
    std::optional<Uuid> optional_uuid(std::string_view key);

    long long integer(std::string_view key, const IntegerRule& rule = {});
    long long integer_or(std::string_view key, long long fallback, const IntegerRule& rule = {});
    std::optional<long long> optional_integer(std::string_view key, const IntegerRule& rule = {});

    double number(std::string_view key);
    std::optional<double> optional_number(std::string_view key);

    bool boolean(std::string_view key);
    bool boolean_or(std::string_view key, bool fallback);
    std::optional<bool> optional_boolean(std::string_view key);

    // One of the listed texts exactly (enumerations: "trial", "monthly", ...).
    std::string choice(std::string_view key, std::initializer_list<std::string_view> allowed);
    std::string choice_or(std::string_view key, std::initializer_list<std::string_view> allowed,
                          std::string fallback);
    std::optional<std::string> optional_choice(std::string_view key, std::initializer_list<std::string_view> allowed);

    // A JSON object taken as it is (free-form metadata).
    Json object(std::string_view key);
    Json object_or(std::string_view key, Json fallback);

    // Records every key no reader asked for as "extra_forbidden". Called once the reading is done.
    void refuse_unknown_keys();

private:
    enum class Presence { absent, null, present };
    Presence lookup(std::string_view key, const Json*& value);
    template <typename T, typename Read>
    T required(std::string_view key, T placeholder, Read read);
    template <typename T, typename Read>
    T with_fallback(std::string_view key, T fallback, T placeholder, Read read);
    template <typename Read>
    auto optional(std::string_view key, Read read) -> decltype(read(std::declval<const Json&>()));
    Json loc(std::string_view key) const;
    void missing(std::string_view key);
    std::optional<std::string> read_text(std::string_view key, const Json& value, const TextRule& rule);
    std::optional<std::string> read_email(std::string_view key, const Json& value);
    std::optional<Uuid> read_uuid(std::string_view key, const Json& value);
    std::optional<long long> read_integer(std::string_view key, const Json& value, const IntegerRule& rule);
    std::optional<double> read_number(std::string_view key, const Json& value);
    std::optional<bool> read_boolean(std::string_view key, const Json& value);
    std::optional<std::string> read_choice(std::string_view key, const Json& value,
                                           std::initializer_list<std::string_view> allowed);
    std::optional<Json> read_object(std::string_view key, const Json& value);

    const Json* object_;  // null when the body itself was refused: every reader then stays silent
    Json loc_prefix_;
    ValidationIssues& issues_;
    std::vector<std::string> read_keys_;
};

// Validates the path parameters, query and JSON body of one request and answers 422 with every
// issue at once:
//
//     RequestValidator v(request);
//     const Uuid company_id = v.path_uuid("company_id");
//     auto& body = v.json_body();
//     UpdateCompanyRequest r{.name = body.text("name", {.min_length = 2, .max_length = 120}), ...};
//     v.finish();  // throws RequestValidationError; r may be used only after it
class RequestValidator {
public:
    explicit RequestValidator(const HttpRequest& request);
    RequestValidator(const RequestValidator&) = delete;
    RequestValidator& operator=(const RequestValidator&) = delete;

    Uuid path_uuid(std::string_view name);
    std::optional<Uuid> query_uuid(std::string_view name);
    Uuid required_query_uuid(std::string_view name);
    std::optional<std::string> query_text(std::string_view name, const TextRule& rule = {});
    std::optional<long long> query_integer(std::string_view name, const IntegerRule& rule = {});

    // The body as a JSON object: a missing body, a body of another media type, malformed JSON and
    // JSON that is not an object are issues of their own, and the fields then read as placeholders.
    JsonFields& json_body();

    ValidationIssues& issues() { return issues_; }
    // Refuses unknown body keys, then throws RequestValidationError if anything failed.
    void finish();

private:
    const HttpRequest& request_;
    ValidationIssues issues_;
    std::optional<Json> body_;
    std::optional<JsonFields> fields_;
};

// The path parameter of a request that has nothing else to check, as a UUID; a malformed one is
// refused like any other request issue (422).
Uuid read_path_uuid(const HttpRequest& request, std::string_view name);

// The body of a request record in one step:
//     auto login = read_json_body<LoginRequest>(request, [](JsonFields& f, LoginRequest& r) {
//         r.email = f.email("email");
//         r.password = f.text("password", {.min_length = 1, .max_length = 256, .trim = false});
//     });
template <typename Record, typename Fill>
Record read_json_body(const HttpRequest& request, Fill&& fill) {
    RequestValidator validator(request);
    Record record{};
    fill(validator.json_body(), record);
    validator.finish();
    return record;
}

// The e-mail syntax the request records accept: one '@', a dot-atom local part of at most 64
// characters, a domain of at least two labels (letters, digits, hyphens; letters of any script),
// at most 254 characters in all. Gives the reason when the address is refused.
std::optional<std::string> email_address_problem(std::string_view address);

}  // namespace quorvel::backend
