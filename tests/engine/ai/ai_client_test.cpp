#include "engine/ai/ai_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "engine/ai/translator.hpp"
#include "infrastructure/openai/openai_errors.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"

namespace quorvel::engine {
namespace {

using testing::FakeHttpReply;
using testing::FakeOpenAIServer;
using namespace std::chrono_literals;
namespace openai = infrastructure::openai;

const std::string kClassic =
    "Ты профессиональный переводчик для операторов колл-центра. Переводи с языка Russian на язык English. "
    "Переводи только текущую фразу. Предыдущие реплики используй только для понимания контекста, имён, "
    "местоимений и терминов. Не повторяй предыдущие реплики. Сохраняй смысл, имена, числа и деловой тон. "
    "Не добавляй объяснения, комментарии, кавычки или вступления. Возвращай только готовый перевод.";

const std::string kContinuation =
    "Ты профессиональный синхронный переводчик для телефонного разговора в колл-центре. Переводи с языка Russian "
    "на язык English. Текущий входной текст — это только НОВАЯ часть длинной продолжающейся реплики. Часть "
    "перевода уже могла быть произнесена получателю вслух. Используй предыдущий исходный текст и уже "
    "произнесённый перевод для грамматики и смысла. Верни ТОЛЬКО перевод новой части, который естественно "
    "продолжает уже произнесённый перевод. Никогда не повторяй уже произнесённые слова. Не начинай предложение "
    "заново. Не исправляй задним числом уже произнесённый перевод. Не пересказывай весь накопленный смысл. Не "
    "добавляй слова, которых ещё нет в новой исходной части, кроме минимально необходимых для грамматики "
    "целевого языка. Не добавляй объяснения, комментарии, кавычки или вступления. Возвращай только новый текст "
    "для немедленного TTS.";

ContextRecord record(const std::string& original, const std::string& translated) {
    return {{"original", original}, {"translated", translated}};
}

class AIClientTest : public ::testing::Test {
protected:
    AIClientTest() { env_.set("OPENAI_BASE_URL", fake_.base_url()); }

    AIClient client(openai::OpenAIHttpLimits limits = {}) { return AIClient(fake_.api_key(), "gpt-test", limits); }

    FakeOpenAIServer fake_;
    testing::ScopedEnv env_;
};

TEST_F(AIClientTest, SendsExactlyTheFiveFieldsAndReturnsTheTrimmedAnswer) {
    fake_.enqueue_reply("/responses", FakeHttpReply::text_response("  Hello there \n"));
    testing::LogCapture log;
    EXPECT_EQ(client().translate("  Привет  ", " Russian ", "English "), "Hello there");
    const Json body = fake_.requests().at(0).json();
    EXPECT_EQ(body, (Json{{"model", "gpt-test"},
                          {"instructions", kClassic},
                          {"input", "Текущая фраза для перевода:\nПривет"},
                          {"store", false},
                          {"max_output_tokens", 200}}));
    const auto lines = log.starting_with("[translation-ai]");
    ASSERT_EQ(lines.size(), 2u);
    // Code points, not bytes: the Cyrillic input is 34 characters.
    EXPECT_EQ(lines[0], "[translation-ai] request_start model=gpt-test instructions_chars=" +
                            std::to_string(text::length(kClassic)) + " input_chars=34 max_output_tokens=200");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("\\[translation-ai\\] request_done model=gpt-test request_ms=\\d+\\.\\d "
                                                      "instructions_chars=\\d+ input_chars=34 output_chars=11")))
        << lines[1];
}

