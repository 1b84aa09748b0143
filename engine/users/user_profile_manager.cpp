/*
 * Loads, saves and deletes one user's profile as a JSON file. Loading parses the file and then
 * follows its version number to one of two readings, which share the user and language fields and
 * differ in where the translation mode comes from. Saving builds a document of the current
 * version, writes it to a temporary file beside the target and renames that over it. The path is
 * the only state kept, and the temporary name is derived from it, so saves to one path share one
 * temporary file.
 */
#include "engine/users/user_profile_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace quorvel::engine {
namespace fs = std::filesystem;

namespace {

// How a stored value is named in the version refusal: text in single quotes, absent as None.
std::string diagnostic_form(const Json* value) {
    if (value == nullptr || value->is_null()) return "None";
    if (value->is_boolean()) return value->get<bool>() ? "True" : "False";
    if (value->is_string()) {
        std::string out = "'";
        // Quotes and backslashes inside the text are escaped so that the closing quote stays
        // unambiguous: it's is shown as 'it\'s'.
        for (char c : value->get<std::string>()) {
            if (c == '\'' || c == '\\') out += '\\';
            out += c;
        }
        return out + "'";
    }
    // Containers call this function again for each element, so nested values follow the same
    // forms: {"a": [1, null]} is shown as {'a': [1, None]}.
    if (value->is_object()) {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, item] : value->items()) {
            if (!first) out += ", ";
            first = false;
            // The key is wrapped as a JSON string so that it gets the same quoting and escaping as
            // a text value.
            const Json key_json = key;
            out += diagnostic_form(&key_json) + ": " + diagnostic_form(&item);
        }
        return out + "}";
    }
    if (value->is_array()) {
        std::string out = "[";
        bool first = true;
        for (const auto& item : *value) {
            if (!first) out += ", ";
            first = false;
            out += diagnostic_form(&item);
        }
        return out + "]";
    }
    // For a parsed document only numbers are left by now, and their JSON spelling serves as it is,
    // such as 3 or 2.5.
    return value->dump();
}

// A whole number written either way (1 or 1.0) is that number; text and booleans are not.
bool is_number(const Json* value, int expected) {
    if (value == nullptr || !value->is_number()) return false;
    return value->get<double>() == static_cast<double>(expected);
}

// The lookup uses key and the messages use field_name, which may differ: the entry "id" is
// reported as user_id. A missing entry and one that is not text share a message, while a blank one
// gets its own. The result is stripped, so blanks around a stored name do not reach the profile.
std::string required_text(const Json& container, const char* key, const char* field_name) {
    const auto found = container.find(key);
    if (found == container.end() || !found->is_string()) {
        throw ValueError(std::string("User profile field '") + field_name + "' must be a string.");
    }
    std::string value = text::strip(found->get<std::string>());
    if (value.empty()) throw ValueError(std::string("User profile field '") + field_name + "' cannot be empty.");
    return value;
}

// Returns a reference into data, so the result may be used only while the parsed document is alive
// and unchanged.
const Json& required_object(const Json& data, const char* key, const char* message) {
    const auto found = data.find(key);
    if (found == data.end() || !found->is_object()) throw ValueError(message);
    return *found;
}

// Holds what both file versions store in the same place. The translation mode is not here because
// only the current version's reading takes it from the file.
struct CommonFields {
    std::string user_id;
    std::string user_name;
    std::string source_language;
    std::string target_language;
};

// Both objects are located before any text is read, so a missing language pair is reported ahead
// of a bad user id.
CommonFields read_common_fields(const Json& data) {
    const Json& user = required_object(data, "user", "User profile does not contain valid user data.");
    const Json& pair = required_object(data, "language_pair", "User profile does not contain a valid language pair.");
    CommonFields fields;
    fields.user_id = required_text(user, "id", "user_id");
    fields.user_name = required_text(user, "name", "user_name");
    fields.source_language = required_text(pair, "source_language", "source_language");
    fields.target_language = required_text(pair, "target_language", "target_language");
    return fields;
}

// Gives errors raised by restore one fixed message, with the cause nested inside. A TypeError also
// leaves as a ValueError, so callers of load_profile handle a single type for bad content.
domain::UserProfile build_profile(const CommonFields& fields, const std::string& mode) {
    try {
        return domain::UserProfile::restore(std::string_view(fields.user_id), fields.user_name,
                                            fields.source_language, fields.target_language, mode);
    } catch (const TypeError&) {
        std::throw_with_nested(ValueError("Saved user profile contains invalid values."));
    } catch (const ValueError&) {
        std::throw_with_nested(ValueError("Saved user profile contains invalid values."));
    }
}

// The version written is the current one whatever file the profile came from, which is what
// upgrades an old file on saving. The keys must stay those that read_common_fields and
// load_profile look up.
Json to_document(const domain::UserProfile& profile) {
    Json user = Json::object();
    user["id"] = profile.user_id();
    user["name"] = profile.user_name();
    Json pair = Json::object();
    pair["source_language"] = profile.source_language();
    pair["target_language"] = profile.target_language();
    Json preferences = Json::object();
    preferences["preferred_translation_mode"] = profile.preferred_translation_mode();
    Json document = Json::object();
    document["version"] = UserProfileManager::CURRENT_PROFILE_VERSION;
    document["user"] = std::move(user);
    document["language_pair"] = std::move(pair);
    document["preferences"] = std::move(preferences);
    return document;
}

