#pragma once

#include <vector>

#include "common/json.hpp"

namespace quorvel::application {

// One translation-history record: a JSON object, its keys in the order they were written.
using HistoryRecord = Json;
// The whole history, oldest first.
using History = std::vector<HistoryRecord>;

// The persistent translation history.
class HistoryRepository {
public:
    virtual ~HistoryRepository() = default;

    // The whole stored history.
    virtual History load_history() = 0;
    // Replaces what is stored with `history`.
    virtual void save_history(const History& history) = 0;
};

}  // namespace quorvel::application