TEST_F(AIClientTest, OnlyAReasoningModelIsToldItsReasoningEffort) {
    struct Case {
        const char* model;
        const char* effort;
        std::optional<std::string> sent;
    };
    // A reasoning model would spend the 200 tokens on reasoning and answer nothing without it;
    // other models refuse the field.
    const std::vector<Case> cases{{"gpt-5.4-mini", "none", "none"}, {"gpt-6.1-sol", "low", "low"},
                                  {"o4-mini", "none", "none"},      {"gpt-4.1-mini", "none", std::nullopt},
                                  {"gpt-5.4-mini", " ", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.effort);
        fake_.enqueue_reply("/responses", FakeHttpReply::text_response("Hello"));
        EXPECT_EQ(AIClient(fake_.api_key(), c.model, {}, c.effort).translate("Привет", "Russian", "English"), "Hello");
        const Json body = fake_.requests().back().json();
        if (c.sent) {
            EXPECT_EQ(body["reasoning"], (Json{{"effort", *c.sent}}));
        } else {
            EXPECT_FALSE(body.contains("reasoning")) << body.dump();
        }
        EXPECT_EQ(body["max_output_tokens"], 200);
    }
}

TEST_F(AIClientTest, BuildsTheClassicAndContinuationInputs) {
    struct Case {
        const char* name;
        TranslationContext context;
        std::string input;
        bool continuation;
    };
    const TranslationContext six = {record("o1", "t1"), record("o2", "t2"), record("o3", "t3"),
                                    record("o4", "t4"), record("o5", "t5"), record("o6", "t6")};
    const Case cases[] = {
        {"empty", {}, "Текущая фраза для перевода:\nфраза", false},
        {"blanks only", {std::string("  "), std::string("")}, "Текущая фраза для перевода:\nфраза", false},
        {"six records keep the last four",
         six,
         "Предыдущие реплики для понимания контекста:\nОригинал: o3\nПеревод: t3\n\nОригинал: o4\nПеревод: t4\n\n"
         "Оригинал: o5\nПеревод: t5\n\nОригинал: o6\nПеревод: t6\n\nТекущая фраза для перевода:\nфраза",
         false},
        {"a blank record is skipped, not replaced",
         {record("o1", "t1"), record("o2", "t2"), record(" ", ""), record("o4", ""), std::string(" c5 ")},
         "Предыдущие реплики для понимания контекста:\nОригинал: o2\nПеревод: t2\n\nОригинал: o4\nПеревод: \n\n"
         "Контекст: c5\n\nТекущая фраза для перевода:\nфраза",
         false},
        {"telephone marker",
         {std::string("раз"), std::string("LIVE TELEPHONE INTERPRETATION CONTINUATION. Already spoken in English: one"),
          std::string("два")},
         "Режим: продолжение уже идущего синхронного перевода.\n\nУже обработанный исходный текст:\nраз два\n\n"
         "Состояние уже произнесённого перевода:\nLIVE TELEPHONE INTERPRETATION CONTINUATION. Already spoken in "
         "English: one\n\nНОВЫЙ исходный фрагмент, который нужно перевести сейчас:\nфраза\n\nОтвет: только НОВОЕ "
         "продолжение перевода. Не повторяй уже произнесённую часть.",
         true},
        {"upper-case mode with blanks, record then later marker",
         {ContextRecord{{"original", "a"}, {"translated", "Hello"}, {"mode", "  REALTIME_CONTINUATION "}},
          std::string("x LIVE TRANSLATION CONTINUATION later")},
         "Режим: продолжение уже идущего синхронного перевода.\n\nУже обработанный исходный текст:\na\n\n"
         "Состояние уже произнесённого перевода:\nx LIVE TRANSLATION CONTINUATION later\n\nНОВЫЙ исходный "
         "фрагмент, который нужно перевести сейчас:\nфраза\n\nОтвет: только НОВОЕ продолжение перевода. Не "
         "повторяй уже произнесённую часть.",
         true},
        {"record sets the spoken state",
         {ContextRecord{{"original", "a"}, {"translated", "Hello"}, {"mode", "realtime_continuation"}}},
         "Режим: продолжение уже идущего синхронного перевода.\n\nУже обработанный исходный текст:\na\n\n"
         "Состояние уже произнесённого перевода:\nLIVE TRANSLATION CONTINUATION. Already spoken translation: "
         "Hello\n\nНОВЫЙ исходный фрагмент, который нужно перевести сейчас:\nфраза\n\nОтвет: только НОВОЕ "
         "продолжение перевода. Не повторяй уже произнесённую часть.",
         true},
        {"eight sources show the last six",
         {std::string("s1"), std::string("s2"), std::string("s3"), std::string("s4"), std::string("s5"),
          std::string("s6"), std::string("s7"), std::string("s8"), std::string("LIVE TRANSLATION CONTINUATION")},
         "Режим: продолжение уже идущего синхронного перевода.\n\nУже обработанный исходный текст:\ns3 s4 s5 s6 s7 "
         "s8\n\nСостояние уже произнесённого перевода:\nLIVE TRANSLATION CONTINUATION\n\nНОВЫЙ исходный фрагмент, "
         "который нужно перевести сейчас:\nфраза\n\nОтвет: только НОВОЕ продолжение перевода. Не повторяй уже "
         "произнесённую часть.",
         true},
        {"lower-case marker is no marker",
         {std::string("live translation continuation")},
         "Предыдущие реплики для понимания контекста:\nКонтекст: live translation continuation\n\nТекущая фраза для "
         "перевода:\nфраза",
         false},
    };
    for (const auto& c : cases) {
        fake_.enqueue_reply("/responses", FakeHttpReply::text_response("ok"));
        client().translate("фраза", "Russian", "English", c.context);
        const Json body = fake_.requests().back().json();
        EXPECT_EQ(body["input"], c.input) << c.name;
        EXPECT_EQ(body["instructions"], c.continuation ? kContinuation : kClassic) << c.name;
    }
}

