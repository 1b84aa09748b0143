/*
 * Checks which route a Router picks for a method and path, what it reports when none fits, and how
 * URL text is decoded. Handlers made by named answer with their own label, and answer_of runs the
 * matched handler, so comparing its text shows which registration won. Captured values are read
 * from the match's params, since the handler is run on a blank request.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "backend/http/router.hpp"
#include "backend/http/url_codec.hpp"

using namespace quorvel::backend;

namespace {

// The label is captured by value, so the handler stays usable after this call's argument is gone.
RouteHandler named(std::string name) {
    return [name](HttpRequest&) { return HttpResponse::text(name); };
}

std::string answer_of(const RouteMatch& match) {
    // An unknown path and a disallowed method both give this text; tests that must tell them apart
    // look at outcome.
    if (match.outcome != RouteMatch::Outcome::found) return "<no route>";
    HttpRequest request;
    return match.route->handler(request).body;
}

}  // namespace

TEST(Router, LiteralSegmentsWinOverParametersWhateverTheRegistrationOrder) {
    Router router;
    router.get("/api/users/{user_id}", named("by-id"));
    router.get("/api/users/{user_id}/{rest:path}", named("rest"));
    router.get("/api/users/me", named("me"));
    router.get("/api/{area}/me", named("area-me"));

    // This path fits "me", "by-id" and "area-me". The fully literal template wins although it was
    // registered after "by-id".
    EXPECT_EQ(answer_of(router.match(HttpMethod::get, "/api/users/me")), "me");
    EXPECT_EQ(answer_of(router.match(HttpMethod::get, "/api/users/42")), "by-id");
    EXPECT_EQ(answer_of(router.match(HttpMethod::get, "/api/calls/me")), "area-me");
    EXPECT_EQ(answer_of(router.match(HttpMethod::get, "/api/users/42/a/b")), "rest");
    // A {rest:path} parameter takes the remaining segments with their slashes, here "a/b" after
    // user_id has taken "42".
    EXPECT_EQ(router.match(HttpMethod::get, "/api/users/42/a/b").params.at("rest"), "a/b");
}

// The literal path exists for GET alone, so a PUT goes on to the parameter route and "me" arrives
// as an ordinary user_id.
TEST(Router, AMethodTheLiteralRouteLacksFallsToTheParameterRoute) {
    Router router;
    router.get("/api/users/me", named("me"));
    router.put("/api/users/{user_id}", named("update"));
    const auto match = router.match(HttpMethod::put, "/api/users/me");
    EXPECT_EQ(answer_of(match), "update");
    EXPECT_EQ(match.params.at("user_id"), "me");
}

TEST(Router, SegmentsArePercentDecodedAndAnEncodedSlashStaysInsideItsSegment) {
    Router router;
    router.get("/files/{name}", named("one"));
    router.get("/caf\xC3\xA9", named("literal"));

    // The path is split at slashes before it is decoded. Decoding first would turn %2F into a
    // separator and leave two segments, which /files/{name} does not fit.
    const auto match = router.match(HttpMethod::get, "/files/a%2Fb%20c");
    ASSERT_EQ(match.outcome, RouteMatch::Outcome::found);
    EXPECT_EQ(match.params.at("name"), "a/b c");
    EXPECT_EQ(answer_of(router.match(HttpMethod::get, "/caf%C3%A9")), "literal");
    // Literal segments are compared after decoding too: %66 is "f".
    EXPECT_EQ(answer_of(router.match(HttpMethod::get, "/%66iles/x")), "one");
}

TEST(Router, AKnownPathWithAnotherMethodListsWhatItTakes) {
    Router router;
    router.get("/api/users", named("list"));
    router.put("/api/users/{user_id}", named("update"));
    router.post("/api/users/{user_id}/archive", named("archive"));

    const auto post = router.match(HttpMethod::post, "/api/users");
    EXPECT_EQ(post.outcome, RouteMatch::Outcome::method_not_allowed);
    // Registering GET also provides HEAD, so both are listed.
    EXPECT_EQ(post.allowed_methods, (std::vector<HttpMethod>{HttpMethod::get, HttpMethod::head}));
    router.delete_("/api/users", named("purge"));
    // DELETE was registered last but is listed first, so the list does not follow registration
    // order.
    EXPECT_EQ(router.match(HttpMethod::post, "/api/users").allowed_methods,
              (std::vector<HttpMethod>{HttpMethod::delete_, HttpMethod::get, HttpMethod::head}));

    const auto get = router.match(HttpMethod::get, "/api/users/7");
    EXPECT_EQ(get.outcome, RouteMatch::Outcome::method_not_allowed);
    // HEAD is missing here because this template has no GET.
    EXPECT_EQ(get.allowed_methods, (std::vector<HttpMethod>{HttpMethod::put}));

    EXPECT_EQ(router.match(HttpMethod::get, "/api/users/7/unknown").outcome, RouteMatch::Outcome::not_found);
    // Empty segments are not collapsed, nor do they bind to a parameter: the trailing slash does
    // not reach {user_id}.
    EXPECT_EQ(router.match(HttpMethod::get, "/api/users/").outcome, RouteMatch::Outcome::not_found);
    EXPECT_EQ(router.match(HttpMethod::get, "/api//users").outcome, RouteMatch::Outcome::not_found);
    EXPECT_EQ(answer_of(router.match(HttpMethod::head, "/api/users")), "list");
}

TEST(Router, IncludedRoutersKeepTheirPrefixUnderTheIncludingOne) {
    Router companies("/companies");
    // An empty template stands for the prefix itself, giving /api/companies once both prefixes are
    // joined.
    companies.get("", named("list"));
    companies.get("/{company_id}", named("one"));
    // The null handler does no harm because the test matches the route without calling it.
    companies.websocket("/{company_id}/live", [](const HttpRequest&) { return std::shared_ptr<WebSocketHandler>(); });
    Router api("/api");
    api.include(companies);

    EXPECT_EQ(answer_of(api.match(HttpMethod::get, "/api/companies")), "list");
    EXPECT_EQ(answer_of(api.match(HttpMethod::get, "/api/companies/c1")), "one");
    const auto socket = api.match_websocket("/api/companies/c1/live");
    ASSERT_NE(socket.route, nullptr);
    EXPECT_EQ(socket.params.at("company_id"), "c1");
    // A path registered for GET is not found by the WebSocket lookup.
    EXPECT_EQ(api.match_websocket("/api/companies/c1").route, nullptr);
}

TEST(Router, RefusesTemplatesThatCannotBeRoutedAndTheSameRouteTwice) {
    Router router;
    router.get("/a/{id}", named("a"));
    // Parameter names do not distinguish routes, so /a/{other} repeats /a/{id}. A parameter must
    // fill its segment and have a name, a path parameter must come last, and HEAD cannot be
    // registered by itself.
    const std::vector<std::function<void()>> faults = {
        [&] { router.get("/a/{other}", named("dup")); },
        [&] { router.get("no-slash", named("x")); },
        [&] { router.get("/a/x{id}", named("x")); },
        [&] { router.get("/a/{}", named("x")); },
        [&] { router.get("/a/{rest:path}/b", named("x")); },
        [&] { router.add(HttpMethod::head, "/h", named("x")); },
    };
    for (std::size_t i = 0; i < faults.size(); ++i) {
        EXPECT_THROW(faults[i](), std::invalid_argument) << "case " << i;
    }
    // The same template under another method is a separate route.
    EXPECT_NO_THROW(router.post("/a/{id}", named("post")));
    EXPECT_THROW(Router("/trailing/"), std::invalid_argument);
}

TEST(UrlCodec, DecodesEscapesAndLeavesBrokenOnesAsWritten) {
    EXPECT_EQ(percent_decode("a%20b%2fc"), "a b/c");
    EXPECT_EQ(percent_decode("100%"), "100%");
    // Escapes with non-hex digits or too few digits are copied unchanged.
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_decode("a+b"), "a+b");
    // A plus becomes a space only when the second argument asks for it.
    EXPECT_EQ(percent_decode("a+b", true), "a b");
    // Pairs are split before decoding, so %26 stays inside the value of x. The empty piece between
    // the two ampersands is dropped, leaving four pairs.
    const auto query = parse_query("company_id=1&x=a%26b&flag&&empty=");
    ASSERT_EQ(query.size(), 4u);
    EXPECT_EQ(query[1], (std::pair<std::string, std::string>{"x", "a&b"}));
    EXPECT_EQ(query[2], (std::pair<std::string, std::string>{"flag", ""}));
    EXPECT_EQ(query[3], (std::pair<std::string, std::string>{"empty", ""}));
}
