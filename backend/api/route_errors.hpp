#pragma once

#include <exception>
#include <optional>

#include "backend/http/http_error.hpp"

namespace quorvel::backend {

// Whether the error is of one of the listed types (or derives from one).
template <class... Errors>
bool is_any_of(const std::exception& error) {
    return (... || (dynamic_cast<const Errors*>(&error) != nullptr));
}

// Runs the body. An error for which status_of gives a status is answered with that status and the
// error's own text as "detail"; any other error passes on unchanged.
template <class Body, class StatusOf>
decltype(auto) answering_errors(Body&& body, StatusOf&& status_of) {
    try {
        return body();
    } catch (const HttpError&) {
        throw;
    } catch (const std::exception& error) {
        const std::optional<int> status = status_of(error);
        if (!status) throw;
        throw HttpError(*status, error.what());
    }
}

}  // namespace quorvel::backend