TEST_F(AIClientTest, ABlankAnswerIsLoggedAsDoneAndThenRefused) {
    fake_.enqueue_reply("/responses", FakeHttpReply::text_response(" \n "));
    testing::LogCapture log;
    EXPECT_EQ(testing::error_message<ValueError>([&] { client().translate("a", "b", "c"); }), "AI-модель вернула пустой ответ.");
    const auto lines = log.starting_with("[translation-ai]");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("request_done"), std::string::npos);
    EXPECT_NE(lines[1].find("output_chars=0"), std::string::npos);
}

TEST_F(AIClientTest, FailuresWriteOneLineAndPropagateWithinTheLimit) {
    struct Case {
        FakeHttpReply reply;
        const char* type;
    };
    const Case cases[] = {
        {FakeHttpReply::error(401, "Incorrect API key provided."), "AuthenticationError"},
        {FakeHttpReply::error(500, "boom"), "InternalServerError"},
        {FakeHttpReply{.stall = true}, "APITimeoutError"},
    };
    for (const auto& c : cases) {
        fake_.enqueue_reply("/responses", c.reply);
        testing::LogCapture log;
        try {
            client({.request_timeout = 300ms}).translate("a", "b", "c");
            ADD_FAILURE() << c.type << " did not fail";
        } catch (const openai::OpenAIError& e) {
            EXPECT_EQ(e.error_type(), c.type);
        }
        const auto lines = log.starting_with("[translation-ai]");
        ASSERT_EQ(lines.size(), 2u) << c.type;
        EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string("\\[translation-ai\\] request_failed model=gpt-test "
                                                                       "request_ms=\\d+\\.\\d error_type=") + c.type)))
            << lines[1];
    }
}

TEST_F(AIClientTest, AWrongKeyFailsWithoutTheKeyInAnyTextOrLine) {
    const std::string sentinel = "SENTINEL-key-do-not-print-8a7b6c5d";
    testing::LogCapture log;
    AIClient wrong(sentinel, "gpt-test");
    try {
        wrong.translate("a", "b", "c");
        FAIL() << "a wrong key was accepted";
    } catch (const openai::OpenAIError& e) {
        EXPECT_EQ(e.error_type(), "AuthenticationError");
        EXPECT_EQ(std::string(e.what()).find(sentinel), std::string::npos);
        EXPECT_EQ(std::string(e.what()).find(sentinel.substr(sentinel.size() - 8)), std::string::npos);
    }
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(sentinel.substr(sentinel.size() - 8)), std::string::npos) << line;
    }
}

