/*
 * Presents the callback-based RealtimeTranslationSession as a TranslationSessionLink whose
 * operations can be awaited. The factory makes one link per call, and the link translates the
 * configuration and handlers into session options. Each awaited operation wraps its coroutine
 * handler with completion_for(), passes that to the session and suspends until it is called; an
 * exception thrown on the spot takes the same path. Errors thus reach the caller as exceptions
 * from co_await.
 */
#include "backend/realtime/openai_translation_session_factory.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/realtime/realtime_translation_session.hpp"
#include "backend/realtime/translation_session_link.hpp"

namespace quorvel::backend {

namespace asio = boost::asio;

namespace {

// The callback the session completes with, for the coroutine waiting on `handler`: runs it once,
// whether the session answers through the callback or refuses at once by throwing.
template <typename Handler>
std::function<void(std::exception_ptr)> completion_for(Handler handler) {
    // std::function needs a copyable target, but an awaitable's handler can only be moved, so the
    // copies share one optional. Emptying it marks the handler as used.
    auto shared = std::make_shared<std::optional<Handler>>(std::move(handler));
    return [shared](std::exception_ptr error) {
        if (!*shared) return;
        // Moved out and reset before the call, because resuming the coroutine may lead back here
        // or destroy what the handler belongs to.
        auto h = std::move(**shared);
        shared->reset();
        auto slot = asio::get_associated_cancellation_slot(h);
        // Removes the cancellation handler that connect() installed. Left in place, a later
        // cancellation of the same coroutine would close a session whose connect had long
        // finished.
        if (slot.is_connected()) slot.clear();
        std::move(h)(error);
    };
}

// With the signature void(std::exception_ptr), co_await returns normally on a null pointer and
// rethrows any other.
template <typename Initiation>
auto completion_of(Initiation& initiation) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(initiation,
                                                                                         asio::use_awaitable);
}

// The initiations below are named locals that capture only `this` and references: a lambda holding
// the audio by value, built as a temporary inside the co_await expression, was freed twice under
// GCC 12 (AddressSanitizer caught it).
class OpenAITranslationSessionLink final : public TranslationSessionLink {
public:
    OpenAITranslationSessionLink(asio::io_context& loop, TranslationSessionConfig config,
                                 TranslationSessionHandlers handlers)
        : session_(loop, options_of(std::move(config), std::move(handlers))) {}

    // The cancellation slot is read and filled before the handler is moved into completion_for()
    // and before the session starts connecting, so a cancellation at any point of the wait finds
    // its handler.
    asio::awaitable<void> connect() override {
        auto initiation = [this](auto handler) {
            // The bridge closing while the service has not yet confirmed: closing the session makes
            // the pending connect finish at once.
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { session_.close(); });
            auto done = completion_for(std::move(handler));
            try {
                session_.connect(done);
            } catch (...) {
                // done was passed on as a copy, but both copies share one handler. Whichever is
                // called first resumes the coroutine, and the other then does nothing.
                done(std::current_exception());
            }
        };
        co_await completion_of(initiation);
    }

    // audio_data is a by-value parameter and so lives in this coroutine's frame until the wait is
    // over, which is what makes the reference capture valid.
    asio::awaitable<void> append_pcm16(Bytes audio_data) override {
        auto initiation = [this, &audio_data](auto handler) {
            auto done = completion_for(std::move(handler));
            try {
                session_.append_pcm16(audio_data, done);
            } catch (...) {
                done(std::current_exception());
            }
        };
        co_await completion_of(initiation);
    }

    // The session's close callback carries no error, so this wait ends with a null pointer and
    // does not throw through the callback.
    asio::awaitable<void> close() override {
        auto initiation = [this](auto handler) {
            auto done = completion_for(std::move(handler));
            session_.close([done] { done(nullptr); });
        };
        co_await completion_of(initiation);
    }

    bool is_connected() const override { return session_.is_connected(); }

private:
    // Static because it runs while session_ is being initialized, when the link has no usable
    // members yet. Both arguments are consumed.
    static RealtimeTranslationSessionOptions options_of(TranslationSessionConfig config,
                                                        TranslationSessionHandlers handlers) {
        RealtimeTranslationSessionOptions options;
        options.api_key = std::move(config.api_key);
        options.target_language_code = std::move(config.target_language_code);
        options.input_sample_rate = config.input_sample_rate;
        options.model = std::move(config.model);
        options.safety_identifier = std::move(config.safety_identifier);
        options.input_transcription_model = std::move(config.input_transcription_model);
        // Each callback is wrapped only if it is set. Wrapping an empty one would give the session
        // a callback that looks set and throws std::bad_function_call when used.
        if (auto on_audio = std::move(handlers.on_audio_delta)) {
            options.on_audio_delta = [on_audio](const RealtimeTranslationAudioDelta& delta) { on_audio(delta.audio_data); };
        }
        if (auto on_input = std::move(handlers.on_input_transcript_delta)) {
            options.on_input_transcript_delta = [on_input](const RealtimeTranslationTranscriptDelta& d) { on_input(d.text); };
        }
        if (auto on_output = std::move(handlers.on_output_transcript_delta)) {
            options.on_output_transcript_delta = [on_output](const RealtimeTranslationTranscriptDelta& d) {
                on_output(d.text);
            };
        }
        if (auto on_error = std::move(handlers.on_error)) {
            // Passes on just these three fields, in the order the handler's argument type declares
            // them.
            options.on_error = [on_error](const RealtimeTranslationError& e) {
                on_error({e.message, e.event_type, e.code});
            };
        }
        options.on_disconnected = std::move(handlers.on_disconnected);
        return options;
    }

    // Held by value and reached through `this` in the initiations, so the link has to outlive each
    // operation that is still being awaited.
    RealtimeTranslationSession session_;
};

class OpenAITranslationSessionFactory final : public TranslationSessionFactory {
public:
    // Each call gives a new link with a session of its own, owned by the caller; the factory keeps
    // no reference to it.
    std::unique_ptr<TranslationSessionLink> create(asio::io_context& loop, TranslationSessionConfig config,
                                                   TranslationSessionHandlers handlers) const override {
        return std::make_unique<OpenAITranslationSessionLink>(loop, std::move(config), std::move(handlers));
    }
};

}  // namespace

// Returns the same factory each time. It holds no state and create() is const, so one instance can
// serve all callers.
std::shared_ptr<const TranslationSessionFactory> make_openai_translation_session_factory() {
    static const auto factory = std::make_shared<const OpenAITranslationSessionFactory>();
    return factory;
}

}  // namespace quorvel::backend
