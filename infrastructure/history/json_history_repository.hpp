#pragma once

#include <filesystem>

#include "application/ports/history_repository.hpp"

namespace quorvel::infrastructure {

// The whole translation history as one JSON file: a list of record objects, oldest first. It keeps
// nothing in memory: every load reads the file and every save rewrites it. It checks only the basic
// structure of what it reads and writes. Not locked: one conversation service uses it at a time.
class JsonHistoryRepository final : public application::HistoryRepository {
public:
    static constexpr const char* DEFAULT_HISTORY_FILE = "translation_history.json";

    // The path is used as given, so a relative one resolves against the working directory at each access.
    explicit JsonHistoryRepository(std::filesystem::path history_file = DEFAULT_HISTORY_FILE);

    const std::filesystem::path& history_file() const { return history_file_; }

    // No file yet is an empty history (and creates nothing). Elements that are not objects are
    // dropped, so files that earlier versions wrote still load.
    application::History load_history() override;
    // Every record must be a JSON object (TypeError otherwise, before the file is touched). Missing
    // directories are created; the file is replaced as a whole.
    void save_history(const application::History& history) override;
    // Leaves the file holding "[]".
    void clear_history();
    // False when nothing exists at the path.
    bool delete_history_file();
    // True only for a regular file.
    bool exists() const;

private:
    std::filesystem::path history_file_;
};

}  // namespace quorvel::infrastructure
