#include "engine/audio/speech_recognizer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <vector>

#include "common/text.hpp"
#include "engine/audio/recognition_prompt.hpp"
#include "infrastructure/openai/openai_errors.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::engine {
namespace {

using testing::FakeHttpReply;
using testing::FakeOpenAIServer;
namespace openai = infrastructure::openai;
namespace prompt = recognition_prompt;

const std::string kRussianRule =
    "Аудиозапись содержит речь на русском языке. Точно запиши только фактически произнесённые слова русскими "
    "буквами. Не переводи речь. Не пересказывай её. Не исправляй смысл фразы. Не добавляй слова, которых не "
    "слышно. Если отдельное слово неразборчиво, не заменяй его похожим по смыслу словом. Сохраняй имена, числа, "
    "отрицания, вопросы и порядок слов настолько точно, насколько это позволяет запись.";
const std::string kTruthRule =
    "Главный источник истины — только текущая аудиозапись. Контекст ниже может содержать ошибки и используется "
    "лишь как подсказка для имён, терминов и непрерывности речи. Не копируй слова из контекста, если они не "
    "подтверждаются текущим аудио.";
const std::string kClosing =
    "Верни только итоговый текст услышанной речи без пояснений, заголовков, кавычек и служебных комментариев.";

std::string repeated(const std::string& unit, std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) s += unit;
    return s;
}

class SpeechRecognizerTest : public ::testing::Test {
protected:
    SpeechRecognizerTest() {
        env_.set("OPENAI_BASE_URL", fake_.base_url());
        audio_ = dir_.path() / "turn 1.wav";
        std::ofstream(audio_, std::ios::binary) << std::string("RIFF\0\0\0\0WAVEdata", 16) << std::string(64, '\x7f');
    }

    SpeechRecognizer recognizer() const { return SpeechRecognizer(fake_.api_key(), " gpt-test "); }

    std::string file_bytes() const {
        std::ifstream in(audio_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    FakeOpenAIServer fake_;
    testing::ScopedEnv env_;
    testing::TempDir dir_;
    std::filesystem::path audio_;
};

TEST_F(SpeechRecognizerTest, UploadsTheFileUnderItsOwnNameWithExactlyFourFields) {
    fake_.enqueue_reply("/audio/transcriptions", FakeHttpReply::transcription("  Привет,\n мир  "));
    testing::LogCapture log;
    EXPECT_EQ(recognizer().transcribe(audio_, "ru"), "Привет,\n мир");
    ASSERT_EQ(fake_.request_count(), 1u);
    const auto request = fake_.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/audio/transcriptions");
    const auto parts = request.multipart();
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].name, "model");
    EXPECT_EQ(parts[0].body, "gpt-test");
    EXPECT_FALSE(parts[0].file_name);
    EXPECT_EQ(parts[1].name, "file");
    EXPECT_EQ(parts[1].file_name, "turn 1.wav");
    EXPECT_EQ(parts[1].content_type, "audio/wav");
    EXPECT_TRUE(parts[1].body == file_bytes());
    EXPECT_EQ(parts[2].name, "language");
    EXPECT_EQ(parts[2].body, "ru");
    EXPECT_EQ(parts[3].name, "prompt");
    // Without hints: the rule, the source-of-truth rule and the closing instruction, nothing more.
    EXPECT_EQ(parts[3].body, kRussianRule + "\n\n" + kTruthRule + "\n\n" + kClosing);
    EXPECT_EQ(log.starting_with("Recognition language code:"), std::vector<std::string>{"Recognition language code: ru"});
    EXPECT_TRUE(std::filesystem::exists(audio_));
}

TEST_F(SpeechRecognizerTest, ResolvesLanguagesThroughTheCatalogueOnly) {
    for (const char* name : {"Russian", "русский", "RU", "на русском"}) {
        SCOPED_TRACE(name);
        recognizer().transcribe(audio_, name);
        const auto parts = fake_.requests().back().multipart();
        EXPECT_EQ(parts[2].body, "ru");
        EXPECT_TRUE(text::starts_with(parts[3].body, kRussianRule));
    }
    recognizer().transcribe(audio_, "Deutsch");
    EXPECT_EQ(fake_.requests().back().multipart()[2].body, "de");
    EXPECT_TRUE(text::starts_with(fake_.requests().back().multipart()[3].body, "Die Audiodatei enthält deutsche Sprache."));
    const std::size_t sent = fake_.request_count();

    EXPECT_EQ(testing::error_message<ValueError>([&] { recognizer().transcribe(audio_, "uk"); }),
              "Неподдерживаемый язык для распознавания: 'uk'. Допустимые коды: ru, sk, en, de, pl, bg.");
    EXPECT_EQ(testing::error_message<ValueError>([&] { recognizer().transcribe(audio_, "  "); }),
              "Неподдерживаемый язык для распознавания: '  '. Допустимые коды: ru, sk, en, de, pl, bg.");
    // A language object from outside the catalogue passes the catalogue but not the recogniser.
    const auto klingon = std::make_shared<const domain::Language>("tlh", "Klingon", "tlhIngan", "Клингонский", "tlh");
    EXPECT_EQ(testing::error_message<ValueError>([&] { recognizer().transcribe(audio_, klingon); }),
              "Неподдерживаемый код языка для распознавания: 'tlh'. Допустимые коды: ru, sk, en, de, pl, bg.");
    EXPECT_EQ(fake_.request_count(), sent);
    EXPECT_EQ(SpeechRecognizer::supported_language_codes(), (std::vector<std::string>{"ru", "sk", "en", "de", "pl", "bg"}));
}

