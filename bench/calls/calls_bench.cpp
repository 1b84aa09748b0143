// The latency a phone call's translated speech gains between the translation service and the
// operator's desktop: from the moment an audio delta of the phone party's translation reaches the
// call's bridge to the moment its frame arrives on the client participant's audio WebSocket.
//
// N calls run at once on the real server (its HTTP/WebSocket framework, the audio WebSocket route,
// the call service) with real phone bridges; the translation sessions are scripted in-process, the
// telephone side is a test gateway. Each call's session delivers a 20 ms delta every 20 ms in real
// time; a client per call reads its socket. Reported: the median, P95 and largest delay over all
// frames, in milliseconds. Meanwhile a prober asks the same server, one request every 20 ms, for
// GET /health and for one of the calls (GET /api/v1/calls/{id}) and reports their P50/P99 beside the
// goal: the server answers while its calls run.
//
// usage: calls_bench [--calls N] [--seconds S]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application/sip/sip_registration_service.hpp"
#include "backend/api/access_guards.hpp"
#include "backend/api/audio_websocket_routes.hpp"
#include "backend/api/call_routes.hpp"
#include "backend/calls/call_application_service.hpp"
#include "backend/http/http_app.hpp"
#include "backend/http/core_routes.hpp"
#include "backend/http/http_server.hpp"
#include "backend/realtime/sip_realtime_audio_bridge.hpp"
#include "common/logger.hpp"
#include "domain/auth/auth_account.hpp"
#include "engine/settings/app_settings.hpp"
#include "infrastructure/auth/sqlite_auth_account_repository.hpp"
#include "infrastructure/sip/in_memory_sip_registration_gateway.hpp"
#include "tests/application/sip/sip_services_fixture.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/scripted_translation_sessions.hpp"
#include "tests/support/security_services.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_call_gateway.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using namespace quorvel::testing;
using Clock = std::chrono::steady_clock;

