#include "backend/api/audio_websocket_routes.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/api/audio_turns.hpp"
#include "backend/api/call_routes.hpp"
#include "backend/api/company_connection_share.hpp"
#include "backend/calls/call_records.hpp"
#include "backend/http/http_error.hpp"
#include "backend/http/worker_pool.hpp"
#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "domain/call/call_participant.hpp"
#include "domain/call/call_session.hpp"

namespace quorvel::backend {

namespace {

constexpr std::size_t MAX_TURN_SIZE_BYTES = 26214400;
constexpr const char* DEFAULT_AUDIO_FORMAT = "webm";
// Translated speech waiting for a slow desktop: the oldest piece gives way, so that it hears the
// newest speech rather than an ever later one.
constexpr std::size_t PLAYBACK_QUEUE_PIECES = 48;
// The operator's microphone diagnostic prints on the first frame and then every this many.
constexpr std::int64_t DIAGNOSTIC_EVERY_FRAMES = 250;

constexpr const char* SUPPORTED_MESSAGES = "Supported messages: ping, stop, close, audio.turn.start and audio.turn.stop.";

// The largest frames a client sends. Text carries only short commands; audio comes in blocks of a
// few milliseconds, the largest being one second of operator PCM, all that the phone bridge takes.
// Anything larger closes the connection (1009) on its frame header, before it is read or parsed.
constexpr std::size_t MAX_TEXT_FRAME_BYTES = 1024;
constexpr std::size_t MAX_BINARY_FRAME_BYTES = 32000;

void log_diag(const std::string& line) { log_line("[operator-audio-diag] " + line); }

const char* python_bool(bool value) { return value ? "True" : "False"; }

// The kind of a failure as the diagnostic names it.
std::string error_type_name(const std::exception& error) {
    if (dynamic_cast<const ValueError*>(&error)) return "ValueError";
    if (dynamic_cast<const TypeError*>(&error)) return "TypeError";
    if (dynamic_cast<const StateError*>(&error)) return "StateError";
    if (dynamic_cast<const NotFoundError*>(&error)) return "NotFoundError";
    if (dynamic_cast<const IoError*>(&error)) return "IoError";
    return "Error";
}

std::string http_error_text(const HttpError& error) {
    return error.detail().is_string() ? error.detail().get<std::string>() : std::string(error.what());
}

std::string exception_text(const std::string& code, const std::string& message) {
    Json payload = Json::object();
    payload["type"] = "error";
    payload["error"] = code;
    payload["message"] = message;
    return payload.dump();
}

std::string typed(const char* type) { return Json{{"type", type}}.dump(); }

struct Refusal {
    std::uint16_t close_code;
    std::string error;
    std::string message;
    std::string reason;
};

class CallAudioWebSocket;

// The admitted connections of each call, so that the end of a call reaches them. The call service
// announces a call's end on any of its threads; each connection hears of it on its own strand.
class LiveAudioConnections {
public:
    void add(const std::string& call_id, const std::shared_ptr<CallAudioWebSocket>& connection,
             const std::shared_ptr<WebSocketSession>& session) {
        std::lock_guard lock(mutex_);
        by_call_.emplace(call_id, Entry{connection.get(), connection, session});
    }

    void remove(const std::string& call_id, const CallAudioWebSocket* connection) {
        std::lock_guard lock(mutex_);
        const auto [first, last] = by_call_.equal_range(call_id);
        for (auto it = first; it != last; ++it) {
            if (it->second.key == connection) {
                by_call_.erase(it);
                return;
            }
        }
    }

