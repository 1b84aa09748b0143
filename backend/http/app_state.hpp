#pragma once

#include <any>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::backend {

// The application's shared state: the components the composition built, by name, for the hosting
// process and diagnostics. Thread-safe; values are usually shared_ptrs or plain values.
class AppState {
public:
    void set(std::string name, std::any value);

    // The value of that name if it holds a T, else null. The pointer stays valid until the name is
    // set again.
    template <typename T>
    const T* find(std::string_view name) const {
        std::lock_guard lock(mutex_);
        const auto it = values_.find(name);
        return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
    }

    bool contains(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::any, std::less<>> values_;
};

}  // namespace quorvel::backend