namespace {

// 20 ms of a loud tone at 24 kHz, so that no gate silences it on the way.
Bytes delta_pcm(std::size_t offset) {
    Bytes out(480 * 2);
    for (std::size_t i = 0; i < 480; ++i) {
        const auto v = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 440.0 * double(offset + i) / 24000.0));
        out[2 * i] = static_cast<std::uint8_t>(v & 0xff);
        out[2 * i + 1] = static_cast<std::uint8_t>((static_cast<std::uint16_t>(v) >> 8) & 0xff);
    }
    return out;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::ceil(share * double(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

struct CallSide {
    std::string call_id;
    std::string client_id;
    std::shared_ptr<ScriptedTranslationSessions> sessions;
    std::mutex mutex;
    std::vector<Clock::time_point> sent;  // delivery time of each delta
    std::size_t samples_received = 0;     // 16 kHz samples seen on the socket so far
};

// Each 20 ms delta becomes 320 samples at 16 kHz on the socket, though the bridge's filters may cut
// the stream into pieces of other sizes: a frame is as late as the delta of its last sample.
constexpr std::size_t SAMPLES_PER_DELTA = 320;

}  // namespace

int main(int argc, char** argv) {
    int calls = 50;
    double seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    }
    set_log_sink([](std::string_view) {});

    TempDir dir;
    SipServices sip;
    const Uuid company_id = sip.add_company();
    const Uuid provider_id = sip.add_provider(company_id);
    const Uuid sip_account_id = sip.add_account(company_id, provider_id, "Front desk", "1001", "desk-secret");
    auto registrations = std::make_shared<application::SipRegistrationService>(
        sip.account_service, sip.provider_service, std::make_shared<infrastructure::InMemorySipRegistrationGateway>(),
        sip.clock);
    registrations->register_account(sip_account_id, company_id);

    auto accounts = std::make_shared<infrastructure::SQLiteAuthAccountRepository>(dir / "accounts.sqlite3");
    auto tokens = test_token_service(SystemWallClock::instance());
    const auto operator_account = domain::AuthAccount::create("op@bench.test", "Bench Operator", "argon2-hash",
                                                              domain::AuthAccountRole::OPERATOR, Uuid::random_v4(),
                                                              company_id);
    accounts->add(operator_account);
    const std::string token = tokens->create_access_token(operator_account.account_id().to_string(), "op@bench.test",
                                                          "operator", company_id.to_string(), false);

    const engine::AppSettings settings{"sk-bench"};
    std::mutex factories_mutex;
    std::map<std::string, std::shared_ptr<ScriptedTranslationSessions>> factories;
    auto manager = std::make_shared<domain::CallManager>();
    auto service = std::make_shared<CallApplicationService>(manager);
    // One company holds every call of the run: its shares are opened to the run's size.
    CallLimits limits = service->limits();
    limits.max_live_calls_per_company = std::max<std::size_t>(limits.max_live_calls_per_company, std::size_t(calls));
    limits.max_audio_connections_per_company =
        std::max<std::size_t>(limits.max_audio_connections_per_company, std::size_t(calls));
    service->configure_limits(limits);
    service->configure_telephony(CallTelephonyConfiguration{
        .gateway = std::make_shared<FullTestGateway>(),
        .sip_account_service = sip.account_service,
        .sip_provider_service = sip.provider_service,
        .sip_registration_service = registrations,
        .bridge_factory =
            [&](PhoneBridgeRequest request) {
                auto sessions = std::make_shared<ScriptedTranslationSessions>();
                {
                    std::lock_guard lock(factories_mutex);
                    factories[request.call->call_id_as_string()] = sessions;
                }
                return std::shared_ptr<CallPhoneBridge>(std::make_shared<SipRealtimeAudioBridge>(
                    request.call, request.media_session, &settings,
                    SipRealtimeAudioBridgeOptions{.session_factory = sessions}));
            },
    });

    auto guards = AccessGuards::from(create_current_account_dependency(accounts, tokens));
    auto app = std::make_shared<HttpApp>();
    auto registry = std::make_shared<AudioConnectionRegistry>();
    app->include_router(create_audio_websocket_router(registry, manager, guards.get_current_account,
                                                      guards.require_company_account, service,
                                                      AudioWebSocketRouterOptions{
                                                          .processor_registry =
                                                              std::make_shared<AudioTurnProcessorRegistry>(settings)}));
    add_health_route(*app, HealthInfo{.email_delivery_mode = "console", .call_telephony_mode = "sip"});
    app->include_router(create_call_router(service, guards.require_company_account, guards.require_company_management,
                                           guards.require_company_supervision));
    add_call_error_answers(*app);
    HttpServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.io_threads = 2;
    options.worker_threads = 4;
    HttpServer server(app, options);
    server.start();

    std::vector<std::unique_ptr<CallSide>> sides;
    for (int i = 0; i < calls; ++i) {
        const auto placed = service->create_outbound_call(OutboundCallRequest{
            .company_id = company_id,
            .operator_account_id = operator_account.account_id(),
            .sip_account_id = sip_account_id,
            .remote_number = "+421900" + std::to_string(100000 + i),
            .user_name = "Bench Operator",
            .source_language = "ru",
            .target_language = "de",
        });
        auto side = std::make_unique<CallSide>();
        side->call_id = placed.call_id();
        side->client_id = placed.to_dict()["metadata"]["client_participant_id"];
        sides.push_back(std::move(side));
    }
    // Every bridge up (the service reports it once running).
    for (auto& side : sides) {
        while (!service->await_active_sip_ai_bridge(side->call_id, std::chrono::seconds(15))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard lock(factories_mutex);
        side->sessions = factories.at(side->call_id);
    }

    std::vector<std::unique_ptr<WebSocketTestClient>> clients;
    for (auto& side : sides) {
        clients.push_back(std::make_unique<WebSocketTestClient>(
            server.port(), "/ws/calls/" + side->call_id + "/participants/" + side->client_id + "/audio",
            HeaderList{{"Authorization", "Bearer " + token}}, std::chrono::seconds(2)));
        clients.back()->read();  // connection.ready
        clients.back()->read();  // translation.audio.stream.start
    }

    std::mutex results_mutex;
    std::vector<double> delays_ms;
    std::vector<std::thread> readers;
    for (int i = 0; i < calls; ++i) {
        readers.emplace_back([&, i] {
            auto& side = *sides[i];
            // Ends when nothing has come for the client's time limit, after the last delta.
            for (;;) {
                const auto message = clients[i]->read();
                if (!message) break;
                if (!message->binary) continue;
                const auto now = Clock::now();
                std::lock_guard lock(side.mutex);
                side.samples_received += message->data.size() / 2;
                if (side.sent.empty() || side.samples_received == 0) continue;
                const std::size_t delta = std::min((side.samples_received - 1) / SAMPLES_PER_DELTA, side.sent.size() - 1);
                const double ms = std::chrono::duration<double, std::milli>(now - side.sent[delta]).count();
                std::lock_guard results(results_mutex);
                delays_ms.push_back(ms);
            }
        });
    }

    // The prober: one request every 20 ms for as long as the deltas flow, health and call reads in turn.
    std::atomic<bool> probing{true};
    std::vector<double> health_ms;
    std::vector<double> call_read_ms;
    std::size_t probe_failures = 0;
    std::thread prober([&] {
        HttpTestClient http(server.port());
        const HeaderList auth{{"Authorization", "Bearer " + token}};
        auto next_probe = Clock::now();
        for (std::size_t n = 0; probing.load(); ++n) {
            const bool health = n % 2 == 0;
            const std::string target = health ? "/health" : "/api/v1/calls/" + sides[n / 2 % sides.size()]->call_id;
            const auto started = Clock::now();
            int status = 0;
            try {
                status = http.get(target, health ? HeaderList{} : auth).status;
            } catch (const std::exception&) {
                status = 0;
            }
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            if (status != 200) ++probe_failures;
            (health ? health_ms : call_read_ms).push_back(ms);
            next_probe += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next_probe);
        }
    });

    const int ticks = static_cast<int>(seconds * 50);
    auto next = Clock::now();
    for (int tick = 0; tick < ticks; ++tick) {
        const Bytes pcm = delta_pcm(static_cast<std::size_t>(tick) * 480);
        for (auto& side : sides) {
            {
                std::lock_guard lock(side->mutex);
                side->sent.push_back(Clock::now());
            }
            side->sessions->deliver_audio("ru", pcm);
        }
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    probing.store(false);
    prober.join();
    for (auto& reader : readers) reader.join();
    for (auto& side : sides) service->complete_call(side->call_id);
    clients.clear();
    server.stop();
    service->close_telephony();

    const std::size_t sent = static_cast<std::size_t>(ticks) * sides.size();
    std::size_t samples = 0;
    for (auto& side : sides) samples += side->samples_received;
    std::printf("calls_bench: %d calls, %.1f s, %zu deltas delivered (%zu samples), %zu frames with %zu samples received\n",
                calls, seconds, sent, sent * SAMPLES_PER_DELTA, delays_ms.size(), samples);
    std::printf("delta to client frame: median %.2f ms, P95 %.2f ms, max %.2f ms (goal: P95 <= 40 ms)\n",
                percentile(delays_ms, 0.5), percentile(delays_ms, 0.95), percentile(delays_ms, 1.0));
    std::printf("GET /health while the calls run: %zu requests, P50 %.2f ms, P99 %.2f ms, max %.2f ms (goal: P99 <= 50 ms)\n",
                health_ms.size(), percentile(health_ms, 0.5), percentile(health_ms, 0.99), percentile(health_ms, 1.0));
    std::printf("GET /api/v1/calls/{id} while the calls run: %zu requests, P50 %.2f ms, P99 %.2f ms, max %.2f ms "
                "(goal: P99 <= 50 ms)\n",
                call_read_ms.size(), percentile(call_read_ms, 0.5), percentile(call_read_ms, 0.99),
                percentile(call_read_ms, 1.0));
    if (probe_failures > 0) std::printf("failed probe requests (not 200): %zu\n", probe_failures);
    if (samples < sent * SAMPLES_PER_DELTA) {
        // The bounded playback queue dropped pieces for clients that fell behind: later frames are
        // then matched to earlier deltas, and the delays above overstate the path's own delay.
        std::printf("warning: %.1f %% of the speech was dropped on the way; the machine could not keep up\n",
                    100.0 * (1.0 - double(samples) / double(sent * SAMPLES_PER_DELTA)));
    }
    return 0;
}
