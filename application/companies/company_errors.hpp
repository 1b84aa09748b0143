#pragma once

#include "common/errors.hpp"

namespace quorvel::application {

class CompanyNotFoundError : public Error {
public:
    using Error::Error;
};

// Another company has the e-mail address.
class CompanyAlreadyExistsError : public Error {
public:
    using Error::Error;
};

}  // namespace quorvel::application