TEST_F(SpeechRecognizerTest, BadPathsFailBeforeAnyRequest) {
    const auto missing = dir_.path() / "missing.wav";
    const auto empty = dir_.path() / "empty.wav";
    std::ofstream(empty).close();
    EXPECT_EQ(testing::error_message<NotFoundError>([&] { recognizer().transcribe(missing, "ru"); }),
              "Аудиофайл не найден: " + missing.string());
    EXPECT_EQ(testing::error_message<ValueError>([&] { recognizer().transcribe(empty, "ru"); }),
              "Аудиофайл пуст: " + empty.string());
    EXPECT_EQ(testing::error_message<ValueError>([&] { recognizer().transcribe(dir_.path(), "ru"); }),
              "Указанный путь не является файлом: " + dir_.path().string());
    // The file is checked before the language.
    EXPECT_EQ(testing::error_message<NotFoundError>([&] { recognizer().transcribe(missing, "uk"); }),
              "Аудиофайл не найден: " + missing.string());
    EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(SpeechRecognizerTest, RefusesAnswersWithoutText) {
    struct Case {
        FakeHttpReply reply;
        std::string message;
    };
    const Case cases[] = {
        {FakeHttpReply::transcription(" \n\t "), "Распознавание завершилось, но текст не был получен."},
        {FakeHttpReply::json(Json{{"text", 42}}), "Ответ распознавателя не содержит строкового поля text."},
        {FakeHttpReply::json(Json{{"words", Json::array()}}), "Ответ распознавателя не содержит строкового поля text."},
    };
    for (const auto& c : cases) {
        fake_.enqueue_reply("/audio/transcriptions", c.reply);
        std::string message;
        try {
            recognizer().transcribe(audio_, "en");
        } catch (const Error& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
    }
}

TEST_F(SpeechRecognizerTest, ServiceFailuresPassUnchangedWithoutTheKey) {
    fake_.enqueue_reply("/audio/transcriptions", FakeHttpReply::error(400, "Invalid file format.", "invalid_request_error"));
    try {
        recognizer().transcribe(audio_, "en");
        FAIL() << "no error";
    } catch (const openai::OpenAIStatusError& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_NE(std::string(e.what()).find("Invalid file format."), std::string::npos);
    }
    const SpeechRecognizer wrong_key("sk-wrong-key-that-must-not-leak");
    try {
        wrong_key.transcribe(audio_, "en");
        FAIL() << "no error";
    } catch (const openai::OpenAIStatusError& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_EQ(std::string(e.what()).find("sk-wrong-key-that-must-not-leak"), std::string::npos) << e.what();
    }
}

TEST_F(SpeechRecognizerTest, RefusesAnEmptyKeyOrModel) {
    EXPECT_EQ(testing::error_message<ValueError>([] { SpeechRecognizer("  "); }),
              "API-ключ OpenAI не передан в SpeechRecognizer.");
    EXPECT_EQ(testing::error_message<ValueError>([&] { SpeechRecognizer(fake_.api_key(), " \t"); }),
              "Модель распознавания речи не может быть пустой.");
    EXPECT_EQ(SpeechRecognizer(fake_.api_key()).model(), "gpt-transcribe");
}

TEST_F(SpeechRecognizerTest, OneInstanceServesSeveralThreadsAtOnce) {
    fake_.on("POST", "/audio/transcriptions", [](const testing::FakeHttpRequest& request) {
        // Echo the prompt's previous hypothesis so that every caller can see its own answer.
        const std::string prompt_text = request.multipart().at(3).body;
        const auto at = prompt_text.find("\nturn-");
        FakeHttpReply reply = FakeHttpReply::transcription(prompt_text.substr(at + 1, prompt_text.find('\n', at + 1) - at - 1));
        reply.delay = std::chrono::milliseconds(20);
        return reply;
    });
    const SpeechRecognizer shared = recognizer();
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 6; ++i) {
        answers.push_back(std::async(std::launch::async, [&, i] {
            return shared.transcribe(audio_, "en", "turn-" + std::to_string(i));
        }));
    }
    for (int i = 0; i < 6; ++i) EXPECT_EQ(answers[static_cast<std::size_t>(i)].get(), "turn-" + std::to_string(i));
}

TEST(RecognitionPromptTest, NormalisesTheHintsAndKeepsTheEndOfALongPrompt) {
    const auto& english = *domain::LanguageRegistry::ENGLISH;
    const std::string english_rule(*prompt::language_prompt("en"));

    // Eight phrases, one of them blank: the blank goes first, then only the last six remain.
    const std::vector<std::string> eight{"one", "two", "  ", "three", "four\n\tfive", "six", "seven", "eight"};
    EXPECT_EQ(prompt::build(english, std::nullopt, eight),
              english_rule + "\n\n" + kTruthRule + "\n\nПредыдущие реплики разговора:\n1. two\n2. three\n3. four five\n"
                                                   "4. six\n5. seven\n6. eight\n\n" + kClosing);

    const std::string hypothesis = "  Hello \r\n  world\t ";
    EXPECT_EQ(prompt::build(english, hypothesis, std::vector<std::string>{}),
              english_rule + "\n\n" + kTruthRule +
                  "\n\nПредыдущая предварительная гипотеза этой же текущей реплики:\nHello world\nПроверь её по текущей "
                  "полной аудиозаписи. Исправь неверно распознанные слова, не повторяй фрагменты и верни одну цельную "
                  "транскрипцию.\n\n" + kClosing);
    EXPECT_EQ(prompt::build(english, " \n ", std::nullopt), english_rule + "\n\n" + kTruthRule + "\n\n" + kClosing);

    // Characters, not bytes: a Cyrillic phrase of 800 keeps its last 500 letters.
    const std::string long_phrase = repeated("а", 300) + repeated("б", 500);
    EXPECT_EQ(prompt::normalize_context(std::vector<std::string>{long_phrase}), std::vector<std::string>{repeated("б", 500)});
    const std::string long_hypothesis = repeated("x", 500) + repeated("я", 1000);
    EXPECT_EQ(prompt::normalize_previous_text(long_hypothesis), repeated("я", 1000));

    // Six phrases of 500 and a hypothesis of 1000 make the prompt far too long: its start goes, the
    // closing instruction stays.
    const std::vector<std::string> six(6, repeated("ж", 500));
    const std::string built = prompt::build(*domain::LanguageRegistry::RUSSIAN, repeated("з", 1000), six);
    EXPECT_EQ(text::length(built), prompt::MAX_PROMPT_CHARACTERS);
    EXPECT_TRUE(text::ends_with(built, "\n\n" + kClosing));
    EXPECT_EQ(built.find(kTruthRule), std::string::npos);
    EXPECT_NE(built.find("6. " + repeated("ж", 500)), std::string::npos);

    // Just too long: only the beginning of the language rule is lost.
    const std::vector<std::string> four{repeated("ж", 500), repeated("ж", 500), repeated("ж", 500), repeated("ж", 100)};
    const std::string cut = prompt::build(*domain::LanguageRegistry::RUSSIAN, repeated("з", 1000), four);
    EXPECT_EQ(text::length(cut), prompt::MAX_PROMPT_CHARACTERS);
    const auto truth_at = cut.find(kTruthRule);
    ASSERT_NE(truth_at, std::string::npos);
    const std::string kept_rule = cut.substr(0, truth_at);
    EXPECT_LT(kept_rule.size(), kRussianRule.size());
    EXPECT_TRUE(text::ends_with(kRussianRule + "\n\n", kept_rule));
}

TEST(RecognitionPromptTest, EveryCatalogueLanguageHasARuleInItsOwnLanguage) {
    const std::vector<std::pair<std::string, std::string>> openings{
        {"ru", "Аудиозапись содержит речь на русском языке."},
        {"sk", "Zvukový záznam obsahuje reč v slovenskom jazyku."},
        {"en", "The audio contains speech in English."},
        {"de", "Die Audiodatei enthält deutsche Sprache."},
        {"pl", "Nagranie zawiera wypowiedź w języku polskim."},
        {"bg", "Аудиозаписът съдържа реч на български език."},
    };
    for (const auto& [code, opening] : openings) {
        EXPECT_TRUE(text::starts_with(prompt::language_rule(*domain::LanguageRegistry::resolve(code)), opening)) << code;
    }
    const domain::Language klingon("tlh", "Klingon", "tlhIngan", "Клингонский", "tlh");
    EXPECT_EQ(prompt::language_rule(klingon),
              "The audio contains speech in Klingon. Transcribe only the words actually spoken in Klingon. Do not "
              "translate, summarize, paraphrase, complete, or improve the sentence. Do not invent words that are not "
              "supported by the audio. Do not replace unclear words with meaning-related guesses. Preserve names, "
              "numbers, negations, questions, and word order as accurately as possible.");
}

}  // namespace
}  // namespace quorvel::engine
