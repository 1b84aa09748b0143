/*
 * Creates and restores users through one constructor, so a stored name passes the same check as a
 * new one.
 */
#include "domain/users/user.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {
namespace {

std::string checked_name(std::string_view name) {
    std::string trimmed = text::strip(name);
    if (trimmed.empty()) throw ValueError("User name cannot be empty.");
    // Measured after trimming, so surrounding blanks do not count; exactly 120 passes.
    if (text::length(trimmed) > User::MAX_NAME_LENGTH) throw ValueError("User name cannot exceed 120 characters.");
    return trimmed;
}

}  // namespace

User::User(Uuid user_id, std::string_view name) : user_id_(user_id), name_(checked_name(name)) {}

User User::create(std::string_view name) { return User(Uuid::random_v4(), name); }

User User::restore(const Uuid& user_id, std::string_view name) { return User(user_id, name); }

// The id is parsed first, so a bad id hides a bad name.
User User::restore(std::string_view user_id, std::string_view name) { return User(Uuid::parse(user_id), name); }

}  // namespace quorvel::domain
