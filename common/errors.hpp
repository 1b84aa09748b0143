#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel {

// Root of every error this platform raises on purpose. Services derive their own families from it
// (not from ValueError), so that a caller can tell a refused operation from a malformed argument.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A value of the wrong kind arrived from outside (JSON, database, environment).
class TypeError : public Error {
public:
    using Error::Error;
};

// A value outside its rules.
class ValueError : public Error {
public:
    using Error::Error;
};

// An operation that the current state forbids.
class StateError : public Error {
public:
    using Error::Error;
};

// An identifier that names no object.
class NotFoundError : public Error {
public:
    using Error::Error;
};

// The operating system refused to read, write or delete a file (or the like). The underlying
// failure travels as the nested exception (std::throw_with_nested).
class IoError : public Error {
public:
    using Error::Error;
};

// The text of a failure carried as an exception_ptr, for logs and error frames; `unknown` names a
// failure that is no std::exception.
inline std::string exception_text(const std::exception_ptr& error, std::string_view unknown = "Unknown error.") {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return std::string(unknown);
    }
}

}  // namespace quorvel
