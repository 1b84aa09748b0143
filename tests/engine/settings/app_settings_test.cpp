/*
 * Checks how AppSettings turns environment variables into typed settings: defaults, overrides, and
 * the order in which bad values are refused. Tests that read the environment open a ScopedEnv, let
 * set_only fix the exact set of variables, then call from_environment and compare getters or the
 * text of the ConfigurationError. The refusals are table driven, so a RefusalCase row holds the
 * variables to set and the one message expected. The last test leaves the environment alone and
 * calls validate on instances built directly.
 */
#include "engine/settings/app_settings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/error_message.hpp"
#include "tests/support/scoped_env.hpp"

namespace quorvel::engine {
namespace {

using testing::ScopedEnv;

// set_only clears exactly these names, so a variable the engine reads but this list lacks would
// leak in from the shell that runs the tests and could change a default. A new setting needs its
// variable added here as well.
const std::vector<std::string> kVariables = {
    "OPENAI_API_KEY",        "OPENAI_TEXT_MODEL",          "OPENAI_TRANSCRIPTION_MODEL",
    "OPENAI_TTS_MODEL",      "OPENAI_TTS_VOICE",           "OPENAI_REALTIME_MODEL",
    "OPENAI_REALTIME_VOICE", "AUDIO_SAMPLE_RATE",          "AUDIO_CHANNELS",
    "AUDIO_RECORDING_DURATION_SECONDS", "OPERATOR_RECORDING_PATH", "CUSTOMER_RECORDING_PATH",
    "OPERATOR_TRANSLATION_AUDIO_PATH", "CUSTOMER_TRANSLATION_AUDIO_PATH", "TRANSLATION_HISTORY_FILE",
    "USER_PROFILE_FILE", "OPENAI_TEXT_REASONING_EFFORT", "OPENAI_REALTIME_TRANSCRIPTION_MODEL"};

// Only the given variables are set; every other engine variable is absent.
void set_only(ScopedEnv& env, const std::map<std::string, std::string>& values) {
    // Clearing has to come before setting, since the reverse order would wipe the values just
    // given. An empty map therefore leaves every listed variable unset, which is not the same as
    // set to an empty string.
    for (const auto& name : kVariables) env.unset(name);
    for (const auto& [name, value] : values) env.set(name, value);
}

TEST(AppSettingsTest, OnlyTheKeyGivesEveryDefault) {
    ScopedEnv env;
    // Surrounding blanks are stripped from the key, while the other variables stay unset so that
    // each getter below must fall back to its default.
    set_only(env, {{"OPENAI_API_KEY", "  key-with-blanks  "}});
    const auto s = AppSettings::from_environment();
    EXPECT_EQ(s.api_key(), "key-with-blanks");
    // Models the locked SDK lists without an announced shutdown date.
    EXPECT_EQ(s.ai().model, "gpt-5.4-mini");
    EXPECT_EQ(s.ai().reasoning_effort, "none");
    EXPECT_EQ(s.audio().sample_rate, 16000);
    EXPECT_EQ(s.audio().channels, 1);
    EXPECT_EQ(s.audio().recording_duration_seconds, 20);
    EXPECT_EQ(s.audio().operator_recording_path, "temp/operator_voice.wav");
    EXPECT_EQ(s.audio().customer_recording_path, "temp/customer_voice.wav");
    EXPECT_EQ(s.audio().operator_translation_audio_path, "temp/translated_for_operator.pcm");
    EXPECT_EQ(s.audio().customer_translation_audio_path, "temp/translated_for_customer.pcm");
    EXPECT_EQ(s.speech_recognition().model, "gpt-transcribe");
    EXPECT_EQ(s.speech_recognition().realtime_model, "gpt-live-transcribe");
    // Voice synthesis and realtime have different default models but share the voice "coral", so
    // swapped voices would go unnoticed here. The next test catches that with "alloy" and "verse".
    EXPECT_EQ(s.voice_synthesis().model, "gpt-realtime-2.1-mini");
    EXPECT_EQ(s.voice_synthesis().voice, "coral");
    EXPECT_EQ(s.realtime().model, "gpt-realtime-2");
    EXPECT_EQ(s.realtime().voice, "coral");
    EXPECT_EQ(s.history().file_path, "translation_history.json");
    EXPECT_EQ(s.user_profile().file_path, "user_profile.json");
}

TEST(AppSettingsTest, EveryVariableReplacesItsDefault) {
    ScopedEnv env;
    // The values all differ, so a variable wired to the wrong field fails at least one check. Some
    // carry blanks or a sign on purpose: " text-m " becomes "text-m", " 8000 " becomes 8000 and
    // "+2" becomes 2, whereas paths are stored exactly as given.
    set_only(env, {{"OPENAI_API_KEY", "k"},
                   {"OPENAI_TEXT_MODEL", " text-m "},
                   {"OPENAI_TRANSCRIPTION_MODEL", "stt-m"},
                   {"OPENAI_TEXT_REASONING_EFFORT", " low "},
                   {"OPENAI_REALTIME_TRANSCRIPTION_MODEL", " live-m "},
                   {"OPENAI_TTS_MODEL", "tts-m"},
                   {"OPENAI_TTS_VOICE", "alloy"},
                   {"OPENAI_REALTIME_MODEL", "rt-m"},
                   {"OPENAI_REALTIME_VOICE", "verse"},
                   {"AUDIO_SAMPLE_RATE", " 8000 "},
                   {"AUDIO_CHANNELS", "+2"},
                   {"AUDIO_RECORDING_DURATION_SECONDS", "7"},
                   {"OPERATOR_RECORDING_PATH", ""},
                   {"CUSTOMER_RECORDING_PATH", " c.wav "},
                   {"OPERATOR_TRANSLATION_AUDIO_PATH", "o.pcm"},
                   {"CUSTOMER_TRANSLATION_AUDIO_PATH", "c.pcm"},
                   {"TRANSLATION_HISTORY_FILE", " history.json "},
                   {"USER_PROFILE_FILE", "dir/profile.json"}});
    const auto s = AppSettings::from_environment();
    EXPECT_EQ(s.ai().model, "text-m");
    EXPECT_EQ(s.speech_recognition().model, "stt-m");
    EXPECT_EQ(s.ai().reasoning_effort, "low");
    EXPECT_EQ(s.speech_recognition().realtime_model, "live-m");
    EXPECT_EQ(s.voice_synthesis().model, "tts-m");
    EXPECT_EQ(s.voice_synthesis().voice, "alloy");
    EXPECT_EQ(s.realtime().model, "rt-m");
    EXPECT_EQ(s.realtime().voice, "verse");
    EXPECT_EQ(s.audio().sample_rate, 8000);
    EXPECT_EQ(s.audio().channels, 2);
    EXPECT_EQ(s.audio().recording_duration_seconds, 7);
    EXPECT_EQ(s.audio().operator_recording_path, "");  // audio paths are not validated
    EXPECT_EQ(s.audio().customer_recording_path, " c.wav ");  // paths keep their blanks
    EXPECT_EQ(s.audio().operator_translation_audio_path, "o.pcm");
    EXPECT_EQ(s.audio().customer_translation_audio_path, "c.pcm");
    EXPECT_EQ(s.history().file_path, " history.json ");
    EXPECT_EQ(s.user_profile().file_path, "dir/profile.json");
}

// One row of the refusal table. The name becomes the suffix of the generated test name, so it must
// be unique within the table and a valid identifier part, without blanks or dashes. The message is
// compared in full, so rewording an error in the engine means editing the matching rows.
struct RefusalCase {
    const char* name;
    std::map<std::string, std::string> values;
    const char* message;
};

class AppSettingsRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Only one error can be reported per call, so a row with two bad variables shows which rule runs
// first. The lambda drops the returned settings, because only the exception matters here.
TEST_P(AppSettingsRefusalTest, ReportsExactlyTheFirstFailingRule) {
    ScopedEnv env;
    set_only(env, GetParam().values);
    EXPECT_EQ(testing::error_message<ConfigurationError>([] { AppSettings::from_environment(); }), GetParam().message);
}

const std::map<std::string, std::string> kKey = {{"OPENAI_API_KEY", "k"}};

// Adds a valid key so that a row can reach the rules that run after the key check. The map is
// taken by value and changed as a copy, and insert keeps existing entries, so a row giving its own
// OPENAI_API_KEY would not be overwritten.
std::map<std::string, std::string> with_key(std::map<std::string, std::string> values) {
    values.insert(kKey.begin(), kKey.end());
    return values;
}

// The rows pin three stages: the key, then integer parsing, then validation. With an empty text
// model and channels "y", the channels message wins because parsing comes first. A set but empty
// variable does not fall back to its default: an empty sample rate is "not an integer" and an
// empty model is refused. The huge negative rate passes parsing and fails only the
// greater-than-zero rule. The paths "", ".", "/" and "./" are refused because they have no final
// name.
INSTANTIATE_TEST_SUITE_P(
    Rules, AppSettingsRefusalTest,
    ::testing::Values(
        RefusalCase{"EmptyEnvironment", {}, "OPENAI_API_KEY was not found in the environment."},
        RefusalCase{"BlankKey", {{"OPENAI_API_KEY", "  \t "}}, "OPENAI_API_KEY was not found in the environment."},
        RefusalCase{"KeyBeforeIntegers", {{"AUDIO_CHANNELS", "two"}}, "OPENAI_API_KEY was not found in the environment."},
        RefusalCase{"EmptySampleRate", with_key({{"AUDIO_SAMPLE_RATE", ""}}), "AUDIO_SAMPLE_RATE must contain an integer."},
        RefusalCase{"WordChannels", with_key({{"AUDIO_CHANNELS", "two"}}), "AUDIO_CHANNELS must contain an integer."},
        RefusalCase{"FractionalDuration", with_key({{"AUDIO_RECORDING_DURATION_SECONDS", "2.5"}}),
                    "AUDIO_RECORDING_DURATION_SECONDS must contain an integer."},
        RefusalCase{"IntegersReadInOrder", with_key({{"AUDIO_SAMPLE_RATE", "x"}, {"AUDIO_CHANNELS", "y"}}),
                    "AUDIO_SAMPLE_RATE must contain an integer."},
        RefusalCase{"ParsingBeforeValidation", with_key({{"OPENAI_TEXT_MODEL", ""}, {"AUDIO_CHANNELS", "y"}}),
                    "AUDIO_CHANNELS must contain an integer."},
        RefusalCase{"HugeNegativeRate", with_key({{"AUDIO_SAMPLE_RATE", "-99999999999999999999999"}}),
                    "Audio sample rate must be greater than zero."},
        RefusalCase{"EmptyTextModel", with_key({{"OPENAI_TEXT_MODEL", ""}, {"OPENAI_REALTIME_MODEL", ""}}),
                    "Text AI model cannot be empty."},
        RefusalCase{"ZeroRate", with_key({{"AUDIO_SAMPLE_RATE", "0"}}), "Audio sample rate must be greater than zero."},
        RefusalCase{"ZeroChannels", with_key({{"AUDIO_CHANNELS", "0"}}), "Audio channels value must be greater than zero."},
        RefusalCase{"NegativeDuration", with_key({{"AUDIO_RECORDING_DURATION_SECONDS", "-5"}}),
                    "Recording duration must be greater than zero."},
        RefusalCase{"BlankRecognitionModel", with_key({{"OPENAI_TRANSCRIPTION_MODEL", " "}}),
                    "Speech recognition model cannot be empty."},
        RefusalCase{"BlankRealtimeTranscriptionModel", with_key({{"OPENAI_REALTIME_TRANSCRIPTION_MODEL", " "}}),
                    "Realtime transcription model cannot be empty."},
        RefusalCase{"BlankTtsModel", with_key({{"OPENAI_TTS_MODEL", " "}}), "Voice synthesis model cannot be empty."},
        RefusalCase{"BlankTtsVoice", with_key({{"OPENAI_TTS_VOICE", "   "}}), "Voice synthesis voice cannot be empty."},
        RefusalCase{"BlankRealtimeModel", with_key({{"OPENAI_REALTIME_MODEL", ""}}), "Realtime model cannot be empty."},
        RefusalCase{"BlankRealtimeVoice", with_key({{"OPENAI_REALTIME_VOICE", ""}}), "Realtime voice cannot be empty."},
        RefusalCase{"EmptyHistoryPath", with_key({{"TRANSLATION_HISTORY_FILE", ""}}), "History file path cannot be empty."},
        RefusalCase{"DotHistoryPath", with_key({{"TRANSLATION_HISTORY_FILE", "."}}), "History file path cannot be empty."},
        RefusalCase{"RootHistoryPath", with_key({{"TRANSLATION_HISTORY_FILE", "/"}}), "History file path cannot be empty."},
        RefusalCase{"DotSlashProfilePath", with_key({{"USER_PROFILE_FILE", "./"}}), "User profile file path cannot be empty."},
        RefusalCase{"HistoryBeforeProfile", with_key({{"TRANSLATION_HISTORY_FILE", ""}, {"USER_PROFILE_FILE", ""}}),
                    "History file path cannot be empty."}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The path rule looks at the text alone: "a/" passes because it still names "a", and a single
// blank counts as a name, unlike a blank model. No folder has to exist, and the path comes back
// unchanged, including its trailing slash.
TEST(AppSettingsTest, PathsWithAFinalNamePassWhetherOrNotTheyExist) {
    for (const std::string path : {"a/", "../x.json", "/no/such/folder/h.json", " "}) {
        ScopedEnv env;
        set_only(env, with_key({{"TRANSLATION_HISTORY_FILE", path}}));
        EXPECT_EQ(AppSettings::from_environment().history().file_path, path);
    }
}

TEST(AppSettingsTest, AWholeNumberBeyondRangeIsStillANumber) {
    ScopedEnv env;
    // The value has twenty digits and exceeds even an unsigned 64-bit integer, so it cannot be
    // parsed by a plain conversion. It is clamped to the largest int instead of being reported as
    // a non-integer, and then passes the greater-than-zero rule.
    set_only(env, with_key({{"AUDIO_RECORDING_DURATION_SECONDS", "99999999999999999999"}}));
    EXPECT_EQ(AppSettings::from_environment().audio().recording_duration_seconds, std::numeric_limits<int>::max());
}

TEST(AppSettingsTest, ValidateChecksABuiltInstance) {
    // A key alone is enough, which shows that the built-in defaults satisfy every rule that
    // validate applies.
    EXPECT_NO_THROW(AppSettings("k").validate());
    AudioSettings audio;
    audio.channels = 0;
    // The empty braces leave the second argument at its default, so the zero channel count is the
    // only broken rule and the message can be predicted.
    EXPECT_EQ(testing::error_message<ConfigurationError>([&] { AppSettings("k", {}, audio).validate(); }),
              "Audio channels value must be greater than zero.");
}

}  // namespace
}  // namespace quorvel::engine