// Takes the error code from errno, which close may overwrite; the error paths below therefore save
// it before closing and put it back.
[[noreturn]] void throw_system_error(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Writes the whole text and forces it to the disk, so that the rename that follows never publishes
// a file whose blocks are still only in memory.
void write_durably(const fs::path& path, const std::string& content) {
    // O_TRUNC discards whatever an interrupted save left under this name, and O_CLOEXEC keeps the
    // descriptor from passing to a program started meanwhile.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw_system_error("cannot open " + path.string());
    std::size_t written = 0;
    // write may accept fewer bytes than offered, so each round continues where the last one
    // stopped: if 4 of 10 bytes were taken, the next call offers the 6 from offset 4.
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            // The call was interrupted by a signal before it wrote anything, so the same bytes are
            // simply offered again.
            if (errno == EINTR) continue;
            const int saved = errno;
            ::close(fd);
            errno = saved;
            throw_system_error("cannot write " + path.string());
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        throw_system_error("cannot flush " + path.string());
    }
    // close can still report a write error, so its failure also stops the save before the rename.
    if (::close(fd) != 0) throw_system_error("cannot close " + path.string());
}

}  // namespace

UserProfileManager::UserProfileManager(fs::path profile_file) : profile_file_(std::move(profile_file)) {}

bool UserProfileManager::profile_exists() const {
    std::error_code ignored;
    // With the error_code form, a path that cannot be examined counts as no profile instead of
    // throwing.
    return fs::is_regular_file(profile_file_, ignored);
}

fs::path UserProfileManager::temporary_file() const {
    fs::path tmp = profile_file_;
    // += extends the file name itself, giving user_profile.json.tmp in the same directory, whereas
    // /= would name a child of the profile file. Staying in that directory lets the rename replace
    // the target without crossing file systems.
    tmp += ".tmp";
    return tmp;
}

domain::UserProfile UserProfileManager::load_profile() const {
    // Tested before opening, so that an absent file is reported as not found and not as a read
    // failure.
    if (!profile_exists()) throw NotFoundError("Saved user profile was not found.");
    std::string content;
    try {
        std::ifstream in(profile_file_, std::ios::binary);
        if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + profile_file_.string());
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + profile_file_.string());
    } catch (const std::exception&) {
        std::throw_with_nested(IoError("User profile file could not be read."));
    }
    Json data;
    try {
        data = Json::parse(content);
    } catch (const Json::exception&) {
        std::throw_with_nested(ValueError("User profile file contains invalid JSON."));
    }
    if (!data.is_object()) throw ValueError("User profile data must be a JSON object.");

    const auto version_it = data.find("version");
    // A missing version becomes a null pointer, which matches neither known version and appears as
    // None in the refusal.
    const Json* version = version_it == data.end() ? nullptr : &*version_it;
    // The old file is rewritten only after its content has been read and accepted, so a damaged
    // one stays as it was. If the rewriting fails, the load fails with that error too.
    if (is_number(version, LEGACY_PROFILE_VERSION)) {
        const CommonFields fields = read_common_fields(data);
        domain::UserProfile profile = build_profile(fields, DEFAULT_TRANSLATION_MODE);
        save_profile(profile);
        return profile;
    }
    if (!is_number(version, CURRENT_PROFILE_VERSION)) {
        throw ValueError("Unsupported user profile version: " + diagnostic_form(version) + ".");
    }
    const CommonFields fields = read_common_fields(data);
    const Json& preferences =
        required_object(data, "preferences", "User profile does not contain valid preferences.");
    const std::string mode = required_text(preferences, "preferred_translation_mode", "preferred_translation_mode");
    return build_profile(fields, mode);
}

void UserProfileManager::save_profile(const domain::UserProfile& profile) const {
    // The whole text is built before the disk is touched, so a failure at this point leaves the
    // existing file alone.
    const std::string content = json_dumps(to_document(profile), 4, false);
    const fs::path directory = profile_file_.parent_path();
    // A bare name such as user_profile.json has no parent part, so there is no directory to
    // create.
    if (!directory.empty()) {
        try {
            fs::create_directories(directory);
        } catch (const fs::filesystem_error& e) {
            throw IoError(e.what());
        }
    }
    const fs::path tmp = temporary_file();
    try {
        write_durably(tmp, content);
        fs::rename(tmp, profile_file_);
    } catch (const std::exception&) {
        std::error_code ignored;
        // symlink_status looks at the name itself, so even a dangling link is found and removed.
        // The error_code forms keep a failed clean-up from replacing the original error, which is
        // nested on the next line.
        if (fs::exists(fs::symlink_status(tmp, ignored))) fs::remove(tmp, ignored);
        std::throw_with_nested(IoError("User profile could not be saved."));
    }
}

bool UserProfileManager::delete_profile() const {
    if (!profile_exists()) return false;
    try {
        // The throwing form is used so that a refusal by the system reaches the catch below. A
        // file that has already gone is no error for it.
        fs::remove(profile_file_);
    } catch (const std::exception&) {
        std::throw_with_nested(IoError("User profile could not be deleted."));
    }
    return true;
}

}  // namespace quorvel::engine