    // Every connection of the call looks at its call again, on its strand.
    void call_released(const std::string& call_id) const;

private:
    struct Entry {
        const CallAudioWebSocket* key;
        std::weak_ptr<CallAudioWebSocket> connection;
        std::weak_ptr<WebSocketSession> session;
    };
    mutable std::mutex mutex_;
    std::unordered_multimap<std::string, Entry> by_call_;
};

// What the routes of all connections share.
struct AudioRoutes {
    std::shared_ptr<AudioConnectionRegistry> registry;
    std::shared_ptr<domain::CallManager> call_manager;
    CurrentAccountDependency get_current_account;
    CurrentAccountDependency require_company_account;
    std::shared_ptr<CallApplicationService> call_service;
    AudioWebSocketRouterOptions options;
    std::shared_ptr<const AudioTurnServices> turns;
    std::shared_ptr<LiveAudioConnections> live;
    // One company's open connections are bounded by its share, as its calls are.
    std::shared_ptr<CompanyConnectionShare> connection_share = std::make_shared<CompanyConnectionShare>();
};

// Translated speech for the desktop and when the bridge produced it (seconds of the route's clock).
struct PlaybackPiece {
    std::string pcm;
    double produced_at;
};

// What admission found, on the worker that ran it.
struct Admission {
    std::optional<Refusal> refusal;
    domain::CallSessionPtr call;
    domain::CallParticipantPtr participant;
    std::shared_ptr<CallPhoneBridge> bridge;
    bool bridge_starting = false;
    std::optional<domain::AuthAccount> account;
    // The company's place this connection holds while it is open.
    std::shared_ptr<const void> connection_place;
};

// One connection. Every member is touched on the session's strand, except the playback flag, which
// the bridge's thread reads.
class CallAudioWebSocket final : public WebSocketHandler, public std::enable_shared_from_this<CallAudioWebSocket> {
public:
    explicit CallAudioWebSocket(std::shared_ptr<const AudioRoutes> routes) : routes_(std::move(routes)) {}

    void on_open(WebSocketSession& session) override {
        const auto& request = session.request();
        try {
            call_id_ = domain::CallId::restore(request.path_param("call_id"));
            participant_id_ = domain::ParticipantId::restore(request.path_param("participant_id"));
        } catch (const std::exception& e) {
            refuse(session, Refusal{4000, "invalid_identity", e.what(), "Invalid call identity."});
            return;
        }
        // The account is read from the database off the event loop, and a phone call's bridge that
        // is still starting is waited for on it: the client's messages wait in the socket meanwhile.
        auto hold = std::make_shared<ReadingHold>(session.hold_reading());
        auto admission = std::make_shared<Admission>();
        auto self = shared_from_this();
        auto socket = session.shared_from_this();
        session.run_blocking([self, admission, request] { self->admit(*admission, request); },
                             [self, admission, socket, hold](std::exception_ptr error) {
                                 self->admitted(*socket, admission, error, hold);
                             });
    }

    void on_text(WebSocketSession& session, std::string text) override {
        if (!admitted_ || closed_) return;
        const std::string trimmed = text::strip(text);
        // Parsed once, for the phone call's check and for the command itself.
        const std::optional<Json> message = json_of(trimmed);
        if (is_turn_control(trimmed, message)) {
            // On a phone call the bridge owns the media and there are no turns.
            return;
        }
        if (trimmed.empty()) {
            session.send_text(exception_text("empty_text_message", "Text message cannot be empty."));
            return;
        }
        const std::string command = text::casefold(trimmed);
        if (command == "ping") {
            session.send_text(typed("pong"));
            return;
        }
        if ((command == "stop" || command == "audio.turn.stop") && turns_) {
            turns_->stop_turn();
            return;
        }
        if (command == "close") {
            session.send_text(typed("connection.closing"));
            end_connection(session, 1000, "Connection closed by client.");
            return;
        }
        if (!message) {
            session.send_text(exception_text("unsupported_message", SUPPORTED_MESSAGES));
            return;
        }
        if (!message->is_object()) {
            session.send_text(exception_text("invalid_message", "JSON message must contain an object."));
            return;
        }
        const auto type = message->find("type");
        if (turns_ && type != message->end() && type->is_string()) {
            if (*type == "audio.turn.start") {
                turns_->start_turn(*message);
                return;
            }
            if (*type == "audio.turn.stop") {
                turns_->stop_turn();
                return;
            }
        }
        session.send_text(exception_text("unsupported_message", "Unsupported JSON message type."));
    }

