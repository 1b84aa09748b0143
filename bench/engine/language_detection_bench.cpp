// Detections per second of the console's language check on texts of 100 characters in each of the
// six languages (goal: at least 200,000 per second on one core). One thread, so the figure is the
// rate of one core.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/text.hpp"
#include "engine/dialogue/language_detection_service.hpp"

namespace {

// A sentence of the language repeated and cut to exactly 100 code points.
std::string hundred_characters(const std::string& sentence) {
    std::u32string out;
    const std::u32string piece = quorvel::text::to_code_points(sentence + " ");
    while (out.size() < 100) out += piece;
    out.resize(100);
    return quorvel::text::from_code_points(out);
}

const std::vector<std::pair<const char*, std::string>>& texts() {
    static const std::vector<std::pair<const char*, std::string>> all{
        {"ru", hundred_characters("Здравствуйте, я вас хорошо слышу, скажите, почему нужно ждать до завтра?")},
        {"sk", hundred_characters("Dobrý deň, prosím, môžem sa opýtať, prečo to ešte nie je hotové? Ďakujem.")},
        {"en", hundred_characters("Hello, can you hear me? I would like to know why this is not ready yet, please.")},
        {"de", hundred_characters("Guten Tag, ich kann Sie hören. Warum ist das noch nicht fertig? Danke schön.")},
        {"pl", hundred_characters("Dzień dobry, słyszę pana. Dlaczego to jeszcze nie jest gotowe? Dziękuję bardzo.")},
        {"bg", hundred_characters("Добър ден, чувам ви добре. Защо това още не е готово? Благодаря ви много.")},
    };
    return all;
}

void BM_DetectHundredCharacters(benchmark::State& state) {
    const quorvel::engine::LanguageDetectionService service;
    const auto& [code, text] = texts()[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) {
        auto result = service.detect(text);
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(code);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DetectHundredCharacters)->DenseRange(0, 5);

void BM_DetectAllSixInTurn(benchmark::State& state) {
    const quorvel::engine::LanguageDetectionService service;
    std::size_t i = 0;
    for (auto _ : state) {
        auto result = service.detect(texts()[i++ % 6].second);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DetectAllSixInTurn);

}  // namespace

BENCHMARK_MAIN();
