#pragma once

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "domain/languages/language.hpp"
#include "domain/translation/translation_mode.hpp"
#include "domain/users/user_profile.hpp"
#include "engine/dialogue/console_input.hpp"
#include "engine/dialogue/console_output.hpp"
#include "engine/users/user_profile_manager.hpp"
#include "infrastructure/media/audio_device.hpp"

namespace quorvel::engine {

// What the console runs on besides the environment: the terminal and the sound card. The program
// uses the defaults; a test harness may hand in another sound card.
struct ConsoleOptions {
    std::shared_ptr<infrastructure::AudioDevice> audio_device;  // null: the machine's own
    int input_fd = 0;
    std::ostream* output = &std::cout;
};

// The console mode: banner, settings, profile choice, composition, greeting and the command loop,
// until the user leaves or the start cannot go on. Prints its failures and returns normally.
void start_application(const ConsoleOptions& options = {});

// The outcome of the profile menu: the profile, and whether its saved mode is still to be confirmed.
struct StartupProfile {
    domain::UserProfile profile;
    bool should_confirm_translation_mode = false;
};

// The terminal of one console run: answers are read line by line and trimmed.
class Console {
public:
    Console(ConsoleInput& input, ConsoleOutput& output) : input_(&input), output_(&output) {}

    std::string ask(std::string_view prompt);
    void line(std::string_view text = {}) { output_->line(text); }

    ConsoleInput& input() const { return *input_; }
    ConsoleOutput& output() const { return *output_; }

private:
    ConsoleInput* input_;
    ConsoleOutput* output_;
};

StartupProfile choose_user_profile(Console& console, const UserProfileManager& manager);
void show_saved_profile(Console& console, const domain::UserProfile& profile);
domain::UserProfile create_and_save_profile(Console& console, const UserProfileManager& manager);
domain::UserProfile choose_saved_translation_mode(Console& console, const UserProfileManager& manager,
                                                  const domain::UserProfile& profile);
void save_profile_safely(Console& console, const UserProfileManager& manager, const domain::UserProfile& profile);
bool delete_saved_profile(Console& console, const UserProfileManager& manager);
std::string read_required_value(Console& console, std::string_view prompt, std::string_view field_name);
// The catalogue's languages other than the operator's Russian, in catalogue order.
std::vector<domain::LanguagePtr> get_customer_languages();
domain::LanguagePtr choose_customer_language(Console& console);
domain::TranslationMode choose_translation_mode(Console& console);
// "Realtime" for the realtime mode in any written form, "Classic" for everything else.
std::string format_translation_mode_name(std::string_view translation_mode);

}  // namespace quorvel::engine
