/*
 * Checks how JSON bodies, path values and query values become typed fields or a list of issues.
 * The sign-up tests pass a body built by json_request to read_json_body, which has fill read the
 * fields into a SignUp; issues_of flattens the thrown RequestValidationError into comparable
 * lines. Issues gather across fields before the throw, so the expected lists follow the order in
 * which fill reads, with unknown fields after it. One test drives RequestValidator directly, where
 * finish comes last because it is the call that throws.
 */
#include <gtest/gtest.h>

#include "backend/http/http_error.hpp"
#include "backend/http/request_validation.hpp"

using namespace quorvel;
using namespace quorvel::backend;

namespace {

// A record shaped like the sign-up and provider requests: trimmed texts with lengths, an e-mail,
// a password taken as sent, an enumeration with a default, a bounded integer, flags and a UUID.
struct SignUp {
    std::string name;
    std::optional<std::string> legal_name;
    std::string email;
    std::string password;
    std::string license_type;
    // Starts at 0, outside the accepted range, so a 5060 seen in a test must have come from the
    // default in fill.
    long long port = 0;
    bool registration_required = true;
    std::optional<Uuid> company_id;
};

// The names read here are the whole set the body may carry: a key not asked for, such as
// "is_super_admin", is refused as extra_forbidden. Reordering these reads reorders the reported
// issues and breaks the expected lists below.
void fill(JsonFields& f, SignUp& r) {
    r.name = f.text("name", {.min_length = 2, .max_length = 120});
    r.legal_name = f.optional_text("legal_name", {.max_length = 180});
    r.email = f.email("email");
    // Without trim = false the spaces around a password would be lost, and "  1234  " would count
    // as 4 characters instead of the 8 that just pass.
    r.password = f.text("password", {.min_length = 8, .max_length = 256, .trim = false});
    // The match is case-sensitive, so "Trial" is refused. The default covers an absent key, while
    // an explicit null is an enum issue.
    r.license_type = f.choice_or("license_type", {"trial", "monthly", "annual"}, "trial");
    // Both bounds are inclusive: 0 and 65536 are each one step outside. A string such as "5060" is
    // a type issue and is not converted.
    r.port = f.integer_or("port", 5060, {.min = 1, .max = 65535});
    r.registration_required = f.boolean_or("registration_required", true);
    r.company_id = f.optional_uuid("company_id");
}

// An empty content_type leaves the header off altogether, which is a different case from sending
// an unsupported type.
HttpRequest json_request(std::string body, std::string content_type = "application/json") {
    HttpRequest request = HttpRequest::for_target(HttpMethod::post, "/api/company-registration");
    request.body = std::move(body);
    if (!content_type.empty()) request.headers.set("Content-Type", content_type);
    return request;
}

// The issues of a refused body as "loc|type|msg" lines; empty when the body passed.
std::vector<std::string> issues_of(HttpRequest request) {
    try {
        read_json_body<SignUp>(request, fill);
    } catch (const RequestValidationError& e) {
        std::vector<std::string> out;
        for (const auto& issue : e.issues()) out.push_back(issue.loc.dump() + "|" + issue.type + "|" + issue.msg);
        return out;
    }
    return {};
}

// The padding around the name, e-mail and password and the upper-case UUID are deliberate: they
// show which values get normalised and which are kept as sent.
const std::string kValid =
    R"({"name":"  Acme  ","email":" boss@acme.example ","password":"  pass word  ","license_type":"annual",)"
    R"("port":5061,"registration_required":false,"company_id":"5C0F3C52-6F0B-4B8C-9A71-3B0C5D6A7E81"})";

}  // namespace

TEST(RequestValidation, AValidBodyIsTrimmedExceptForThePassword) {
    HttpRequest request = json_request(kValid);
    const auto r = read_json_body<SignUp>(request, fill);
    EXPECT_EQ(r.name, "Acme");
    EXPECT_EQ(r.email, "boss@acme.example");
    EXPECT_EQ(r.password, "  pass word  ");
    EXPECT_EQ(r.license_type, "annual");
    EXPECT_EQ(r.port, 5061);
    EXPECT_FALSE(r.registration_required);
    EXPECT_FALSE(r.legal_name.has_value());
    // The UUID was sent in upper case; its text form comes back in lower case.
    EXPECT_EQ(r.company_id->to_string(), "5c0f3c52-6f0b-4b8c-9a71-3b0c5d6a7e81");

    // The name has exactly 2 characters and the password exactly 8, so the lower limits are
    // inclusive. A null legal_name is accepted because that field is optional, unlike a null name.
    HttpRequest minimal = json_request(R"({"name":"Ab","email":"a@b.co","password":"12345678","legal_name":null})");
    const auto m = read_json_body<SignUp>(minimal, fill);
    EXPECT_EQ(m.license_type, "trial");
    EXPECT_EQ(m.port, 5060);
    EXPECT_TRUE(m.registration_required);
    EXPECT_FALSE(m.company_id.has_value());
}