    void on_binary(WebSocketSession& session, std::string bytes) override {
        if (!admitted_ || closed_) return;
        if (!phone_call_) {
            if (!turns_) return;
            try {
                turns_->audio_frame(bytes);
            } catch (const std::exception& e) {
                // The turn file cannot be written: the connection ends; a new one may start clean.
                log_diag("turn audio failed call=" + call_id_->as_string() + ": " + e.what());
                end_connection(session, 1011, "Internal server error.");
            }
            return;
        }
        if (!audio_input_) {
            if (pcm_frames_ != -1) {
                log_diag("pcm_rejected call=" + call_id_->as_string() + " role=" + role_ +
                         " bridge_present=" + python_bool(bridge_ != nullptr) +
                         " chunk_bytes=" + std::to_string(bytes.size()));
                pcm_frames_ = -1;
            }
            return;
        }
        if (!pace_operator_audio(session, bytes.size())) return;
        ++pcm_frames_;
        pcm_bytes_ += static_cast<std::int64_t>(bytes.size());
        if (pcm_frames_ == 1 || pcm_frames_ % DIAGNOSTIC_EVERY_FRAMES == 0) {
            log_diag("pcm call=" + call_id_->as_string() + " chunks=" + std::to_string(pcm_frames_) +
                     " bytes=" + std::to_string(pcm_bytes_) + " last_chunk_bytes=" + std::to_string(bytes.size()));
        }
        try {
            bridge_->submit_operator_pcm16(
                ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        } catch (const std::exception& e) {
            log_diag("submit_error call=" + call_id_->as_string() + " error=" + error_type_name(e) + ": " + e.what());
            // The desktop sent what the bridge cannot take: the connection ends; a new one may start clean.
            end_connection(session, 1011, "Operator audio was refused.");
        }
    }

    void on_close(WebSocketSession& session, const WebSocketCloseInfo&) override {
        closed_ = true;
        teardown(session);
    }

    // The call has finished or left the live registry: the connection ends as one refused at
    // admission would. A call that is merely paused keeps its connections.
    void end_if_call_over(WebSocketSession& session) {
        if (!admitted_ || closed_) return;
        if (!routes_->call_manager->contains(*call_id_)) {
            end_with(session, Refusal{4004, "call_not_found", "Call session was not found: " + call_id_->as_string() + ".",
                                      "Call was not found."});
            return;
        }
        if (!call_->is_finished()) return;
        std::string message = "Call has already finished.";
        try {
            call_->ensure_active();
        } catch (const StateError& e) {
            message = e.what();
        }
        end_with(session, Refusal{4009, "call_not_active", message, "Call is not active."});
    }

private:
    // Whether the operator's frame may go on to the bridge. Excess is dropped and reported at most
    // once a second; a sender that keeps on far ahead of real time loses the connection.
    bool pace_operator_audio(WebSocketSession& session, std::size_t bytes) {
        if (!pacer_) pacer_.emplace(routes_->options.operator_audio_pacing, clock());
        const auto verdict = pacer_->admit(bytes);
        if (verdict == RealTimePacer::Verdict::pass) return true;
        const std::string counts = " dropped_chunks=" + std::to_string(pacer_->dropped_chunks()) +
                                   " dropped_bytes=" + std::to_string(pacer_->dropped_bytes());
        if (verdict == RealTimePacer::Verdict::give_up) {
            log_diag("paced_close call=" + call_id_->as_string() + counts);
            end_connection(session, 1008, "Operator audio runs ahead of real time.");
            return false;
        }
        const double now = clock().now();
        if (!last_pacing_report_ || now - *last_pacing_report_ >= 1.0) {
            last_pacing_report_ = now;
            log_diag("paced call=" + call_id_->as_string() + counts);
        }
        return false;
    }

    const MonotonicClock& clock() const {
        return routes_->options.clock ? *routes_->options.clock : SteadyMonotonicClock::instance();
    }

    void end_with(WebSocketSession& session, const Refusal& refusal) {
        log_diag("ending call=" + call_id_->as_string() + " role=" + role_ + " code=" +
                 std::to_string(refusal.close_code) + " reason=" + refusal.message);
        session.send_text(exception_text(refusal.error, refusal.message));
        end_connection(session, refusal.close_code, refusal.reason);
    }

    // The account is asked about again and again while the connection lasts, off the strand: the
    // database may be slow, and the connection's messages go on meanwhile.
    void watch_account(WebSocketSession& session) {
        if (!routes_->options.account_standing || !account_ || closed_) return;
        std::weak_ptr<CallAudioWebSocket> weak = weak_from_this();
        std::weak_ptr<WebSocketSession> weak_session = session.weak_from_this();
        account_check_ = session.post_after(routes_->options.account_check_interval, [weak, weak_session] {
            const auto self = weak.lock();
            const auto open_session = weak_session.lock();
            if (self && open_session) self->check_account(*open_session);
        });
    }

    void check_account(WebSocketSession& session) {
        end_if_call_over(session);
        if (closed_) return;
        auto verdict = std::make_shared<std::optional<std::string>>();
        auto self = shared_from_this();
        auto socket = session.shared_from_this();
        session.run_blocking(
            [standing = routes_->options.account_standing, account = *account_, verdict] {
                *verdict = standing(account);
            },
            [self, socket, verdict](std::exception_ptr error) {
                if (self->closed_) return;
                if (error) {
                    // A store that cannot answer now says nothing about the account: asked again later.
                    log_diag("account check failed call=" + self->call_id_->as_string());
                } else if (*verdict) {
                    self->end_with(*socket, Refusal{4003, "authentication_failed", **verdict, **verdict});
                    return;
                }
                self->watch_account(*socket);
            });
    }

    // The server ends the connection itself: the participant is disconnected now, not once the
    // client has answered the close frame (which a stalled or vanished client never does).
    void end_connection(WebSocketSession& session, std::uint16_t code, std::string reason) {
        closed_ = true;
        teardown(session);
        session.close(code, std::move(reason));
    }

    void teardown(WebSocketSession& session) {
        if (!admitted_ || torn_down_) return;
        torn_down_ = true;
        connection_place_.reset();
        account_check_.cancel();
        routes_->live->remove(call_id_->as_string(), this);
        // Every step runs whatever an earlier one did.
        try {
            log_diag("closed call=" + call_id_->as_string() + " role=" + role_ +
                     " pcm_chunks=" + std::to_string(pcm_frames_) + " pcm_bytes=" + std::to_string(pcm_bytes_));
        } catch (const std::exception&) {
        }
        playback_closed_.store(true);
        if (playback_token_ != 0) {
            try {
                // Only this connection's own handler: a newer connection's stays installed.
                bridge_->remove_desktop_playback_handler(playback_token_);
            } catch (const std::exception& e) {
                log_diag("playback handler removal failed call=" + call_id_->as_string() + ": " + e.what());
            }
        }
        playback_queue_.clear();
        if (turns_) {
            try {
                turns_->teardown();
            } catch (const std::exception& e) {
                log_diag("turn teardown failed call=" + call_id_->as_string() + ": " + e.what());
            }
        }
        try {
            if (routes_->registry->disconnect(AudioConnectionKey{*call_id_, *participant_id_}, &session) &&
                call_->participant_manager()->contains(*participant_id_)) {
                call_->participant_manager()->disconnect(*participant_id_);
            }
        } catch (const std::exception& e) {
            log_diag("disconnect failed call=" + call_id_->as_string() + ": " + e.what());
        }
        // After the socket has left the registry, so that no speaker makes the participant a new
        // speech session that nobody would remove. What it was still to hear stops; a newer
        // connection of it hears that it did (this closing socket no longer can in any case).
        if (const auto& streams = routes_->turns->speech_streams) {
            try {
                streams->remove(*call_id_, *participant_id_);
            } catch (const std::exception& e) {
                log_diag("speech removal failed call=" + call_id_->as_string() + ": " + e.what());
            }
        }
    }

    static void refuse(WebSocketSession& session, const Refusal& refusal) {
        session.send_text(exception_text(refusal.error, refusal.message));
        session.close(refusal.close_code, refusal.reason);
    }

    static std::optional<Json> json_of(const std::string& trimmed) {
        try {
            return Json::parse(trimmed);
        } catch (const Json::parse_error&) {
            return std::nullopt;
        }
    }

    bool is_turn_control(const std::string& trimmed, const std::optional<Json>& message) const {
        if (!phone_call_) return false;
        const std::string folded = text::casefold(trimmed);
        if (folded == "stop" || folded == "audio.turn.stop" || folded == "audio.turn.start") return true;
        if (!message || !message->is_object()) return false;
        const auto type = message->find("type");
        if (type == message->end() || !type->is_string()) return false;
        const std::string kind = text::casefold(text::strip(type->get<std::string>()));
        return kind == "audio.turn.start" || kind == "audio.turn.stop";
    }

    // On a worker: the checks in their order, the first that fails refusing; then, for a phone call,
    // its bridge.
    void admit(Admission& out, const HttpRequest& request) const {
        const auto& r = *routes_;
        try {
            r.get_current_account(request);
        } catch (const HttpError& e) {
            const std::string text = http_error_text(e);
            out.refusal = Refusal{4003, "authentication_failed", text, text};
            return;
        }
        try {
            out.call = r.call_manager->get_session(*call_id_);
        } catch (const NotFoundError&) {
            out.refusal = Refusal{4004, "call_not_found", "Call session was not found: " + call_id_->as_string() + ".",
                                  "Call was not found."};
            return;
        }
        try {
            out.account = r.require_company_account(request);
            ensure_call_access(DtoMapper().to_call_dto(*out.call).to_dict(), *out.account);
        } catch (const HttpError& e) {
            const std::string text = http_error_text(e);
            out.refusal = Refusal{4003, "call_access_denied", text, text};
            return;
        }
        try {
            out.call->ensure_active();
        } catch (const StateError& e) {
            out.refusal = Refusal{4009, "call_not_active", e.what(), "Call is not active."};
            return;
        }
        const auto& participants = *out.call->participant_manager();
        if (!participants.contains(*participant_id_)) {
            out.refusal = Refusal{4004, "participant_not_found", "Participant does not belong to this call.",
                                  "Participant was not found."};
            return;
        }
        out.participant = participants.get(*participant_id_);
        if (out.participant->role().is_observer()) {
            out.refusal =
                Refusal{4003, "audio_not_allowed", "Observer is not allowed to send audio.", "Audio is not allowed."};
            return;
        }
        if (out.participant->is_muted()) {
            out.refusal =
                Refusal{4003, "participant_muted", "Muted participant cannot send audio.", "Participant is muted."};
            return;
        }
        if (out.call->origin().is_phone() && r.call_service) {
            out.bridge = r.call_service->get_active_sip_ai_bridge(*call_id_);
            out.bridge_starting = !out.bridge && r.call_service->is_sip_ai_bridge_starting(*call_id_);
        }
        const std::size_t limit = r.call_service ? r.call_service->limits().max_audio_connections_per_company
                                                 : CallLimits{}.max_audio_connections_per_company;
        out.connection_place = r.connection_share->try_take(*out.account->company_id(), limit);
        if (!out.connection_place) {
            out.refusal = Refusal{1013, "connection_limit_reached",
                                  "The company already holds its " + std::to_string(limit) +
                                      " open audio connections.",
                                  "Try again later."};
        }
    }

    // Back on the strand: refuse, wait for a starting bridge, or take the connection into service.
    void admitted(WebSocketSession& session, const std::shared_ptr<Admission>& admission, std::exception_ptr error,
                  const std::shared_ptr<ReadingHold>& hold) {
        if (!closed_ && !error && !admission->refusal && admission->bridge_starting) {
            log_line("[sip-ai-bridge] waiting for the bridge to start call=" + call_id_->as_string());
            wait_for_bridge(session, admission, hold,
                            std::chrono::steady_clock::now() + routes_->options.bridge_start_patience);
            return;
        }
        settle_admission(session, *admission, error);
        hold->release();
    }

    // The wait holds no thread: the bridge's stage is looked at again on a timer of the connection,
    // until it has started or failed, or the patience is spent.
    void wait_for_bridge(WebSocketSession& session, std::shared_ptr<Admission> admission,
                         std::shared_ptr<ReadingHold> hold, std::chrono::steady_clock::time_point deadline) {
        if (closed_) return;
        const auto& service = *routes_->call_service;
        if (!service.is_sip_ai_bridge_starting(*call_id_) || std::chrono::steady_clock::now() >= deadline) {
            admission->bridge = service.get_active_sip_ai_bridge(*call_id_);
            settle_admission(session, *admission, nullptr);
            hold->release();
            return;
        }
        std::weak_ptr<CallAudioWebSocket> weak = weak_from_this();
        std::weak_ptr<WebSocketSession> weak_session = session.weak_from_this();
        session.post_after(routes_->options.bridge_poll_interval, [weak, weak_session, admission, hold, deadline] {
            const auto self = weak.lock();
            const auto open_session = weak_session.lock();
            if (self && open_session) self->wait_for_bridge(*open_session, admission, hold, deadline);
        });
    }

    void settle_admission(WebSocketSession& session, Admission& admission, std::exception_ptr error) {
        if (closed_) return;  // the client left while it was being admitted: nothing was registered
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                log_diag("admission failed call=" + call_id_->as_string() + ": " + e.what());
            } catch (...) {
            }
            session.close(1011, "Internal server error.");
            return;
        }
        if (admission.refusal) {
            refuse(session, *admission.refusal);
            return;
        }
        call_ = std::move(admission.call);
        const auto participant = std::move(admission.participant);
        role_ = std::string(participant->role_as_string());
        try {
            call_->participant_manager()->connect(*participant_id_);
        } catch (const std::exception& e) {
            // Removed from the call between the checks and now.
            refuse(session, Refusal{4004, "participant_not_found", e.what(), "Participant was not found."});
            return;
        }
        try {
            routes_->registry->connect(*call_id_, *participant_id_, session.shared_from_this());
        } catch (const std::exception& e) {
            call_->participant_manager()->disconnect(*participant_id_);
            log_diag("registration failed call=" + call_id_->as_string() + ": " + e.what());
            session.close(1011, "Internal server error.");
            return;
        }
        admitted_ = true;
        connection_place_ = std::move(admission.connection_place);
        session_ = session.weak_from_this();
        account_ = std::move(admission.account);
        routes_->live->add(call_id_->as_string(), shared_from_this(), session.shared_from_this());

