// The realtime translation service's own delays, against a socket peer on loopback inside this
// process:
//  - capture to append: from the microphone callback handing over a 20 ms block to the peer reading
//    the "input_audio_buffer.append" that carries it;
//  - delta to speaker: from the peer sending a "response.output_audio.delta" of 0.1 s to the
//    service's write of it to the speaker.
// Both figures include the loopback socket and the peer's side, so they bound the service's own
// share from above (goal: P95 at most 5 ms each). One block or delta is in flight at a time.
//
// usage: realtime_service_bench [--samples N]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/logger.hpp"
#include "engine/realtime/realtime_translation_service.hpp"
#include "tests/support/fake_openai_server.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

// Arrival times of what each side saw, and a wake-up for the bench's thread.
struct Observed {
    std::mutex mutex;
    std::condition_variable changed;
    // Entry i belongs to block i, and entry i of writes to delta i. The bench relies on this
    // pairing when it subtracts start times.
    std::vector<Clock::time_point> appends;
    std::vector<Clock::time_point> writes;
    bool input_started = false;
    infrastructure::AudioInputCallback microphone;
    testing::FakeSocketOutput peer;
    bool peer_ready = false;

    template <typename P>
    void wait(P predicate) {
        std::unique_lock lock(mutex);
        changed.wait(lock, predicate);
    }
};

class BenchInput final : public infrastructure::AudioInputStream {
public:
    explicit BenchInput(Observed& o) : o_(o) {}
    // Flagged here and not in open_input, so the first block is handed over only once the service
    // has started its stream.
    void start() override {
        std::lock_guard lock(o_.mutex);
        o_.input_started = true;
        o_.changed.notify_all();
    }
    void stop() override {}
    void close() override {}

private:
    Observed& o_;
};

class BenchOutput final : public infrastructure::AudioOutputStream {
public:
    explicit BenchOutput(Observed& o) : o_(o) {}
    void start() override {}
    void stop() override {}
    void close() override {}
    void write(std::span<const std::uint8_t>) override {
        // Taken before the lock, so waiting for the mutex does not count as delay.
        const auto now = Clock::now();
        std::lock_guard lock(o_.mutex);
        o_.writes.push_back(now);
        o_.changed.notify_all();
    }

private:
    Observed& o_;
};

class BenchDevice final : public infrastructure::AudioDevice {
public:
    explicit BenchDevice(Observed& o) : o_(o) {}
    std::unique_ptr<infrastructure::AudioInputStream> open_input(const infrastructure::AudioStreamFormat&,
                                                                 infrastructure::AudioInputCallback callback) override {
        std::lock_guard lock(o_.mutex);
        // Kept for the main thread, which calls it in place of a sound card. It is stored before
        // the stream can be started, so input_started implies that it is set.
        o_.microphone = std::move(callback);
        return std::make_unique<BenchInput>(o_);
    }
    std::unique_ptr<infrastructure::AudioOutputStream> open_output(const infrastructure::AudioStreamFormat&) override {
        return std::make_unique<BenchOutput>(o_);
    }

private:
    Observed& o_;
};

class BenchPeer final : public testing::FakeSocketPeer {
public:
    explicit BenchPeer(Observed& o) : o_(o) {}
    void on_text(const std::string& data) override {
        const auto now = Clock::now();
        // Other messages from the service are skipped, or appends would no longer line up with the
        // blocks. The time is taken before this search, which keeps the scan out of the figure.
        if (data.find("\"input_audio_buffer.append\"") == std::string::npos) return;
        std::lock_guard lock(o_.mutex);
        o_.appends.push_back(now);
        o_.changed.notify_all();
    }

private:
    Observed& o_;
};

// Nearest rank over a sorted copy; values must not be empty. With 1000 values, p = 95 gives 0.95 *
// 999 + 0.5 = 949.55, so index 949.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void report(const char* name, const std::vector<double>& ms) {
    std::printf("%-20s samples=%zu  p50=%.3f ms  p95=%.3f ms  p99=%.3f ms  max=%.3f ms\n", name, ms.size(),
                percentile(ms, 50), percentile(ms, 95), percentile(ms, 99), *std::max_element(ms.begin(), ms.end()));
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t samples = 1000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--samples") == 0) samples = static_cast<std::size_t>(std::atol(argv[i + 1]));
    }
    set_log_sink([](std::string_view) {});  // the console lines are not what is measured

    // Declared before the server, device and service, which hold references to it, so it is
    // destroyed after them.
    Observed observed;
    testing::FakeOpenAIServer fake;
    fake.on_socket("/realtime", "model", [&](const testing::FakeHttpRequest&, testing::FakeSocketOutput output) {
        {
            std::lock_guard lock(observed.mutex);
            observed.peer = output;
            observed.peer_ready = true;
        }
        observed.changed.notify_all();
        return std::make_shared<BenchPeer>(observed);
    });
    ::setenv("OPENAI_BASE_URL", fake.base_url().c_str(), 1);

    auto device = std::make_shared<BenchDevice>(observed);
    engine::RealtimeTranslationService service(fake.api_key(), "gpt-realtime-2", "coral", device);
    service.connect();
    // translate_once lasts for the whole turn, so it runs on its own thread while this one plays
    // both the microphone and the remote server.
    auto turn = std::async(std::launch::async, [&] { return service.translate_once("ru", "en", {}, 600.0); });
    // Both are needed: input_started for the microphone callback, peer_ready for the sending end
    // used further down.
    observed.wait([&] { return observed.input_started && observed.peer_ready; });

    // 480 samples of 2 bytes, which is 20 ms at 24 kHz.
    const std::string block(480 * 2, '\x10');
    std::vector<double> capture_ms;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto start = Clock::now();
        observed.microphone(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()), 480);
        // For i = 0 this waits for the first append, and so on, so the next block starts only
        // after this one has arrived.
        observed.wait([&] { return observed.appends.size() > i; });
        capture_ms.push_back(std::chrono::duration<double, std::milli>(observed.appends[i] - start).count());
    }

    observed.peer.send(R"({"type":"input_audio_buffer.speech_stopped","item_id":"item_1"})");
    // 4800 bytes are 2400 samples, 0.1 s at 24 kHz. The message is built once, outside the timed
    // loop, so encoding it does not count.
    const std::string delta = R"({"type":"response.output_audio.delta","response_id":"resp_1","item_id":"item_2","delta":")" +
                              base64_encode(std::string(4800, '\x20')) + "\"}";
    std::vector<double> delta_ms;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto start = Clock::now();
        observed.peer.send(delta);
        // Counts on one speaker write per delta; with several, writes[i] would belong to an
        // earlier delta.
        observed.wait([&] { return observed.writes.size() > i; });
        delta_ms.push_back(std::chrono::duration<double, std::milli>(observed.writes[i] - start).count());
    }
    observed.peer.send(R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"item_1","transcript":"x"})");
    observed.peer.send(R"({"type":"response.done","response":{"status":"completed"}})");
    // Waits for the turn to end and rethrows what it threw, before the service is closed.
    turn.get();
    service.close();
    // Releases this copy of the sending end while the server still exists.
    observed.peer = {};

    report("capture -> append", capture_ms);
    report("delta -> speaker", delta_ms);
    return 0;
}
