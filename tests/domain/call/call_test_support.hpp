#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errors.hpp"

// Checks both the kind of a refusal and its exact text, which callers and the API show to users.
#define EXPECT_ERROR(statement, ErrorType, message) \
    EXPECT_THAT([&] { statement; }, ::testing::ThrowsMessage<ErrorType>(::testing::StrEq(message)))