        phone_call_ = call_->origin().is_phone();
        bridge_ = phone_call_ ? std::move(admission.bridge) : nullptr;
        audio_input_ = phone_call_ && bridge_ && participant->role().is_operator();
        const bool playback =
            phone_call_ && bridge_ && participant->role().is_client();
        log_diag("ready call=" + call_id_->as_string() + " participant=" + participant_id_->as_string() +
                 " role=" + role_ + " server_managed=" + python_bool(phone_call_) +
                 " bridge_present=" + python_bool(bridge_ != nullptr) +
                 " audio_input_enabled=" + python_bool(audio_input_) + " playback_enabled=" + python_bool(playback));
        if (playback) install_playback_handler();
        if (!phone_call_) {
            turns_ = AudioTurnConnection::create(routes_->turns, session.task_loop(), session.weak_from_this(),
                                                 AudioTurnSpeaker{call_, *call_id_, *participant_id_, participant});
        }
        if (turns_ && turns_->realtime_mode()) {
            // The realtime transcription is connected before the connection reports ready (it says
            // whether it is); the client's messages wait in the socket meanwhile.
            auto hold = std::make_shared<ReadingHold>(session.hold_reading());
            std::weak_ptr<CallAudioWebSocket> weak = weak_from_this();
            turns_->open([weak, participant, playback, hold] {
                const auto self = weak.lock();
                const auto open_session = self && !self->closed_ ? self->session_.lock() : nullptr;
                if (open_session) self->send_ready(*open_session, *participant, playback);
                hold->release();
            });
            return;
        }
        send_ready(session, *participant, playback);
    }

