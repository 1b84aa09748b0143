#pragma once

#include <memory>
#include <string>

#include "common/errors.hpp"

namespace quorvel::application {

// A service is built once at start from its collaborators; a missing one is the caller's
// composition error and is refused at once, with the message the service gives for it.
template <class T>
std::shared_ptr<T> require_collaborator(std::shared_ptr<T> collaborator, const char* message) {
    if (!collaborator) throw TypeError(message);
    return collaborator;
}

}  // namespace quorvel::application
