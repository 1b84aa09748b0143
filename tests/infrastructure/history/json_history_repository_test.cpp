/*
 * Exercises a repository that keeps a list of JSON records in a single file, looking both at what
 * it loads back and at the bytes on disk. The tests work in temporary directories, and small
 * helpers read and write files behind the repository's back. Refusals are told apart by type:
 * ValueError for content that cannot be a history, IoError for file system trouble, TypeError for
 * a record that is not an object. Several tests also check that a refused operation leaves the
 * existing file as it was.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/errors.hpp"
#include "infrastructure/history/json_history_repository.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using application::History;
using infrastructure::JsonHistoryRepository;

namespace {

// Binary mode keeps the bytes as stored, so layout comparisons are exact. A file that cannot be
// opened yields an empty string, not an error.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the content is complete
    // before a repository reads it. Earlier content is replaced, but parent directories are not
    // created.
    std::ofstream(p, std::ios::binary) << content;
}

// The order of the assignments matters: the exact-layout test expects the keys in the file in this
// same order.
Json record(const std::string& original, const std::string& translated, double seconds, int turn) {
    Json r = Json::object();
    r["call_id"] = "0b7f3a52-9c1e-4d2a-8f3b-6a5e4d3c2b1a";
    r["conversation_id"] = "5d4c3b2a-1f0e-4d9c-8b7a-695847362514";
    r["user_id"] = "operator-1";
    r["speaker"] = "operator";
    r["source_language"] = "Русский";
    r["target_language"] = "English";
    r["translation_mode"] = "classic";
    r["original"] = original;
    r["translated"] = translated;
    r["translation_time_seconds"] = seconds;
    r["turn_number"] = turn;
    r["created_at"] = "2026-03-01T10:00:00.123456+00:00";
    return r;
}

}  // namespace

TEST(JsonHistoryRepository, SavesTheExactLayoutAndLoadsItBack) {
    TempDir dir;
    // Neither parent directory exists yet, so saving has to create both.
    JsonHistoryRepository repo(dir / "deep/nested/history.json");
    // The inner quotes must be escaped while the Cyrillic stays as plain UTF-8, and a time of 0.0
    // must keep its fraction and not shrink to 0.
    History history{record("Привет, \"мир\"", "Hello, \"world\"", 1.25, 1), record("Да", "Yes", 0.0, 2)};
    history[1]["extra"] = Json{{"list", Json::array({1, 2.5, nullptr, true})}, {"empty", Json::object()}};
    repo.save_history(history);
    // The layout indents by four spaces, puts each list element on its own line, writes an empty
    // object as {} and ends without a newline.
    const std::string expected =
        "[\n"
        "    {\n"
        "        \"call_id\": \"0b7f3a52-9c1e-4d2a-8f3b-6a5e4d3c2b1a\",\n"
        "        \"conversation_id\": \"5d4c3b2a-1f0e-4d9c-8b7a-695847362514\",\n"
        "        \"user_id\": \"operator-1\",\n"
        "        \"speaker\": \"operator\",\n"
        "        \"source_language\": \"Русский\",\n"
        "        \"target_language\": \"English\",\n"
        "        \"translation_mode\": \"classic\",\n"
        "        \"original\": \"Привет, \\\"мир\\\"\",\n"
        "        \"translated\": \"Hello, \\\"world\\\"\",\n"
        "        \"translation_time_seconds\": 1.25,\n"
        "        \"turn_number\": 1,\n"
        "        \"created_at\": \"2026-03-01T10:00:00.123456+00:00\"\n"
        "    },\n"
        "    {\n"
        "        \"call_id\": \"0b7f3a52-9c1e-4d2a-8f3b-6a5e4d3c2b1a\",\n"
        "        \"conversation_id\": \"5d4c3b2a-1f0e-4d9c-8b7a-695847362514\",\n"
        "        \"user_id\": \"operator-1\",\n"
        "        \"speaker\": \"operator\",\n"
        "        \"source_language\": \"Русский\",\n"
        "        \"target_language\": \"English\",\n"
        "        \"translation_mode\": \"classic\",\n"
        "        \"original\": \"Да\",\n"
        "        \"translated\": \"Yes\",\n"
        "        \"translation_time_seconds\": 0.0,\n"
        "        \"turn_number\": 2,\n"
        "        \"created_at\": \"2026-03-01T10:00:00.123456+00:00\",\n"
        "        \"extra\": {\n"
        "            \"list\": [\n"
        "                1,\n"
        "                2.5,\n"
        "                null,\n"
        "                true\n"
        "            ],\n"
        "            \"empty\": {}\n"
        "        }\n"
        "    }\n"
        "]";
    EXPECT_EQ(read_file(dir / "deep/nested/history.json"), expected);
    auto loaded = repo.load_history();
    EXPECT_EQ(loaded, history);
    EXPECT_EQ(loaded[0].begin().key(), "call_id");  // the record's own key order survives
    EXPECT_TRUE(repo.exists());
}

TEST(JsonHistoryRepository, NoFileIsAnEmptyHistoryAndCreatesNothing) {
    TempDir dir;
    JsonHistoryRepository repo(dir / "sub/history.json");
    EXPECT_TRUE(repo.load_history().empty());
    // Loading must not create the parent directory; only saving may do that.
    EXPECT_FALSE(std::filesystem::exists(dir / "sub"));
    EXPECT_FALSE(repo.exists());
    // Deleting a file that is not there reports false and does not throw.
    EXPECT_FALSE(repo.delete_history_file());
}

TEST(JsonHistoryRepository, ElementsThatAreNotObjectsAreDropped) {
    TempDir dir;
    // Seven elements go in and the two objects come out in their original order. Loading is
    // lenient here, whereas save_history() refuses a list holding such elements.
    write_file(dir / "h.json", R"([1, {"original": "a"}, "text", [1], null, true, {"original": "b"}])");
    JsonHistoryRepository repo(dir / "h.json");
    // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
    // inside the braces.
    EXPECT_EQ(repo.load_history(), (History{Json{{"original", "a"}}, Json{{"original", "b"}}}));
}

TEST(JsonHistoryRepository, DamagedFilesAreRefusedAndLeftUntouched) {
    TempDir dir;
    // The cases cover valid JSON of the wrong shape, an empty file, a truncated list, and the
    // bytes FF FE, which can never occur in UTF-8 and get a message of their own.
    struct Case {
        std::string content;
        std::string message;
    } cases[] = {
        {R"({"original": "a"})", "Translation history must contain a JSON list."},
        {"", "Translation history file contains invalid JSON."},
        {"[{\"a\": 1},", "Translation history file contains invalid JSON."},
        {"[\"\xff\xfe\"]", "Translation history file is not valid UTF-8 text."},
    };
    // One repository serves all cases because load_history() reads the file again on each call.
    JsonHistoryRepository repo(dir / "h.json");
    for (const auto& c : cases) {
        write_file(dir / "h.json", c.content);
        EXPECT_EQ(error_message<ValueError>([&] { repo.load_history(); }), c.message) << c.content;
        EXPECT_EQ(read_file(dir / "h.json"), c.content);
    }
    // The parser's own complaint travels as the cause.
    write_file(dir / "h.json", "[");
    // Written out by hand because the caught exception object is needed to reach its nested cause.
    // ADD_FAILURE covers the path where nothing is thrown.
    try {
        repo.load_history();
        ADD_FAILURE();
    } catch (const ValueError& e) {
        // rethrow_if_nested() does nothing when no cause is attached, so this check also fails if
        // the cause gets lost.
        EXPECT_THROW(std::rethrow_if_nested(e), Json::exception);
    }
}

TEST(JsonHistoryRepository, ReadAndWriteFailuresAreIoErrorsWithTheirCause) {
    TempDir dir;
    std::filesystem::create_directory(dir / "a-directory");
    // A directory in the file's place makes all three operations fail, and loading must not
    // mistake it for a missing file that gives an empty history.
    JsonHistoryRepository at_directory(dir / "a-directory");
    EXPECT_EQ(error_message<IoError>([&] { at_directory.load_history(); }), "Failed to read translation history file.");
    EXPECT_EQ(error_message<IoError>([&] { at_directory.save_history({}); }), "Failed to save translation history file.");
    EXPECT_EQ(error_message<IoError>([&] { at_directory.delete_history_file(); }),
              "Failed to delete translation history file.");
    // std::filesystem::remove() would delete an empty directory, so its survival shows that
    // deletion is limited to files.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a-directory"));
    EXPECT_FALSE(at_directory.exists());

    write_file(dir / "blocker", "x");
    // The parent of this path is a regular file, so the directory needed for saving cannot be
    // made.
    JsonHistoryRepository under_file(dir / "blocker/h.json");
    try {
        under_file.save_history({Json{{"a", 1}}});
        ADD_FAILURE();
    } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to save translation history file.");
        EXPECT_THROW(std::rethrow_if_nested(e), std::filesystem::filesystem_error);
    }
    EXPECT_EQ(read_file(dir / "blocker"), "x");
}

TEST(JsonHistoryRepository, ANonRecordElementFailsBeforeTheFileChanges) {
    TempDir dir;
    JsonHistoryRepository repo(dir / "h.json");
    repo.save_history({Json{{"original", "kept"}}});
    auto before = read_file(dir / "h.json");
    // The first record is valid and the second is an array, so the whole list must be checked
    // before anything is written.
    EXPECT_EQ(error_message<TypeError>([&] { repo.save_history({Json{{"a", 1}}, Json::array()}); }),
              "Every history record must be a dictionary.");
    EXPECT_EQ(read_file(dir / "h.json"), before);
}

TEST(JsonHistoryRepository, ClearLeavesAnEmptyListAndDeleteRemovesTheFile) {
    TempDir dir;
    JsonHistoryRepository repo(dir / "h.json");
    repo.save_history({Json{{"original", "a"}}});
    repo.clear_history();
    // Clearing keeps the file and stores an empty list, unlike deleting.
    EXPECT_EQ(read_file(dir / "h.json"), "[]");
    EXPECT_TRUE(repo.load_history().empty());
    EXPECT_TRUE(repo.delete_history_file());
    EXPECT_FALSE(std::filesystem::exists(dir / "h.json"));
    EXPECT_FALSE(repo.delete_history_file());
    // No temporary file of the replacing write is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(JsonHistoryRepository, ARelativePathFollowsTheWorkingDirectory) {
    TempDir one, two;
    JsonHistoryRepository repo;
    EXPECT_EQ(repo.history_file(), std::filesystem::path("translation_history.json"));
    // The working directory belongs to the whole process, so it is remembered here and put back
    // below for the tests that follow.
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(one.path());
    repo.save_history({Json{{"where", "one"}}});
    std::filesystem::current_path(two.path());
    // The path is resolved at each call, not at construction: the record saved in the first
    // directory is out of sight from the second.
    EXPECT_TRUE(repo.load_history().empty());
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::exists(one / "translation_history.json"));
}

TEST(JsonHistoryRepository, NumbersThatJsonCannotHoldAreStoredAsNull) {
    TempDir dir;
    JsonHistoryRepository repo(dir / "h.json");
    // One value sits directly in the record and one inside a list, so the replacement by null has
    // to reach nested values; the 2 beside the infinity stays.
    History history{Json{{"translation_time_seconds", std::nan("")}, {"nested", Json::array({INFINITY, 2})}}};
    repo.save_history(history);
    EXPECT_EQ(read_file(dir / "h.json"),
              "[\n    {\n        \"translation_time_seconds\": null,\n        \"nested\": [\n            null,\n"
              "            2\n        ]\n    }\n]");
    // Only the count is compared, since the loaded nulls differ from the NaN and infinity that
    // were saved.
    EXPECT_EQ(repo.load_history().size(), 1u);
}