    void send_ready(WebSocketSession& session, const domain::CallParticipant& participant, bool playback) {
        // The call may have ended while the connection was being admitted, before it could hear so.
        end_if_call_over(session);
        if (closed_) return;
        watch_account(session);
        const auto& turns = *routes_->turns;
        const bool configured = turns.processor_registry->is_configured();
        Json ready = Json::object();
        ready["type"] = "connection.ready";
        ready["call_id"] = call_id_->as_string();
        ready["participant_id"] = participant_id_->as_string();
        ready["participant_role"] = role_;
        ready["source_language_code"] = participant.language_code();
        ready["default_audio_format"] = DEFAULT_AUDIO_FORMAT;
        ready["max_turn_size_bytes"] = MAX_TURN_SIZE_BYTES;
        ready["audio_processing_configured"] = configured;
        ready["partial_transcription_configured"] = turns.partial_transcription->is_configured();
        ready["partial_translation_configured"] = turns.partial_translation->is_configured();
        ready["incremental_translation_enabled"] =
            !phone_call_ && call_->conversation()->translation_mode().is_realtime();
        ready["server_managed_phone_audio"] = phone_call_;
        ready["audio_input_enabled"] = !phone_call_ || audio_input_;
        ready["websocket_tts_enabled"] = !phone_call_ || playback;
        ready["realtime_transcription_connected"] = turns_ && turns_->realtime_transcription_connected();
        ready["streaming_tts_configured"] = turns.speech != nullptr;
        ready["server_barge_in_enabled"] = true;
        session.send_text(ready.dump());

        if (playback) {
            Json start = Json::object();
            start["type"] = "translation.audio.stream.start";
            start["sample_rate"] = 16000;
            start["channels"] = 1;
            start["sample_width_bytes"] = 2;
            start["format"] = "pcm_s16le";
            session.send_text(start.dump());
        }
    }

