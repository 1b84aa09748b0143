// The fake OpenAI service as a program of its own, for benchmarks and manual runs:
//   fake-openai-server [--port N] [--scenario file.json]
// It prints "listening <base url>" once ready and serves until SIGTERM or SIGINT.
//
// A scenario file is a JSON object, every key optional:
//   "api_key": the key clients must present;
//   "responses": {"text": answer text, "status": HTTP status, "delay_ms": wait before answering,
//                 "numbered": true to end the text with the request's number ("Fake translation 7."),
//                 as a translator answers each new piece of speech with new words};
//   "transcriptions": {"text": answer text, "status": HTTP status, "delay_ms": wait before answering};
//   "speech": {"seconds": length of the tone answered, "piece_bytes": size of each streamed piece,
//              "piece_delay_ms": wait before each piece, "status": HTTP status}; realtime speech
//              sessions answer the same tone in deltas of "piece_bytes" (without the waits), or an
//              "error" event for a failing status;
//   "realtime": {"refuse_status", "send_created", "send_updated", "answer_close",
//                "close_after_closed", "reply_to_audio", "max_message_bytes", "keep_records"}.

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/fake_openai_server.hpp"
#include "tests/support/fake_openai_speech.hpp"

using quorvel::Json;
using namespace quorvel::testing;

namespace {

int usage() {
    std::cerr << "usage: fake-openai-server [--port N] [--scenario file.json]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before the server's thread exists, so that only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    FakeOpenAIOptions options;
    Json scenario = Json::object();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            options.port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
        } else if (arg == "--scenario" && i + 1 < argc) {
            std::ifstream in(argv[++i]);
            if (!in) {
                std::cerr << "cannot read the scenario file\n";
                return 2;
            }
            try {
                scenario = Json::parse(in);
            } catch (const std::exception& e) {
                std::cerr << "the scenario file is not JSON: " << e.what() << "\n";
                return 2;
            }
        } else {
            return usage();
        }
    }
    try {
        if (scenario.contains("api_key")) options.api_key = scenario["api_key"].get<std::string>();
        FakeOpenAIServer server(options);
        if (scenario.contains("responses")) {
            const Json r = scenario["responses"];
            const std::string text = r.value("text", std::string("Fake translation."));
            const int status = r.value("status", 200);
            const int delay_ms = r.value("delay_ms", 0);
            const bool numbered = r.value("numbered", false);
            auto answered = std::make_shared<std::atomic<long long>>(0);
            server.on("POST", "/responses", [=](const FakeHttpRequest&) {
                std::string answer = text;
                if (numbered) {
                    if (!answer.empty() && answer.back() == '.') answer.pop_back();
                    answer.append(" ").append(std::to_string(++*answered)).append(".");
                }
                FakeHttpReply reply = status < 400 ? FakeHttpReply::text_response(answer)
                                                   : FakeHttpReply::error(status, "Scripted failure.");
                reply.delay = std::chrono::milliseconds(delay_ms);
                return reply;
            });
        }
        if (scenario.contains("transcriptions")) {
            const Json r = scenario["transcriptions"];
            const std::string text = r.value("text", std::string(FakeOpenAIServer::DEFAULT_TRANSCRIPTION));
            const int status = r.value("status", 200);
            const int delay_ms = r.value("delay_ms", 0);
            server.on("POST", "/audio/transcriptions", [=](const FakeHttpRequest&) {
                FakeHttpReply reply = status < 400 ? FakeHttpReply::transcription(text)
                                                   : FakeHttpReply::error(status, "Scripted failure.");
                reply.delay = std::chrono::milliseconds(delay_ms);
                return reply;
            });
        }
        if (scenario.contains("speech")) {
            const Json r = scenario["speech"];
            const double seconds = r.value("seconds", 0.1);
            const auto piece_bytes = r.value("piece_bytes", std::size_t{4096});
            const int piece_delay_ms = r.value("piece_delay_ms", 0);
            const int status = r.value("status", 200);
            std::string pcm;
            // The default tone lasts 0.1 s; longer answers repeat it.
            for (double made = 0.0; made < seconds - 1e-9; made += 0.1) pcm += FakeOpenAIServer::default_speech();
            server.on("POST", "/audio/speech", [=](const FakeHttpRequest&) {
                if (status >= 400) return FakeHttpReply::error(status, "Scripted failure.");
                FakeHttpReply reply = FakeHttpReply::speech(pcm, {piece_bytes});
                reply.chunk_delay = std::chrono::milliseconds(piece_delay_ms);
                return reply;
            });
            FakeSpeechAnswer answer;
            answer.audio_deltas.clear();
            if (status >= 400) {
                answer.error_event = Json{{"type", "error"}, {"error", {{"type", "server_error"}, {"message", "Scripted failure."}}}};
            } else {
                const std::size_t step = piece_bytes > 0 ? piece_bytes : pcm.size();
                for (std::size_t at = 0; at < pcm.size(); at += step) answer.audio_deltas.push_back(pcm.substr(at, step));
            }
            server.realtime_speech().set_default(answer);
        }
        if (scenario.contains("realtime")) {
            const Json r = scenario["realtime"];
            FakeRealtimeScript script;
            if (r.contains("refuse_status")) script.refuse_status = r["refuse_status"].get<int>();
            script.send_created = r.value("send_created", script.send_created);
            script.send_updated = r.value("send_updated", script.send_updated);
            script.answer_close = r.value("answer_close", script.answer_close);
            script.close_after_closed = r.value("close_after_closed", script.close_after_closed);
            script.reply_to_audio = r.value("reply_to_audio", script.reply_to_audio);
            script.keep_records = r.value("keep_records", script.keep_records);
            script.max_message_bytes = r.value("max_message_bytes", script.max_message_bytes);
            server.set_realtime_script(script);
        }
        std::cout << "listening " << server.base_url() << std::endl;
        int signal = 0;
        sigwait(&stop_signals, &signal);
    } catch (const std::exception& e) {
        std::cerr << "fake-openai-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
