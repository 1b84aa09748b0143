#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/uuid.hpp"

namespace quorvel::domain {

// The speaking user of a call or of the console dialogue (not a platform login account).
class User {
public:
    static constexpr std::size_t MAX_NAME_LENGTH = 120;

    // The name is trimmed and must hold 1 to 120 characters.
    User(Uuid user_id, std::string_view name);

    static User create(std::string_view name);
    static User restore(const Uuid& user_id, std::string_view name);
    // Stored id text in any accepted UUID form; text that is not a UUID is a ValueError.
    static User restore(std::string_view user_id, std::string_view name);

    const Uuid& user_id() const { return user_id_; }
    const Uuid& id() const { return user_id_; }
    std::string id_as_string() const { return user_id_.to_string(); }
    const std::string& name() const { return name_; }
    const std::string& to_string() const { return name_; }

    bool operator==(const User&) const = default;

private:
    Uuid user_id_;
    std::string name_;
};

}  // namespace quorvel::domain
