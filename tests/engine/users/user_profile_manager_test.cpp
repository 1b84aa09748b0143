/*
 * Tests the storage of a single user profile as a JSON file: the exact bytes written, the upgrade
 * of older files, the refusal of damaged ones, and what remains on disk after a failure. Tests
 * either save through UserProfileManager and inspect the file, or put raw text in place with write
 * and then load it. Saving goes through a temporary file, which must be gone afterwards whether
 * the save succeeded or failed. Loading can itself write, because a version 1 file is replaced by
 * its version 2 form.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "engine/users/user_profile_manager.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text_file.hpp"

namespace quorvel::engine {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::error_message;
using quorvel::testing::read_text_file;

// A fixed id makes the saved text predictable, which the byte-for-byte comparison needs.
constexpr const char* USER_ID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The order of the members matters: path_ is built from dir_ and manager_ from path_, and C++
// initialises members in the order they are declared. Moving manager_ up would hand it a path that
// has not been constructed yet.
class UserProfileManagerTest : public ::testing::Test {
protected:
    // Replaces the whole file. The stream is a temporary that closes at the end of the statement,
    // so the content is on disk before the next line reads it. Binary mode keeps the bytes
    // unchanged for later comparison. Failure to open is not reported.
    void write(const std::string& content) const { std::ofstream(path_, std::ios::binary) << content; }

    quorvel::testing::TempDir dir_;
    fs::path path_ = dir_.path() / "profiles" / "user_profile.json";
    UserProfileManager manager_{path_};

    // An output stream does not create folders, so without this step write would silently produce
    // no file. It runs after manager_ is constructed, so the manager is built while the parent
    // folder is still absent.
    void SetUp() override { fs::create_directories(path_.parent_path()); }
};

TEST_F(UserProfileManagerTest, SavesTheDocumentByteForByteAndLoadsItBack) {
    // The languages go in as the codes "ru" and "sk" but are expected in the file as display
    // names.
    const auto profile = domain::UserProfile::restore(std::string_view(USER_ID), "Анна", "ru", "sk", "realtime");
    manager_.save_profile(profile);
    EXPECT_EQ(read_text_file(path_),
              std::string("{\n"
                          "    \"version\": 2,\n"
                          "    \"user\": {\n"
                          "        \"id\": \"") + USER_ID + "\",\n"
                          "        \"name\": \"Анна\"\n"
                          "    },\n"
                          "    \"language_pair\": {\n"
                          "        \"source_language\": \"Русский\",\n"
                          "        \"target_language\": \"Словацкий\"\n"
                          "    },\n"
                          "    \"preferences\": {\n"
                          "        \"preferred_translation_mode\": \"realtime\"\n"
                          "    }\n"
                          "}");
    EXPECT_FALSE(fs::exists(manager_.temporary_file()));
    EXPECT_EQ(manager_.load_profile(), profile);
}

TEST_F(UserProfileManagerTest, AVersionOneFileLoadsAsClassicAndIsRewrittenAsVersionTwo) {
    write(std::string(R"({"version": 1, "user": {"id": ")") + USER_ID +
          R"(", "name": " Анна "}, "language_pair": {"source_language": "ru", "target_language": "Russian"},
              "preferences": {"preferred_translation_mode": "realtime"}})");
    // The pair above names one language twice; a legacy file with a usable pair follows.
    EXPECT_EQ(error_message<ValueError>([&] { manager_.load_profile(); }), "Saved user profile contains invalid values.");

    // This file says "realtime" and carries an unknown key. Neither survives: version 1 always
    // loads here as "classic", and the rewrite keeps only known fields.
    write(std::string(R"({"version": 1, "user": {"id": ")") + USER_ID +
          R"(", "name": " Анна "}, "language_pair": {"source_language": "ru", "target_language": "sk"},
              "preferences": {"preferred_translation_mode": "realtime"}, "extra": true})");
    const auto profile = manager_.load_profile();
    EXPECT_EQ(profile.preferred_translation_mode(), "classic");
    EXPECT_EQ(profile.user_id(), USER_ID);
    EXPECT_EQ(profile.user_name(), "Анна");
    // No save was called, so a version 2 document at this point proves that load_profile itself
    // rewrote the file. The name is stored trimmed and the language codes as display names.
    const Json stored = Json::parse(read_text_file(path_));
    EXPECT_EQ(stored["version"], 2);
    EXPECT_EQ(stored["user"]["id"], USER_ID);
    EXPECT_EQ(stored["user"]["name"], "Анна");
    EXPECT_EQ(stored["language_pair"]["source_language"], "Русский");
    EXPECT_EQ(stored["language_pair"]["target_language"], "Словацкий");
    EXPECT_EQ(stored["preferences"]["preferred_translation_mode"], "classic");
    EXPECT_FALSE(stored.contains("extra"));
}

TEST_F(UserProfileManagerTest, CodesAndAliasesLoadAndAreSavedBackAsDisplayNames) {
    // Already version 2, so this covers normalisation without an upgrade: "Real-time" is accepted
    // as an alias of "realtime", and "ru" and "sk" resolve to their display names.
    write(std::string(R"({"version": 2, "user": {"id": ")") + USER_ID +
          R"(", "name": "Ivan"}, "language_pair": {"source_language": "ru", "target_language": "sk"},
              "preferences": {"preferred_translation_mode": "Real-time"}})");
    const auto profile = manager_.load_profile();
    EXPECT_EQ(profile.source_language(), "Русский");
    EXPECT_EQ(profile.target_language(), "Словацкий");
    EXPECT_EQ(profile.preferred_translation_mode(), "realtime");
    manager_.save_profile(profile);
    const Json stored = Json::parse(read_text_file(path_));
    EXPECT_EQ(stored["language_pair"]["source_language"], "Русский");
    EXPECT_EQ(stored["language_pair"]["target_language"], "Словацкий");
}

TEST_F(UserProfileManagerTest, RefusesDamagedFilesWithTheirOwnMessages) {
    // Three valid fragments from which most cases are assembled. A case swaps or omits one of
    // them, so exactly one thing is wrong and the expected message is unambiguous.
    const std::string user = std::string(R"("user": {"id": ")") + USER_ID + R"(", "name": "Ivan"})";
    const std::string pair = R"("language_pair": {"source_language": "ru", "target_language": "sk"})";
    const std::string prefs = R"("preferences": {"preferred_translation_mode": "classic"})";
    // The version is checked before the sections, so {"version": 3} reports the version although
    // everything else is absent. A string "2" is not the number 2 and is shown in quotes, while an
    // absent version is shown as None. Wrong types and blank fields get a message naming the
    // field. Strings that are present but mean nothing, such as "not-a-uuid", "telepathy" or the
    // language "xx", share the general message about invalid values.
    const struct {
        std::string content;
        std::string message;
    } cases[] = {
        {"[1, 2]", "User profile data must be a JSON object."},
        {"{}", "Unsupported user profile version: None."},
        {R"({"version": "2"})", "Unsupported user profile version: '2'."},
        {R"({"version": 3})", "Unsupported user profile version: 3."},
        {"{\"version\": 2,", "User profile file contains invalid JSON."},
        {R"({"version": 2, "user": [], )" + pair + "}", "User profile does not contain valid user data."},
        {R"({"version": 2, )" + user + R"(, "language_pair": "ru-sk"})", "User profile does not contain a valid language pair."},
        {R"({"version": 2, )" + user + ", " + pair + "}", "User profile does not contain valid preferences."},
        {R"({"version": 2, "user": {"id": 5, "name": "Ivan"}, )" + pair + ", " + prefs + "}",
         "User profile field 'user_id' must be a string."},
        {std::string(R"({"version": 2, "user": {"id": ")") + USER_ID + R"(", "name": "   "}, )" + pair + ", " + prefs + "}",
         "User profile field 'user_name' cannot be empty."},
        {R"({"version": 2, )" + user + R"(, "language_pair": {"source_language": "ru"}, )" + prefs + "}",
         "User profile field 'target_language' must be a string."},
        {R"({"version": 2, )" + user + ", " + pair + R"(, "preferences": {"preferred_translation_mode": ""}})",
         "User profile field 'preferred_translation_mode' cannot be empty."},
        {R"({"version": 2, "user": {"id": "not-a-uuid", "name": "Ivan"}, )" + pair + ", " + prefs + "}",
         "Saved user profile contains invalid values."},
        {R"({"version": 2, )" + user + ", " + pair + R"(, "preferences": {"preferred_translation_mode": "telepathy"}})",
         "Saved user profile contains invalid values."},
        {R"({"version": 2, )" + user + R"(, "language_pair": {"source_language": "ru", "target_language": "xx"}, )" + prefs + "}",
         "Saved user profile contains invalid values."},
    };
    for (const auto& c : cases) {
        write(c.content);
        // The content is appended to a failure because all cases share this loop and would
        // otherwise be hard to tell apart.
        EXPECT_EQ(error_message<ValueError>([&] { manager_.load_profile(); }), c.message) << c.content;
        // A refused file is never rewritten.
        EXPECT_EQ(read_text_file(path_), c.content);
    }
}

TEST_F(UserProfileManagerTest, AMissingFileOrADirectoryIsNoProfile) {
    EXPECT_FALSE(manager_.profile_exists());
    EXPECT_EQ(error_message<NotFoundError>([&] { manager_.load_profile(); }), "Saved user profile was not found.");
    // Deleting an absent profile returns false and does not throw, unlike loading one.
    EXPECT_FALSE(manager_.delete_profile());
    // A folder now sits at the profile's own path. It must count as no profile, and delete must
    // leave it in place even though it is empty and could be removed.
    fs::create_directory(path_);
    EXPECT_FALSE(manager_.profile_exists());
    EXPECT_FALSE(manager_.delete_profile());
    EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(UserProfileManagerTest, AFailedSaveKeepsTheOldFileAndLeavesNoTemporaryFile) {
    const auto old_profile = domain::UserProfile::create("Анна", "ru", "de");
    manager_.save_profile(old_profile);
    // The old bytes are kept so that the check after the failed save compares the file itself and
    // not just the profile parsed from it.
    const std::string old_content = read_text_file(path_);
    // Every write into the temporary file fails: the disk is full.
    fs::create_symlink("/dev/full", manager_.temporary_file());
    // On Linux /dev/full can be opened but refuses written data with a "no space" error, so the
    // save fails while writing and not while opening. The existing profile must not be touched
    // before the new content has been written completely.
    EXPECT_EQ(error_message<IoError>([&] { manager_.save_profile(domain::UserProfile::create("Ivan", "ru", "sk")); }),
              "User profile could not be saved.");
    EXPECT_EQ(read_text_file(path_), old_content);
    // symlink_status looks at the link itself, so a link left behind is found whatever it points
    // to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(manager_.temporary_file())));
    EXPECT_EQ(manager_.load_profile(), old_profile);
}

TEST_F(UserProfileManagerTest, SavingCreatesMissingFoldersAndDeletingRemovesTheFile) {
    // Neither "a" nor "b" exists, so the save has to create both levels. The temporary file lies
    // beside the target, with ".tmp" added to its name: "profile" gives "profile.tmp".
    const UserProfileManager nested(dir_.path() / "a" / "b" / "profile");
    nested.save_profile(domain::UserProfile::create("Ivan", "ru", "en"));
    EXPECT_TRUE(nested.profile_exists());
    EXPECT_EQ(nested.temporary_file(), dir_.path() / "a" / "b" / "profile.tmp");
    EXPECT_TRUE(nested.delete_profile());
    EXPECT_FALSE(nested.profile_exists());

    // A folder that cannot be made (a file stands in its way) is the system's error.
    std::ofstream(dir_.path() / "blocker") << "x";
    const UserProfileManager blocked(dir_.path() / "blocker" / "user_profile.json");
    // Only the type is checked, because the text of this error comes from the system and may
    // differ between platforms.
    EXPECT_THROW(blocked.save_profile(domain::UserProfile::create("Ivan", "ru", "en")), IoError);
}

}  // namespace
}  // namespace quorvel::engine
