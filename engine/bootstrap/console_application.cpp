/*
 * Runs the console from banner to command loop. Start-up loads a .env file, reads the settings,
 * lets the user pick or create a profile, and passes profile and mode to the application builder,
 * whose assistant then greets and takes commands. The menu functions share one Console and repeat
 * their question until the answer is valid. A profile that cannot be saved does not stop the
 * start, whereas bad settings or a failed build print a reason and end it.
 */
#include "engine/bootstrap/console_application.hpp"

#include <filesystem>

#include "common/env.hpp"
#include "common/text.hpp"
#include "domain/languages/language_registry.hpp"
#include "engine/bootstrap/application_builder.hpp"
#include "engine/settings/app_settings.hpp"

namespace quorvel::engine {
namespace {

namespace fs = std::filesystem;

// The first .env in the working directory or one of its parents; variables already set win.
void load_nearest_dotenv() {
    // The error-code overloads keep file system problems from throwing; without a readable working
    // directory the environment simply stays as it is.
    std::error_code error;
    fs::path directory = fs::current_path(error);
    if (error) return;
    for (;;) {
        const fs::path candidate = directory / ".env";
        // A missing or unreadable candidate, or a directory named .env, gives false here and the
        // search moves one level up.
        if (fs::is_regular_file(candidate, error)) {
            load_dotenv(candidate);
            return;
        }
        // The root is its own parent, so the second test ends the climb there; without it the loop
        // would never finish.
        if (!directory.has_parent_path() || directory.parent_path() == directory) return;
        directory = directory.parent_path();
    }
}

// A whole number as a user types it: an optional sign and digits.
std::optional<long long> whole_number(const std::string& answer) {
    std::size_t i = 0;
    if (i < answer.size() && (answer[i] == '+' || answer[i] == '-')) ++i;
    // A lone sign has no digits and is refused. The limit of 18 digits, leading zeros included,
    // keeps the value at or below 999999999999999999, which fits a long long, so the conversion
    // below cannot overflow.
    if (i == answer.size() || answer.size() - i > 18) return std::nullopt;
    for (std::size_t j = i; j < answer.size(); ++j) {
        if (answer[j] < '0' || answer[j] > '9') return std::nullopt;
    }
    // The sign is converted too: "+3" gives 3 and "-2" gives -2, which the caller's range check
    // then turns down.
    return std::stoll(answer);
}

}  // namespace

// Trimming here lets the menus compare answers exactly: " 2 " arrives as "2", and an answer of
// blanks alone arrives empty.
std::string Console::ask(std::string_view prompt) { return text::strip(input_->read_line(*output_, prompt)); }

// A value the mode parser rejects is shown as Classic rather than failing, so a profile with an
// odd mode can still be displayed.
std::string format_translation_mode_name(std::string_view translation_mode) {
    try {
        return domain::TranslationMode::from_value(translation_mode).is_realtime() ? "Realtime" : "Classic";
    } catch (const std::exception&) {
        return "Classic";
    }
}

std::string read_required_value(Console& console, std::string_view prompt, std::string_view field_name) {
    for (;;) {
        std::string answer = console.ask(prompt);
        if (!answer.empty()) return answer;
        console.line(std::string(field_name) + " cannot be empty.");
    }
}

std::vector<domain::LanguagePtr> get_customer_languages() {
    std::vector<domain::LanguagePtr> languages;
    for (const auto& language : domain::LanguageRegistry::get_supported_languages()) {
        if (language != domain::LanguageRegistry::RUSSIAN) languages.push_back(language);
    }
    return languages;
}

domain::LanguagePtr choose_customer_language(Console& console) {
    const auto languages = get_customer_languages();
    console.line();
    console.line("Customer language:");
    for (std::size_t i = 0; i < languages.size(); ++i) {
        console.line(std::to_string(i + 1) + " - " + languages[i]->display_name() + " (" + languages[i]->native_name() +
                     ")");
    }
    for (;;) {
        // Text that is no number and a number outside the list get different messages. With five
        // languages, for example, "abc" asks for a number while "0" and "6" ask for one from 1 to
        // 5.
        const auto number = whole_number(console.ask("Choose customer language: "));
        if (!number) {
            console.line("Please enter the number of a supported language.");
        } else if (*number < 1 || *number > static_cast<long long>(languages.size())) {
            console.line("Please choose a number from 1 to " + std::to_string(languages.size()) + ".");
        } else {
            // The list is shown counting from 1, so answer 1 picks index 0. The range check above
            // makes both the subtraction and the unsigned cast valid.
            return languages[static_cast<std::size_t>(*number - 1)];
        }
    }
}

domain::TranslationMode choose_translation_mode(Console& console) {
    console.line();
    console.line("Translation mode:");
    console.line("1 - Classic");
    console.line("2 - Realtime");
    for (;;) {
        const std::string answer = console.ask("Choose mode (1/2): ");
        if (answer == "1") return domain::TranslationMode::CLASSIC;
        if (answer == "2") return domain::TranslationMode::REALTIME;
        console.line("Please enter 1 for Classic or 2 for Realtime.");
    }
}

// Only an IoError is turned into a warning, and the caller goes on with the profile it holds in
// memory. Any other exception passes through.
void save_profile_safely(Console& console, const UserProfileManager& manager, const domain::UserProfile& profile) {
    try {
        manager.save_profile(profile);
        console.line();
        console.line("User profile saved successfully.");
    } catch (const IoError& e) {
        console.line();
        console.line("Warning: user profile could not be saved.");
        console.line(std::string("Reason: ") + e.what());
        console.line("The application will continue with the current profile.");
    }
}

// False covers both a profile that was not there and one that could not be deleted; the profile
// menu treats the two alike and is shown again.
bool delete_saved_profile(Console& console, const UserProfileManager& manager) {
    try {
        if (manager.delete_profile()) {
            console.line("Saved profile deleted.");
            return true;
        }
        console.line("Saved user profile was not found.");
        return false;
    } catch (const IoError& e) {
        console.line("Saved profile could not be deleted.");
        console.line(std::string("Reason: ") + e.what());
        return false;
    }
}

// The operator side is fixed to Russian, so only the name, the customer language and the mode are
// asked for. The profile stores the languages by display name and the mode as its text value. It
// is returned even when saving failed.
domain::UserProfile create_and_save_profile(Console& console, const UserProfileManager& manager) {
    console.line();
    console.line("Create user profile:");
    const std::string name = read_required_value(console, "What is your name? ", "User name");
    const auto& operator_language = domain::LanguageRegistry::RUSSIAN;
    console.line();
    console.line("Operator language: " + operator_language->display_name());
    const auto customer_language = choose_customer_language(console);
    const auto mode = choose_translation_mode(console);
    const auto profile = domain::UserProfile::create(name, operator_language->display_name(),
                                                     customer_language->display_name(), mode.value());
    save_profile_safely(console, manager, profile);
    return profile;
}

void show_saved_profile(Console& console, const domain::UserProfile& profile) {
    console.line();
    console.line("Saved user profile found:");
    console.line();
    console.line("Name: " + profile.user_name());
    console.line("User ID: " + profile.user_id());
    console.line("Languages: " + profile.source_language() + " → " + profile.target_language());
    console.line("Preferred mode: " + format_translation_mode_name(profile.preferred_translation_mode()));
}

// The flag in the result is true only for a saved profile taken as it is. A newly created one has
// just had its mode chosen, so asking again would be redundant.
StartupProfile choose_user_profile(Console& console, const UserProfileManager& manager) {
    if (!manager.profile_exists()) {
        console.line();
        console.line("Saved user profile was not found.");
        return {create_and_save_profile(console, manager), false};
    }
    std::optional<domain::UserProfile> saved;
    try {
        saved = manager.load_profile();
    } catch (const std::exception& e) {
        console.line();
        console.line("Saved user profile could not be loaded.");
        console.line(std::string("Reason: ") + e.what());
        console.line("A new profile will be created.");
        return {create_and_save_profile(console, manager), false};
    }
    for (;;) {
        show_saved_profile(console, *saved);
        console.line();
        console.line("Profile options:");
        console.line("1 - Use saved profile");
        console.line("2 - Create new profile");
        console.line("3 - Delete saved profile");
        const std::string choice = console.ask("Choose option (1/2/3): ");
        if (choice == "1") {
            console.line("Saved profile selected.");
            return {*saved, true};
        }
        if (choice == "2") return {create_and_save_profile(console, manager), false};
        if (choice == "3") {
            // After an unsuccessful deletion the loop shows the menu again from the copy in
            // memory, so option 1 still works even if the file has gone.
            if (delete_saved_profile(console, manager)) return {create_and_save_profile(console, manager), false};
            continue;
        }
        console.line("Please enter 1, 2, or 3.");
    }
}

domain::UserProfile choose_saved_translation_mode(Console& console, const UserProfileManager& manager,
                                                  const domain::UserProfile& profile) {
    for (;;) {
        console.line();
        console.line("Saved translation mode: " + format_translation_mode_name(profile.preferred_translation_mode()));
        console.line();
        console.line("Translation mode options:");
        console.line("1 - Use saved mode");
        console.line("2 - Choose another mode");
        const std::string choice = console.ask("Choose option (1/2): ");
        if (choice == "1") return profile;
        if (choice == "2") {
            const auto mode = choose_translation_mode(console);
            // The change goes into a new profile object and the one passed in stays untouched. The
            // caller must use the returned profile, or the newly chosen mode is lost for this run.
            auto updated = profile.with_translation_mode(mode.value());
            save_profile_safely(console, manager, updated);
            return updated;
        }
        console.line("Please enter 1 or 2.");
    }
}

void start_application(const ConsoleOptions& options) {
    ConsoleOutput output(*options.output);
    ConsoleInput input(options.input_fd);
    Console console(input, output);

    output.line(std::string(30, '='));
    output.line(Assistant::NAME + std::string(" started"));
    // This has to run before the settings are read, since variables from the .env file reach them
    // through the environment.
    load_nearest_dotenv();

    std::optional<AppSettings> settings;
    try {
        settings = AppSettings::from_environment();
    } catch (const ValueError& e) {
        output.line("Application cannot start.");
        output.line(std::string("Reason: ") + e.what());
        return;
    }

    const UserProfileManager manager(settings->user_profile().file_path);
    // Declared before the assistant: the objects it builds live no longer than the builder's registry.
    std::optional<ApplicationBuilder> builder;
    std::shared_ptr<Assistant> assistant;
    try {
        // Ctrl+C also stops the building, whose realtime connection may take long to open.
        InterruptibleWork interruptible;
        const StartupProfile startup = choose_user_profile(console, manager);
        domain::UserProfile profile = startup.profile;
        if (startup.should_confirm_translation_mode) profile = choose_saved_translation_mode(console, manager, profile);
        // The mode is taken from the profile only after the confirmation step, which may have
        // replaced it.
        const auto mode = domain::TranslationMode::from_value(profile.preferred_translation_mode());
        builder.emplace(*settings, input, output, options.audio_device);
        assistant = builder->build(profile, mode);
    } catch (const OperationInterrupted&) {
        // Cancelling has handlers of its own ahead of the general one, so that it is announced as
        // a cancelled start and not as a failure with a reason.
        output.line();
        output.line("Application start cancelled.");
        return;
    } catch (const InputClosed&) {
        output.line();
        output.line("Application start cancelled.");
        return;
    } catch (const std::exception& e) {
        output.line("Application cannot start.");
        output.line(std::string("Reason: ") + e.what());
        return;
    }

    // The interruptible scope ended with the try block, so the greeting and the command loop run
    // outside it.
    output.line();
    output.line(assistant->to_string());
    assistant->greet();
    assistant->ask();
}

}  // namespace quorvel::engine