    // The bridge calls the handler on its own thread, outside its lock, so a piece may come after
    // the teardown removed the handler: the handler holds this connection weakly and drops such a
    // piece; on the strand it only joins the bounded queue. A piece's age counts from the moment the
    // bridge hands it over.
    void install_playback_handler() {
        if (const auto session = session_.lock()) {
            session->set_send_buffer_size(routes_->options.playback_send_buffer_bytes);
        }
        std::weak_ptr<CallAudioWebSocket> weak_self = weak_from_this();
        std::weak_ptr<WebSocketSession> weak_session = session_;
        playback_token_ = bridge_->set_desktop_playback_handler([weak_self, weak_session](ByteView pcm16) {
            if (pcm16.empty()) return;
            const auto self = weak_self.lock();
            if (!self || self->playback_closed_.load()) return;
            const auto session = weak_session.lock();
            if (!session) return;
            PlaybackPiece piece{std::string(reinterpret_cast<const char*>(pcm16.data()), pcm16.size()),
                                self->clock().now()};
            session->post([weak_self, piece = std::move(piece)]() mutable {
                if (const auto self = weak_self.lock()) self->queue_piece(std::move(piece));
            });
        });
        // The desktop shows whether it hears the phone party translated or directly.
        bridge_->set_translation_state_handler(playback_token_, [weak_session](bool direct) {
            if (const auto session = weak_session.lock()) {
                session->send_text(Json{{"type", "translation.state"}, {"state", direct ? "direct" : "translated"}}.dump());
            }
        });
    }

