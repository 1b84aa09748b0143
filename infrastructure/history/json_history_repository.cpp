/*
 * Stores the translation history as one JSON array that is read and rewritten as a whole. Loading
 * goes from bytes through a UTF-8 check and a JSON parse to a list of objects; saving builds and
 * serialises the full document before the disk is touched, then swaps it in by rename. Clearing is
 * a save of an empty list, whereas deleting removes the file itself. File system failures surface
 * as IoError with the original exception nested inside, and unusable content as ValueError.
 */
#include "infrastructure/history/json_history_repository.hpp"

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace quorvel::infrastructure {

namespace fs = std::filesystem;

namespace {

std::string read_whole_file(const fs::path& path) {
    // Checked first because on some platforms a directory can be opened as a stream and fails only
    // when read, with a less clear error.
    if (fs::is_directory(path)) {
        throw std::system_error(std::make_error_code(std::errc::is_a_directory), path.string());
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), path.string());
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::system_error(errno, std::generic_category(), path.string());
    return content;
}

// Writes beside the target and renames over it, so that a crash or a full disk mid-write never
// leaves a half-written history behind.
void replace_file(const fs::path& path, const std::string& content) {
    auto parent = path.parent_path();
    // A bare name such as "translation_history.json" has an empty parent path, which names no
    // directory to create.
    if (!parent.empty()) fs::create_directories(parent);
    fs::path temporary = path;
    // The suffix is added to the target's own path, so both names share a directory and the rename
    // stays within one file system. The random part keeps two saves from writing to the same
    // temporary file.
    temporary += ".tmp-" + Uuid::random_v4().hex();
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw std::system_error(errno, std::generic_category(), temporary.string());
        out << content;
        // Pushes buffered bytes out now, so that a write error shows in the test below, before the
        // rename. The enclosing block then closes the stream, since an open file cannot be renamed
        // on every platform.
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw std::system_error(errno, std::generic_category(), temporary.string());
        }
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    // The old history is still in place when the rename fails; only the temporary file is cleared
    // away.
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw fs::filesystem_error("cannot replace the history file", path, ec);
    }
}

// JSON has no NaN or infinity; written as such, the file could never be read back and every later
// load would fail. Such a number is stored as null instead.
Json without_non_finite_numbers(const Json& value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) return nullptr;
    if (value.is_structured()) {
        // Works on a copy and descends into arrays and object values, leaving keys alone: {"a":
        // [1.5, NaN]} becomes {"a": [1.5, null]}.
        Json copy = value;
        for (auto& item : copy) item = without_non_finite_numbers(item);
        return copy;
    }
    return value;
}

}  // namespace

JsonHistoryRepository::JsonHistoryRepository(fs::path history_file) : history_file_(std::move(history_file)) {}

application::History JsonHistoryRepository::load_history() {
    if (!fs::exists(history_file_)) return {};
    std::string content;
    try {
        content = read_whole_file(history_file_);
    } catch (const std::exception&) {
        std::throw_with_nested(IoError("Failed to read translation history file."));
    }
    // Tested before parsing so that bad bytes get their own message instead of being reported as
    // invalid JSON.
    if (!text::is_valid_utf8(content)) throw ValueError("Translation history file is not valid UTF-8 text.");
    Json document;
    try {
        document = Json::parse(content);
    } catch (const Json::exception&) {
        std::throw_with_nested(ValueError("Translation history file contains invalid JSON."));
    }
    if (!document.is_array()) throw ValueError("Translation history must contain a JSON list.");
    application::History history;
    for (auto& element : document) {
        // Order is kept and non-objects are skipped: [{...}, 3, {...}] loads as two records.
        // Saving that result back therefore drops the skipped element from the file for good.
        if (element.is_object()) history.push_back(std::move(element));
    }
    return history;
}

void JsonHistoryRepository::save_history(const application::History& history) {
    Json document = Json::array();
    for (const auto& record : history) {
        // One bad record stops the whole save while the document is still in memory, so the
        // existing file keeps its content.
        if (!record.is_object()) throw TypeError("Every history record must be a dictionary.");
        document.push_back(without_non_finite_numbers(record));
    }
    std::string content = json_dumps(document, 4, false);
    try {
        replace_file(history_file_, content);
    } catch (const std::exception&) {
        std::throw_with_nested(IoError("Failed to save translation history file."));
    }
}

// Creates the file, and any missing directories, if there was none before.
void JsonHistoryRepository::clear_history() { save_history({}); }

// The existence test follows symbolic links but the directory test does not. A link to a directory
// therefore passes as a non-directory, and the removal takes away the link, not its target.
bool JsonHistoryRepository::delete_history_file() {
    if (!fs::exists(history_file_)) return false;
    try {
        // Only a file is the history: a directory at the path is refused, never removed.
        if (fs::is_directory(fs::symlink_status(history_file_))) {
            throw std::system_error(std::make_error_code(std::errc::is_a_directory), history_file_.string());
        }
        fs::remove(history_file_);
    } catch (const std::exception&) {
        std::throw_with_nested(IoError("Failed to delete translation history file."));
    }
    return true;
}

// Stricter than the test in `load_history`: for a directory at the path this returns false, while
// loading goes on and fails with IoError.
bool JsonHistoryRepository::exists() const { return fs::is_regular_file(history_file_); }

}  // namespace quorvel::infrastructure
