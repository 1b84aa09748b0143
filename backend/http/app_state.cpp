/*
 * Guards one map from names to values with a mutex, so threads can store, look up and list
 * concurrently; names are returned as copies in the map's sorted order.
 */
#include "backend/http/app_state.hpp"

namespace quorvel::backend {

void AppState::set(std::string name, std::any value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::move(name), std::move(value));
}

bool AppState::contains(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return values_.find(name) != values_.end();
}

std::vector<std::string> AppState::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, value] : values_) out.push_back(name);
    return out;
}

}  // namespace quorvel::backend