TEST(RequestValidation, RefusedBodiesListEveryIssueWithItsLocation) {
    struct Case {
        std::string body;
        std::vector<std::string> issues;
    };
    // Each expected entry reads loc|type|msg, in the order the issues are reported. For broken
    // JSON the location holds an offset: {"name":"Ab", is 13 characters long, so parsing fails at
    // offset 13, just past the end. The last body nests 100 arrays, beyond the 64 levels allowed,
    // and is refused although its brackets balance.
    const std::vector<Case> cases = {
        // Lengths apply after trimming; the password is measured as sent.
        {R"({"name":"  A  ","email":"a@b.co","password":"  1234  "})",
         {R"(["body","name"]|string_too_short|String should have at least 2 characters)"}},
        {R"({"name":"Ab","email":"a@b.co","password":"1234567"})",
         {R"(["body","password"]|string_too_short|String should have at least 8 characters)"}},
        {R"({"name":"Ab","email":"a@b.co","password":"12345678","legal_name":")" + std::string(181, 'x') + R"("})",
         {R"(["body","legal_name"]|string_too_long|String should have at most 180 characters)"}},
        // Missing fields, unknown fields and wrong types, all in one answer.
        {R"({"name":"Ab","is_super_admin":true,"status":"active"})",
         {R"(["body","email"]|missing|Field required)", R"(["body","password"]|missing|Field required)",
          R"(["body","is_super_admin"]|extra_forbidden|Extra inputs are not permitted)",
          R"(["body","status"]|extra_forbidden|Extra inputs are not permitted)"}},
        {R"({"name":12,"email":"a@b.co","password":"12345678","port":"5060","registration_required":1,"company_id":7})",
         {R"(["body","name"]|string_type|Input should be a valid string)",
          R"(["body","port"]|int_type|Input should be a valid integer)",
          R"(["body","registration_required"]|bool_type|Input should be a valid boolean)",
          R"(["body","company_id"]|uuid_type|UUID input should be a string)"}},
        // null is not a value for a required field nor for a field with a default.
        {R"({"name":null,"email":"a@b.co","password":"12345678","license_type":null})",
         {R"(["body","name"]|string_type|Input should be a valid string)",
          R"(["body","license_type"]|enum|Input should be 'trial', 'monthly' or 'annual')"}},
        {R"({"name":"Ab","email":"a@b.co","password":"12345678","license_type":"Trial","port":0,"company_id":"nope"})",
         {R"(["body","license_type"]|enum|Input should be 'trial', 'monthly' or 'annual')",
          R"(["body","port"]|greater_than_equal|Input should be greater than or equal to 1)",
          R"(["body","company_id"]|uuid_parsing|Input should be a valid UUID)"}},
        {R"({"name":"Ab","email":"a@b.co","password":"12345678","port":65536})",
         {R"(["body","port"]|less_than_equal|Input should be less than or equal to 65535)"}},
        {R"({"name":"Ab","email":"not-an-address","password":"12345678"})",
         {R"(["body","email"]|value_error|value is not a valid email address: The email address is not valid. It must have exactly one @-sign.)"}},
        // The body itself.
        {R"({"name":"Ab",)", {R"(["body",13]|json_invalid|JSON decode error)"}},
        {R"(["name","Ab"])",
         {R"(["body"]|model_attributes_type|Input should be a valid dictionary or object to extract fields from)"}},
        {"", {R"(["body"]|missing|Field required)"}},
        {std::string(100, '[') + std::string(100, ']'),
         {R"(["body"]|json_invalid|JSON decode error: nesting deeper than 64 levels)"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Whole vectors are compared, so an additional, absent or reordered issue fails the case.
        EXPECT_EQ(issues_of(json_request(cases[i].body)), cases[i].issues) << "case " << i << ": " << cases[i].body;
    }
}

TEST(RequestValidation, OnlyJsonMediaTypesAreRead) {
    const std::string body = R"({"name":"Ab","email":"a@b.co","password":"12345678"})";
    // A request without a Content-Type is still read as JSON; the next two show that parameters
    // and a +json suffix are accepted too.
    EXPECT_TRUE(issues_of(json_request(body, "")).empty());
    EXPECT_TRUE(issues_of(json_request(body, "application/json; charset=utf-8")).empty());
    EXPECT_TRUE(issues_of(json_request(body, "application/merge-patch+json")).empty());
    // The same well-formed JSON under text/plain is not parsed into fields; it gets the issue that
    // a non-object body gets.
    EXPECT_EQ(issues_of(json_request(body, "text/plain")),
              (std::vector<std::string>{
                  R"(["body"]|model_attributes_type|Input should be a valid dictionary or object to extract fields from)"}));
}

TEST(RequestValidation, EmailAddressSyntax) {
    // The last address is written as UTF-8 bytes, so non-ASCII text is accepted on both sides of
    // the @. A hex escape swallows any hex digits after it, so keep each one followed by a
    // backslash or punctuation.
    for (const char* good : {"a@b.co", "first.last+tag@mail.example.org", "o'neil@acme-corp.example",
                             "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD@\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84"}) {
        EXPECT_EQ(email_address_problem(good), std::nullopt) << good;
    }
    for (const char* bad : {"", "plain", "a@@b.co", "@b.co", "a@", "a@localhost", ".a@b.co", "a.@b.co", "a..b@c.co",
                            "a b@c.co", "a@b..co", "a@-b.co", "a@b.co.", "a@b.123", "a@b_c.co", "a@[127.0.0.1]"}) {
        EXPECT_NE(email_address_problem(bad), std::nullopt) << bad;
    }
    // A local part may have 64 characters, so 65 is one too many. The next address has a
    // 250-character label and 255 characters in total, exceeding both the label limit of 63 and
    // the overall limit of 254.
    EXPECT_NE(email_address_problem(std::string(65, 'a') + "@b.co"), std::nullopt);
    EXPECT_NE(email_address_problem("a@" + std::string(250, 'b') + ".co"), std::nullopt);
}

TEST(RequestValidation, PathAndQueryParametersJoinTheBodyIssuesInOneAnswer) {
    HttpRequest request = HttpRequest::for_target(HttpMethod::put, "/api/companies/nope?company_id=12&limit=x");
    // No router runs here, so the path parameter has to be set by hand; the query values come from
    // the target.
    request.path_params["company_id"] = "nope";
    request.body = R"({"extra":1})";
    RequestValidator v(request);
    // These calls record problems without throwing. The two company_id values are told apart by
    // "path" and "query" in the location, and limit=x fails at parsing, before its minimum
    // matters.
    v.path_uuid("company_id");
    v.query_uuid("company_id");
    v.required_query_uuid("provider_id");
    v.query_integer("limit", {.min = 1});
    // No field is read from the body, so its one key, "extra", is reported as unknown.
    v.json_body();
    try {
        v.finish();
        // Without this, a finish that returned normally would let the test pass with nothing
        // checked.
        FAIL() << "no validation error";
    } catch (const RequestValidationError& e) {
        EXPECT_EQ(e.detail().dump(),
                  R"([{"loc":["path","company_id"],"msg":"Input should be a valid UUID","type":"uuid_parsing"},)"
                  R"({"loc":["query","company_id"],"msg":"Input should be a valid UUID","type":"uuid_parsing"},)"
                  R"({"loc":["query","provider_id"],"msg":"Field required","type":"missing"},)"
                  R"({"loc":["query","limit"],"msg":"Input should be a valid integer, unable to parse string as an integer","type":"int_parsing"},)"
                  R"({"loc":["body","extra"],"msg":"Extra inputs are not permitted","type":"extra_forbidden"}])");
    }

    // The %20 decodes to a leading space, which must not spoil the UUID. An absent optional
    // parameter gives no value and no issue, so finish does not throw.
    HttpRequest good = HttpRequest::for_target(HttpMethod::get, "/api/users?company_id=%205c0f3c52-6f0b-4b8c-9a71-3b0c5d6a7e81");
    RequestValidator ok(good);
    EXPECT_TRUE(ok.query_uuid("company_id").has_value());
    EXPECT_FALSE(ok.query_uuid("absent").has_value());
    EXPECT_NO_THROW(ok.finish());
}

TEST(RequestValidation, RefusalsNeverEchoTheRefusedValue) {
    // At 308 characters this exceeds the maximum of 256, so the password itself causes the
    // refusal. The recognisable start means that even a shortened echo would be found.
    const std::string secret = "hunter2-" + std::string(300, 's');
    HttpRequest request = json_request(R"({"name":"Ab","email":"a@b.co","password":")" + secret + R"("})");
    try {
        read_json_body<SignUp>(request, fill);
        FAIL() << "no validation error";
    } catch (const RequestValidationError& e) {
        EXPECT_EQ(e.detail().dump().find("hunter2"), std::string::npos);
        EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
    }
}