    void queue_piece(PlaybackPiece piece) {
        if (playback_closed_.load() || closed_) return;
        if (playback_queue_.size() >= PLAYBACK_QUEUE_PIECES) playback_queue_.pop_front();
        playback_queue_.push_back(std::move(piece));
        if (!playback_sending_) send_next_piece();
    }

    // One piece in the session's hands at a time: the next leaves the queue once the socket has
    // written this one, so that a desktop that stops reading holds up the bounded queue alone. A
    // piece that has waited too long is dropped when its turn comes: a desktop that resumes
    // reading hears what is said now, not what was said while it stalled.
    void send_next_piece() {
        const auto session = session_.lock();
        const double now = clock().now();
        const double max_age = std::chrono::duration<double>(routes_->options.playback_max_age).count();
        std::size_t stale = 0;
        while (!playback_queue_.empty() && now - playback_queue_.front().produced_at > max_age) {
            playback_queue_.pop_front();
            ++stale;
        }
        if (stale > 0) report_stale_playback(stale, now);
        if (playback_queue_.empty() || !session || closed_) {
            playback_sending_ = false;
            return;
        }
        playback_sending_ = true;
        std::string pcm = std::move(playback_queue_.front().pcm);
        playback_queue_.pop_front();
        std::weak_ptr<CallAudioWebSocket> weak_self = weak_from_this();
        session->send_text_then_binary(typed("translation.audio.chunk"), std::move(pcm), [weak_self] {
            if (const auto self = weak_self.lock()) self->send_next_piece();
        });
    }

