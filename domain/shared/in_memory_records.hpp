#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvel::domain {

// The storage behind the in-memory repositories: records in insertion order under one mutex. Each
// repository brings its own keys, uniqueness rules and messages.
template <class Record>
class InMemoryRecords {
public:
    enum class Outcome { done, missing, clash };

    // Stores the record unless `clashes(stored)` holds for a stored one.
    template <class Clashes>
    Outcome insert(const Record& record, Clashes clashes) {
        std::lock_guard lock(mutex_);
        if (std::any_of(records_.begin(), records_.end(), clashes)) return Outcome::clash;
        records_.push_back(record);
        return Outcome::done;
    }

    // Replaces the stored record for which `same(stored)` holds with `merge(stored, record)`, unless
    // `clashes(other)` holds for any other stored record.
    template <class Same, class Clashes, class Merge>
    Outcome replace(const Record& record, Same same, Clashes clashes, Merge merge) {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(records_.begin(), records_.end(), same);
        if (it == records_.end()) return Outcome::missing;
        for (auto other = records_.begin(); other != records_.end(); ++other) {
            if (other != it && clashes(*other)) return Outcome::clash;
        }
        *it = merge(*it, record);
        return Outcome::done;
    }

    template <class Same, class Clashes>
    Outcome replace(const Record& record, Same same, Clashes clashes) {
        return replace(record, same, clashes, [](const Record&, const Record& incoming) { return incoming; });
    }

    template <class Pred>
    std::optional<Record> find_first(Pred pred) const {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(records_.begin(), records_.end(), pred);
        if (it == records_.end()) return std::nullopt;
        return *it;
    }

    // Matching records, newest created_at first; equal times keep insertion order.
    template <class Pred>
    std::vector<Record> newest_first(Pred pred) const {
        std::vector<Record> out;
        {
            std::lock_guard lock(mutex_);
            std::copy_if(records_.begin(), records_.end(), std::back_inserter(out), pred);
        }
        std::stable_sort(out.begin(), out.end(),
                         [](const Record& a, const Record& b) { return a.created_at() > b.created_at(); });
        return out;
    }

    template <class Pred>
    std::size_t count_if(Pred pred) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), pred));
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return records_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

}  // namespace quorvel::domain
