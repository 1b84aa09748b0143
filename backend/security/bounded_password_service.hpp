#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "application/ports/password_service_port.hpp"

namespace quorvel::backend {

// Lets at most a fixed number of Argon2 computations run at once and makes the others wait their
// turn. Each computation holds its whole memory cost (64 MiB by default) while it runs, so a burst of
// logins or sign-ups, each on its own request thread, would otherwise take that much memory per
// request at the same moment. The policy check costs nothing and is never held back.
class BoundedPasswordService final : public application::PasswordServicePort {
public:
    // A null service or a limit of zero is a ValueError.
    BoundedPasswordService(std::shared_ptr<const application::PasswordServicePort> inner, std::size_t max_concurrent);

    void validate_password(const std::string& password) const override;
    std::string hash_password(const std::string& password) const override;
    std::pair<bool, std::optional<std::string>> verify_and_update(const std::string& password,
                                                                  const std::string& password_hash) const override;

    std::size_t max_concurrent() const { return max_concurrent_; }
    // The largest number of computations seen running at once so far.
    std::size_t peak_concurrent() const;

    // A limit that fits the machine: half its cores, at least 1 and at most 4 (4 x 64 MiB at most).
    static std::size_t default_limit();

private:
    class Slot;

    std::shared_ptr<const application::PasswordServicePort> inner_;
    std::size_t max_concurrent_;
    mutable std::mutex mutex_;
    mutable std::condition_variable freed_;
    mutable std::size_t running_ = 0;
    mutable std::size_t peak_ = 0;
};

}  // namespace quorvel::backend