TEST_F(AIClientTest, RefusesBadArgumentsBeforeAnyRequest) {
    auto c = client();
    EXPECT_EQ(testing::error_message<ValueError>([&] { c.translate(" ", "b", "c"); }), "text cannot be empty.");
    EXPECT_EQ(testing::error_message<ValueError>([&] { c.translate("a", "", "c"); }), "source_language cannot be empty.");
    EXPECT_EQ(testing::error_message<ValueError>([&] { c.translate("a", "b", "\t"); }), "target_language cannot be empty.");
    EXPECT_EQ(testing::error_message<ValueError>([&] { c.generate_text(" ", "x"); }),
              "Инструкции для AI-модели не могут быть пустыми.");
    EXPECT_EQ(testing::error_message<ValueError>([&] { c.generate_text("x", " "); }), "Нельзя отправить модели пустой текст.");
    EXPECT_EQ(testing::error_message<ValueError>([&] { AIClient("", "m"); }), "API-ключ OpenAI не передан.");
    // The client alone does not compare the languages.
    fake_.enqueue_reply("/responses", FakeHttpReply::text_response("same"));
    EXPECT_EQ(c.translate("a", "Russian", "russian"), "same");
    EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(AIClientTest, TwoThreadsTranslateAtOnce) {
    fake_.on("POST", "/responses", [](const testing::FakeHttpRequest& r) {
        const std::string input = r.json()["input"];
        return FakeHttpReply::text_response("T:" + input.substr(input.rfind('\n') + 1));
    });
    auto c = client();
    std::string first, second;
    std::thread a([&] { first = c.translate("one", "Russian", "English"); });
    std::thread b([&] { second = c.translate("two", "Russian", "English"); });
    a.join();
    b.join();
    EXPECT_EQ(first, "T:one");
    EXPECT_EQ(second, "T:two");
}

// A client that answers what it was told to, recording what it was asked.
class ScriptedClient : public TranslationClient {
public:
    std::string answer = "ok";
    std::vector<std::string> calls;
    std::string translate(const std::string& text, const std::string& source, const std::string& target,
                          const TranslationContext& context) override {
        calls.push_back(text + "|" + source + "|" + target + "|" + std::to_string(context.size()));
        return answer;
    }
};

TEST(TranslatorTest, ValidatesTheRequestAndTheAnswer) {
    auto scripted = std::make_shared<ScriptedClient>();
    Translator translator(scripted);
    scripted->answer = "  Hallo  ";
    EXPECT_EQ(translator.translate(" hi ", " English ", " German ", {std::string("ctx")}), "Hallo");
    EXPECT_EQ(scripted->calls.back(), "hi|English|German|1");

    EXPECT_EQ(testing::error_message<ValueError>([&] { translator.translate("hi", "Russian", "russian"); }),
              "Source and target languages must be different.");
    // Full case folding: ß folds to ss.
    EXPECT_EQ(testing::error_message<ValueError>([&] { translator.translate("hi", "STRASSE", "straße"); }),
              "Source and target languages must be different.");
    EXPECT_EQ(testing::error_message<ValueError>([&] { translator.translate("", "a", "b"); }), "text cannot be empty.");
    EXPECT_EQ(testing::error_message<ValueError>([&] { translator.translate("x", " ", "b"); }),
              "source_language cannot be empty.");
    EXPECT_EQ(testing::error_message<ValueError>([&] { translator.translate("x", "a", ""); }),
              "target_language cannot be empty.");
    EXPECT_EQ(scripted->calls.size(), 1u);
    scripted->answer = " \n";
    EXPECT_EQ(testing::error_message<ValueError>([&] { translator.translate("x", "a", "b"); }),
              "Translation client returned empty text.");
    EXPECT_EQ(testing::error_message<TypeError>([] { Translator(nullptr); }), "ai_client must implement TranslationClient.");
}

TEST_F(AIClientTest, TranslatorPassesClientFailuresOnUnchanged) {
    fake_.enqueue_reply("/responses", FakeHttpReply::error(429, "slow down"));
    Translator translator(std::make_shared<AIClient>(fake_.api_key(), "gpt-test"));
    try {
        translator.translate("a", "b", "c");
        FAIL() << "a refused request returned";
    } catch (const openai::OpenAIStatusError& e) {
        EXPECT_EQ(e.error_type(), "RateLimitError");
    }
}

}  // namespace
}  // namespace quorvel::engine