    // Counted always, printed at most once a second.
    void report_stale_playback(std::size_t stale, double now) {
        stale_pieces_ += stale;
        if (last_stale_report_ && now - *last_stale_report_ < 1.0) return;
        last_stale_report_ = now;
        log_diag("playback_stale call=" + call_id_->as_string() + " dropped_pieces=" + std::to_string(stale_pieces_));
    }

    const std::shared_ptr<const AudioRoutes> routes_;
    std::optional<domain::CallId> call_id_;
    std::optional<domain::ParticipantId> participant_id_;
    domain::CallSessionPtr call_;
    std::string role_;
    std::weak_ptr<WebSocketSession> session_;
    bool admitted_ = false;
    std::shared_ptr<const void> connection_place_;
    bool closed_ = false;
    bool torn_down_ = false;
    std::optional<domain::AuthAccount> account_;
    ScheduledCall account_check_;

    bool phone_call_ = false;
    std::shared_ptr<CallPhoneBridge> bridge_;
    bool audio_input_ = false;
    // Frames and bytes handed to the bridge; the frame count reads -1 once a frame was dropped.
    std::int64_t pcm_frames_ = 0;
    std::int64_t pcm_bytes_ = 0;
    std::optional<RealTimePacer> pacer_;
    std::optional<double> last_pacing_report_;

    CallPhoneBridge::DesktopPlaybackToken playback_token_ = 0;
    std::atomic<bool> playback_closed_{false};
    std::deque<PlaybackPiece> playback_queue_;
    std::uint64_t stale_pieces_ = 0;
    std::optional<double> last_stale_report_;
    bool playback_sending_ = false;

    // The spoken turns of a call that is not a phone call.
    std::shared_ptr<AudioTurnConnection> turns_;
};

void LiveAudioConnections::call_released(const std::string& call_id) const {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        const auto [first, last] = by_call_.equal_range(call_id);
        for (auto it = first; it != last; ++it) entries.push_back(it->second);
    }
    for (const auto& entry : entries) {
        const auto session = entry.session.lock();
        if (!session) continue;
        session->post([connection = entry.connection, weak_session = entry.session] {
            const auto self = connection.lock();
            const auto open_session = weak_session.lock();
            if (self && open_session) self->end_if_call_over(*open_session);
        });
    }
}

}  // namespace

Router create_audio_websocket_router(std::shared_ptr<AudioConnectionRegistry> connection_registry,
                                     std::shared_ptr<domain::CallManager> call_manager,
                                     CurrentAccountDependency get_current_account,
                                     CurrentAccountDependency require_company_account,
                                     std::shared_ptr<CallApplicationService> call_application_service,
                                     AudioWebSocketRouterOptions options) {
    if (!connection_registry) throw TypeError("connection_registry must be an instance of AudioConnectionRegistry.");
    if (!call_manager) throw TypeError("call_manager must be an instance of CallManager.");
    require_guard(get_current_account, "get_current_account");
    require_guard(require_company_account, "require_company_account");
    auto turns = AudioTurnServices::create(options.processor_registry, connection_registry,
                                           options.realtime_flush_timeout, options.turn_workers);
    auto routes = std::make_shared<const AudioRoutes>(AudioRoutes{
        std::move(connection_registry), std::move(call_manager), std::move(get_current_account),
        std::move(require_company_account), std::move(call_application_service), options, std::move(turns),
        std::make_shared<LiveAudioConnections>()});
    if (routes->call_service) {
        std::weak_ptr<LiveAudioConnections> live = routes->live;
        routes->call_service->add_call_release_listener([live](const std::string& call_id) {
            if (const auto connections = live.lock()) connections->call_released(call_id);
        });
    }
    Router router("/ws/calls");
    // The turns' waits end with the server, while their connections' loop still exists to hear of it.
    router.on_shutdown([workers = routes->turns->turn_workers] { workers->stop(); });
    router.websocket("/{call_id}/participants/{participant_id}/audio",
                     [routes](const HttpRequest&) -> std::shared_ptr<WebSocketHandler> {
                         return std::make_shared<CallAudioWebSocket>(routes);
                     },
                     WebSocketRouteOptions{.max_message_bytes = MAX_BINARY_FRAME_BYTES,
                                           .max_text_message_bytes = MAX_TEXT_FRAME_BYTES});
    return router;
}

}  // namespace quorvel::backend
