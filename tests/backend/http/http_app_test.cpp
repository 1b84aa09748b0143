/*
 * Checks how the application turns exceptions into HTTP answers and in which order its startup and
 * shutdown steps run, calling it directly without a network connection. The fixture has one route
 * whose handler runs whatever action a test has stored, so each error travels the normal path
 * through routing and handling. Registered types and value errors answer with error, message and
 * path; HTTP and validation errors answer with detail; the rest becomes a plain 500. The lifecycle
 * tests build their own application and record the steps in a list.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "backend/http/http_app.hpp"
#include "backend/http/http_error.hpp"
#include "backend/http/request_validation.hpp"
#include "common/errors.hpp"
#include "tests/support/log_capture.hpp"

using namespace quorvel;
using namespace quorvel::backend;

namespace {

// Gets its status and code from the entry made in SetUp.
class CallNotFound : public NotFoundError {
public:
    using NotFoundError::NotFoundError;
};

// Derives directly from Error, which by itself leads to a 500; the 409 comes from its entry in
// SetUp.
class CallOperationFailed : public Error {
public:
    using Error::Error;
};

// A value error of a service, thrown where a route would hit it.
class CompanyValueError : public ValueError {
public:
    using ValueError::ValueError;
};

// The parts of a response that the table compares. Headers aren't kept, so a test that needs them
// calls app.handle itself.
struct Answer {
    int status;
    std::string content_type;
    std::string body;
};

class HttpAppErrors : public ::testing::Test {
protected:
    void SetUp() override {
        app.add_error_code<CallNotFound>(404, "call_not_found");
        app.add_error_code<CallOperationFailed>(409, "call_operation_error");
        // The handler reads the stored action anew on each request, so a test can change it
        // between two requests. An action that returns normally gives an empty JSON object.
        app.router().get("/api/v1/calls/{call_id}", [this](HttpRequest&) -> HttpResponse {
            thrown();
            return HttpResponse::json(Json::object());
        });
    }

    // Stores the action, then sends one request through the application. The default target
    // contains %2D, which the expected bodies show as "-": errors report the decoded path.
    Answer call(std::function<void()> action, std::string target = "/api/v1/calls/7f1e%2D1") {
        thrown = std::move(action);
        HttpRequest request = HttpRequest::for_target(HttpMethod::get, target);
        const HttpResponse response = app.handle(request);
        return {response.status, response.content_type(), response.body};
    }

    HttpApp app;
    // Must be set before a request reaches the route. Calling it empty would throw
    // std::bad_function_call, which would look like the 500 of an unexpected error.
    std::function<void()> thrown;
    quorvel::testing::LogCapture log;
};

}  // namespace

TEST_F(HttpAppErrors, EachKindOfErrorGetsItsOwnBody) {
    struct Case {
        std::function<void()> action;
        int status;
        std::string body;
    };
    // Bodies are compared as text, so key order and spacing count as well. CompanyValueError has
    // no entry of its own and gets 422 through its base class ValueError.
    const std::vector<Case> cases = {
        {[] { throw CallNotFound("Call session was not found: 7f1e-1."); }, 404,
         R"({"error":"call_not_found","message":"Call session was not found: 7f1e-1.","path":"/api/v1/calls/7f1e-1"})"},
        {[] { throw CallOperationFailed("Call is paused."); }, 409,
         R"({"error":"call_operation_error","message":"Call is paused.","path":"/api/v1/calls/7f1e-1"})"},
        {[] { throw CompanyValueError("Company name cannot be empty."); }, 422,
         R"({"error":"invalid_value","message":"Company name cannot be empty.","path":"/api/v1/calls/7f1e-1"})"},
        {[] { throw HttpError(403, "Access to another company is forbidden."); }, 403,
         R"({"detail":"Access to another company is forbidden."})"},
        {[] { throw RequestValidationError({{Json::array({"body", "email"}), "Field required", "missing"}}); }, 422,
         R"({"detail":[{"loc":["body","email"],"msg":"Field required","type":"missing"}]})"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto answer = call(cases[i].action);
        EXPECT_EQ(answer.status, cases[i].status) << "case " << i;
        EXPECT_EQ(answer.content_type, "application/json") << "case " << i;
        EXPECT_EQ(answer.body, cases[i].body) << "case " << i;
    }
}

TEST_F(HttpAppErrors, UnauthorizedCarriesTheBearerChallengeAndOtherRefusalsDoNot) {
    // Set by hand because the check is about a header, which the helper's Answer doesn't carry.
    thrown = [] { throw HttpError::unauthorized("Bearer access token is required."); };
    HttpRequest request = HttpRequest::for_target(HttpMethod::get, "/api/v1/calls/1");
    auto response = app.handle(request);
    EXPECT_EQ(response.status, 401);
    // Asked for in lower case on purpose: header names don't depend on case.
    EXPECT_EQ(response.headers.get("www-authenticate"), "Bearer");
    EXPECT_EQ(response.body, R"({"detail":"Bearer access token is required."})");

    thrown = [] { throw HttpError(403, "Authentication account is not active."); };
    response = app.handle(request);
    EXPECT_FALSE(response.headers.contains("WWW-Authenticate"));
}

// The client gets a fixed text, while the exception's own words go to the log alone, so internal
// details don't leave the server.
TEST_F(HttpAppErrors, AnythingElseIsAPlainInternalErrorAndIsLogged) {
    const auto answer = call([] { throw std::runtime_error("disk on fire"); });
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, "Internal Server Error");
    const auto errors = log.starting_with("[http] ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("disk on fire"), std::string::npos) << errors[0];

    // A plain quorvel::Error is no value error: it is not the client's fault either.
    EXPECT_EQ(call([] { throw StateError("Call store is closed."); }).status, 500);
}

// Neither request reaches the handler, so the unset action does no harm. The path of the second
// one exists, which makes it a 405 with an Allow list; HEAD is in it although just GET was added.
TEST_F(HttpAppErrors, FrameworkRefusalsUseTheDetailForm) {
    HttpRequest unknown = HttpRequest::for_target(HttpMethod::get, "/nowhere");
    auto response = app.handle(unknown);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, R"({"detail":"Not Found"})");

    HttpRequest wrong_method = HttpRequest::for_target(HttpMethod::delete_, "/api/v1/calls/1");
    response = app.handle(wrong_method);
    EXPECT_EQ(response.status, 405);
    EXPECT_EQ(response.body, R"({"detail":"Method Not Allowed"})");
    EXPECT_EQ(response.headers.get("Allow"), "GET, HEAD");
}

// The application's own step was added last yet runs first. Then come the routers as they were
// included, each followed by the routers inside it: outer, inner, last.
TEST(HttpAppLifecycle, TheShutdownStepsOfIncludedRoutersRunAfterTheAppsOwnInTheOrderIncluded) {
    HttpApp app;
    std::vector<std::string> steps;
    Router inner("/inner");
    inner.on_shutdown([&] { steps.push_back("inner"); });
    Router outer("/outer");
    outer.on_shutdown([&] { steps.push_back("outer"); });
    outer.include(inner);
    Router last;
    // A step that throws is logged and the next one still runs; otherwise one failure would leave
    // later resources open.
    last.on_shutdown([&] { throw std::runtime_error("already stopped"); });
    last.on_shutdown([&] { steps.push_back("last"); });
    app.include_router(outer);
    app.include_router(last);
    app.on_shutdown([&] { steps.push_back("app"); });
    quorvel::testing::LogCapture log;
    app.run_shutdown();
    EXPECT_EQ(log.count("[http] ERROR shutdown step failed: already stopped"), 1u);
    EXPECT_EQ(steps, (std::vector<std::string>{"app", "outer", "inner", "last"}));
}

// Startup ends at the first failing step, so "never" isn't recorded. The shutdown steps then run,
// even past one that throws, and the caller still gets the StateError from startup rather than the
// later error.
TEST(HttpAppLifecycle, AFailedStartRunsEveryShutdownStepAndReportsTheFailure) {
    HttpApp app;
    std::vector<std::string> steps;
    app.on_startup([&] { steps.push_back("reconcile"); });
    app.on_startup([&] { throw StateError("call store cannot be read"); });
    app.on_startup([&] { steps.push_back("never"); });
    app.on_shutdown([&] {
        steps.push_back("close telephony");
        throw std::runtime_error("gateway already gone");
    });
    app.on_shutdown([&] { steps.push_back("close registration"); });
    quorvel::testing::LogCapture log;
    EXPECT_THROW(app.run_startup(), StateError);
    EXPECT_EQ(log.count("[http] ERROR shutdown step failed: gateway already gone"), 1u);
    EXPECT_EQ(steps, (std::vector<std::string>{"reconcile", "close telephony", "close registration"}));
}
