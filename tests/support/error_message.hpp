#pragma once

#include <functional>
#include <string>

// The message of the exception of type E that the action throws. Any other outcome yields a text
// that no real message equals, so a wrong kind of error or no error fails the comparison.
namespace quorvel::testing {

template <typename E>
std::string error_message(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("<another error kind: ") + e.what() + ">";
    }
    return "<no error>";
}

}  // namespace quorvel::testing
