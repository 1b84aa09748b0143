/*
 * Carries the audio of one translated call: microphone speech goes out on the speaker's WebSocket,
 * and translated speech comes in on the listener's. The device's callback fills an outgoing queue,
 * a network thread with its own Qt event loop (NetworkRun) empties it into the socket, and a
 * Playback thread writes to the output device. They share State, whose flags are guarded by its
 * lock, while RunControl tells one start from the next. Results reach the session object as queued
 * calls on its own thread.
 */
#include "desktop/audio/call_realtime_audio_session.hpp"

#include <QtCore/QEventLoop>
#include <QtCore/QMetaObject>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkRequest>
#include <QtWebSockets/QWebSocket>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "desktop/audio/turn_detector.hpp"
#include "infrastructure/media/audio_device.hpp"
#include "desktop/audio/call_audio_device.hpp"

namespace quorvel::desktop {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

void print_line(const std::string& line) { log_line(line); }

// Returns the trimmed form, which is what the session keeps: " abc " becomes "abc", and blanks
// throw a ValueError naming the field.
std::string checked_text(const std::string& value, const char* field_name) {
    const std::string trimmed = text::strip(value);
    if (trimmed.empty()) throw ValueError(std::string(field_name) + " cannot be empty.");
    return trimmed;
}

const char* flag_text(bool value) { return value ? "true" : "false"; }

std::string seconds_text(double seconds) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
    return buffer;
}

// A whole number above 0 from a stream start message, else the fallback.
int positive_whole(const Json& message, const char* key, int fallback) {
    const auto found = message.find(key);
    if (found == message.end() || !found->is_number_integer()) return fallback;
    const auto value = found->get<long long>();
    // The upper limit keeps the cast to int in range. 24000 is taken, while 0, -5 and 1000001 give
    // the fallback, as does 24000.0, which JSON holds as a float.
    return value > 0 && value <= 1'000'000 ? static_cast<int>(value) : fallback;
}

// A missing key, a value that is not text and a blank text all give "", so callers can compare the
// result without telling these cases apart.
std::string trimmed_string(const Json& message, const char* key) {
    const auto found = message.find(key);
    if (found == message.end() || !found->is_string()) return {};
    return text::strip(found->get<std::string>());
}

// The server's word that the call has ended, sent before it closes the call's sockets: the run ends
// with the close, and nothing failed.
bool call_has_ended(const Json& message) { return trimmed_string(message, "error") == "call_not_active"; }

// Thread-safe first-in first-out queue of the events the microphone produces and the sender sends.
class OutgoingQueue {
public:
    void push(OutgoingAudioEvent event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Returns nothing on an empty queue and does not wait, because the sender runs on an event
    // loop that must not block.
    std::optional<OutgoingAudioEvent> pop() {
        std::lock_guard lock(mutex_);
        if (events_.empty()) return std::nullopt;
        OutgoingAudioEvent event = std::move(events_.front());
        events_.pop_front();
        return event;
    }
    // The number may be out of date as soon as it is returned, since the sender can pop meanwhile.
    // That can only lower it for the microphone callback, which is the one place that pushes.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::deque<OutgoingAudioEvent> events_;
};

// Moments of the current turn, guarded by the state lock. Each is empty until its event happens,
// and the whole set is cleared when new speech starts.
struct LatencyMarks {
    std::optional<TimePoint> turn_ended;
    std::optional<TimePoint> stop_sent;
    std::optional<TimePoint> translation_ready;
    std::optional<TimePoint> stream_started;
    std::optional<TimePoint> first_audio;
};

class Playback;

// A device stream being let go: a device that fails to stop is still closed, and neither failure
// matters any more to a call that is ending.
template <typename Stream>
void stop_and_close_quietly(Stream& stream) {
    try {
        stream.stop();
    } catch (...) {
    }
    try {
        stream.close();
    } catch (...) {
    }
}

// One run of the network thread: its stop request, its end, and its playback thread once it has one.
struct RunControl {
    std::thread thread;
    // Atomic because stop sets it while the network thread reads it without holding a lock.
    std::atomic<bool> stop_requested{false};
    std::mutex mutex;
    std::condition_variable ended_signal;
    // Guarded by mutex and announced through ended_signal. It lets stop wait with a time limit,
    // which joining a std::thread does not offer.
    bool ended = false;
    std::shared_ptr<Playback> playback;  // under the state lock
};

}  // namespace

// Everything the threads of a session share. The session, the network thread and Playback hold it
// by shared_ptr, so it can outlive the session object when stop has to detach a thread that is
// still busy.
struct CallRealtimeAudioSession::State {
    std::string base_url;
    Uuid call_id;
    std::string speaker_id;
    std::string listener_id;
    std::string token;
    Options options;

    // The client object while it exists; signals are posted to it and emitted on its thread.
    std::mutex channel_mutex;
    CallRealtimeAudioSession* owner = nullptr;

    // The state lock.
    std::recursive_mutex lock;
    bool running = false;
    // Becomes true once both sockets have sent their ready message and the microphone step is
    // over; until then microphone blocks are discarded.
    bool connected = false;
    // In phone mode microphone blocks skip the turn detector and go out as raw PCM.
    bool phone = false;
    bool input_allowed = true;
    bool tts_allowed = true;
    TurnDetector detector;
    LatencyMarks marks;
    std::optional<std::string> last_error;
    QObject* loop_context = nullptr;  // the network run's object while its loop runs
    // The run started last. An older run compares itself with this before it touches the shared
    // flags.
    std::shared_ptr<RunControl> run;
    std::string source_code = "—";
    std::string target_code = "—";

    OutgoingQueue queue;
    // True while a wake-up is on its way; pump_sender clears it.
    std::atomic<bool> wake_pending{false};
    // Neither start nor stop touches the gate, so a shut microphone stays shut across runs.
    std::atomic<bool> gate_open{true};
    // This counter and the four below add up over the life of the session; start does not reset
    // them.
    std::atomic<std::uint64_t> microphone_blocks{0};
    std::atomic<std::uint64_t> queued{0};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> gated{0};
    std::mutex report_mutex;
    TimePoint last_report = Clock::now();

    std::mutex microphone_mutex;
    std::unique_ptr<infrastructure::AudioInputStream> microphone;

    std::string call_text() const { return call_id.to_string(); }

    // Can be called from any thread. The action runs later on the session's own thread, and it is
    // dropped silently once owner is cleared. The session is also the context object of the call,
    // so Qt discards actions still waiting when it is destroyed.
    void post(std::function<void(CallRealtimeAudioSession&)> action) {
        std::lock_guard guard(channel_mutex);
        if (CallRealtimeAudioSession* target = owner) {
            QMetaObject::invokeMethod(
                target, [target, action = std::move(action)] { action(*target); }, Qt::QueuedConnection);
        }
    }

    void status(const std::string& line) {
        const QString text = QString::fromStdString(line);
        post([text](CallRealtimeAudioSession& s) { emit s.status_changed(text); });
    }

    // Stores the trimmed text as last_error before posting the signals, so a slot that asks for
    // last_error finds it already set. Reporting does not end the run by itself; that is up to the
    // caller.
    void report_error(const std::string& message) {
        std::string text = text::strip(message);
        if (text.empty()) text = "Unknown realtime audio error.";
        {
            std::lock_guard guard(lock);
            last_error = text;
        }
        const QString qtext = QString::fromStdString(text);
        post([qtext](CallRealtimeAudioSession& s) {
            emit s.error_occurred(qtext);
            emit s.status_changed(QStringLiteral("AI audio: ошибка"));
        });
    }

    // Prints the spans whose two marks are both set. With turn_ended at 10.0 s and first_audio at
    // 11.25 s the line gets "end→first-audio=1.250s". A span is negative when speech was played
    // before the turn had ended. The parts are collected under the state lock and printed after it
    // is released.
    void latency_report(const std::string& checkpoint) {
        std::vector<std::string> parts;
        {
            std::lock_guard guard(lock);
            // Dereferences both marks unchecked, so the caller has to test them first.
            const auto between = [](const std::optional<TimePoint>& from, const std::optional<TimePoint>& to) {
                return seconds_text(std::chrono::duration<double>(*to - *from).count());
            };
            const LatencyMarks& m = marks;
            if (m.turn_ended && m.stop_sent) parts.push_back("end→sent=" + between(m.turn_ended, m.stop_sent) + "s");
            if (m.turn_ended && m.translation_ready) {
                parts.push_back("end→translation=" + between(m.turn_ended, m.translation_ready) + "s");
            }
            if (m.turn_ended && m.stream_started) {
                parts.push_back("end→tts-start=" + between(m.turn_ended, m.stream_started) + "s");
            }
            if (m.turn_ended && m.first_audio) {
                parts.push_back("end→first-audio=" + between(m.turn_ended, m.first_audio) + "s");
            }
            if (m.stop_sent && m.translation_ready) {
                parts.push_back("backend-translation=" + between(m.stop_sent, m.translation_ready) + "s");
            }
            if (m.translation_ready && m.first_audio) {
                parts.push_back("translation→audio=" + between(m.translation_ready, m.first_audio) + "s");
            }
        }
        std::string line = "[ai-latency] " + checkpoint;
        for (const auto& part : parts) line += " | " + part;
        print_line(line);
    }

    // Wakes the sender on the network thread; at most one wake-up waits at a time.
    void wake_sender();

    void close_microphone() {
        std::unique_ptr<infrastructure::AudioInputStream> stream;
        {
            std::lock_guard guard(microphone_mutex);
            // Moving the stream out under the mutex means a second caller finds nothing left to
            // close, and the slow stop further down runs without holding it.
            stream = std::move(microphone);
        }
        if (!stream) return;
        print_line("[desktop-mic-diag] microphone closing call=" + call_text() + " mic=" +
                   std::to_string(microphone_blocks.load()) + " queued=" + std::to_string(queued.load()) +
                   " sent=" + std::to_string(sent.load()) + " dropped=" + std::to_string(dropped.load()));
        stop_and_close_quietly(*stream);
    }

    void on_microphone_block(std::span<const std::uint8_t> block, std::size_t frames);
    void maybe_report_phone();
};

namespace {

using State = CallRealtimeAudioSession::State;

// The output side of one run, on a thread of its own that alone touches the output stream: the
// listener connection's messages are handled here one at a time, in order, so a speech frame is
// written (and the device has taken it) before the next message is looked at.
class Playback {
public:
    struct Message {
        bool binary = false;
        std::string data;
    };

    // The thread starts in the body and not in the initialiser list, because the loop uses members
    // declared after thread_, which must be initialised before it runs.
    Playback(std::shared_ptr<State> state, std::function<void(std::string)> fail)
        : state_(std::move(state)), fail_(std::move(fail)) {
        thread_ = std::thread([this] { loop(); });
    }

    // Waits for a write in progress to finish. It must not run on the playback thread, which
    // cannot join itself, nor under the state lock, which that thread takes while handling
    // messages.
    ~Playback() {
        request_close();
        if (thread_.joinable()) thread_.join();
    }

    void push(Message message) {
        {
            std::lock_guard lock(mutex_);
            inbox_.push_back(std::move(message));
        }
        changed_.notify_all();
    }

    // The stream closes after the write in progress, if any; later messages are dropped.
    void request_close() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
    }

private:
    void loop() {
        set_current_thread_name("call-realtime-playback");
        bool failed = false;
        while (true) {
            Message message;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return closing_ || !inbox_.empty(); });
                // Closing is tested before the inbox is read, so messages still queued are thrown
                // away and not played to the end.
                if (closing_) break;
                message = std::move(inbox_.front());
                inbox_.pop_front();
            }
            // After a failure the loop keeps emptying the inbox, so it does not grow until the run
            // closes, and the failure is passed on just once.
            if (failed) continue;
            try {
                handle(message);
            } catch (const std::exception& e) {
                failed = true;
                std::string text = e.what();
                if (text.empty()) text = typeid(e).name();
                fail_(text);
            }
        }
        // Closed here because the stream belongs to this thread.
        close_stream();
    }

    // Handles one listener message. Speech comes in pairs: a "translation.audio.chunk" text sets
    // header_pending_, and the binary frame after it uses that up. Anything thrown here ends
    // playback and, through fail_, the whole run, whereas errors passed to report_error let it go
    // on.
    void handle(const Message& message) {
        State& s = *state_;
        if (message.binary) {
            bool allowed;
            {
                std::lock_guard guard(s.lock);
                allowed = s.tts_allowed;
            }
            // A frame without its header, or one that arrives while speech output is off, is
            // dropped. After one header and two frames, the first is played and the second is not.
            if (!allowed || !header_pending_) {
                header_pending_ = false;
                return;
            }
            bool first = false;
            {
                std::lock_guard guard(s.lock);
                // The mark is set once per turn; later frames find it filled and leave it.
                if (!s.marks.first_audio) {
                    s.marks.first_audio = Clock::now();
                    first = true;
                }
            }
            if (first) s.latency_report("first_tts_audio");
            // Written with no lock held: the write can block, and holding the state lock would
            // stall the microphone callback, which needs it too.
            write_frame(message.data);
            header_pending_ = false;
            return;
        }
        Json parsed;
        try {
            parsed = Json::parse(message.data);
        } catch (const Json::parse_error&) {
            throw StateError("Backend WebSocket returned invalid JSON.");
        }
        if (!parsed.is_object()) throw StateError("Backend WebSocket JSON must be an object.");
        const std::string type = trimmed_string(parsed, "type");
        if (type == "translation.ready") {
            {
                std::lock_guard guard(s.lock);
                s.marks.translation_ready = Clock::now();
            }
            s.latency_report("translation_ready");
            emit_texts(trimmed_string(parsed, "recognized_text"), trimmed_string(parsed, "translated_text"));
            const auto duration = parsed.find("total_duration_seconds");
            if (duration != parsed.end() && duration->is_number()) {
                char buffer[64];
                // Two decimals are shown, so 1.234 becomes "1.23".
                std::snprintf(buffer, sizeof buffer, "%.2f", duration->get<double>());
                s.status(std::string("AI: перевод готов за ") + buffer + " c");
            } else {
                s.status("AI: перевод готов");
            }
        } else if (type == "translation.audio.stream.start") {
            bool allowed;
            {
                std::lock_guard guard(s.lock);
                allowed = s.tts_allowed;
            }
            if (!allowed) {
                header_pending_ = false;
                return;
            }
            // Missing or unusable values mean the default rate, one channel and two bytes per
            // sample. The device is opened now, so a device problem shows up before the first
            // frame arrives.
            configure(positive_whole(parsed, "sample_rate", CallRealtimeAudioSession::DEFAULT_PLAYBACK_RATE),
                      positive_whole(parsed, "channels", 1), positive_whole(parsed, "sample_width_bytes", 2));
            bool turn_open;
            {
                std::lock_guard guard(s.lock);
                s.marks.stream_started = Clock::now();
                // Translated speech can begin before the speaker has finished. This is only
                // logged, and the microphone is not paused.
                turn_open = s.detector.speech_active();
            }
            s.latency_report("tts_stream_start");
            if (turn_open) {
                print_line("[realtime-v2] TTS started while microphone turn is still active; capture continues.");
            }
            s.post([](CallRealtimeAudioSession& session) { emit session.tts_started(); });
            s.status("AI: воспроизводим перевод…");
        } else if (type == "translation.audio.chunk") {
            header_pending_ = true;
        } else if (type == "translation.audio.stream.end") {
            header_pending_ = false;
            s.post([](CallRealtimeAudioSession& session) { emit session.tts_finished(); });
            s.status("AI audio: слушаю следующую реплику");
        } else if (type == "translation.audio.stream.failed") {
            header_pending_ = false;
            s.report_error(CallRealtimeAudioSession::server_error_text(parsed));
        } else if (type == "translation.audio.stream.interrupted") {
            header_pending_ = false;
        } else if (type == "translation.state") {
            // The server lost its translation service for a while: the parties hear each other as
            // they speak until it is back.
            if (trimmed_string(parsed, "state") == "direct") {
                s.status("AI audio: перевод недоступен, прямой звук");
            } else {
                s.status("AI audio: перевод восстановлен");
            }
        } else if (type == "translation.committed") {
            emit_texts(trimmed_string(parsed, "source_text"), trimmed_string(parsed, "translated_text"));
        } else if (type == "error" && !call_has_ended(parsed)) {
            // "call_not_active" is left out because it announces a normal end of the call. Message
            // types not named in this chain are ignored.
            s.report_error(CallRealtimeAudioSession::server_error_text(parsed));
        }
    }

    void emit_texts(const std::string& recognized, const std::string& translated) {
        if (!recognized.empty()) {
            const QString text = QString::fromStdString(recognized);
            // Posted with a copy of the text, because the slot runs later on the session's thread.
            state_->post([text](CallRealtimeAudioSession& s) { emit s.recognized_text(text); });
        }
        if (!translated.empty()) {
            const QString text = QString::fromStdString(translated);
            state_->post([text](CallRealtimeAudioSession& s) { emit s.translated_text(text); });
        }
    }

    // The system's current default output device, checked.
    infrastructure::AudioOutputDeviceInfo current_output_device() {
        infrastructure::AudioDevice& device = *state_->options.device;
        // Asked afresh on each call, so a change of the system's default device is noticed.
        const std::optional<int> index = device.default_output_device();
        if (!index) throw StateError("Системное устройство вывода звука не выбрано.");
        if (*index < 0) throw StateError("Системное устройство вывода звука недоступно.");
        infrastructure::AudioOutputDeviceInfo info;
        try {
            info = device.describe_output_device(*index);
        } catch (const std::exception& e) {
            throw StateError(std::string("Не удалось получить информацию о системном устройстве вывода: ") + e.what());
        }
        // configure compares this index with open_device_, so it is set from the index that was
        // asked about.
        info.index = *index;
        if (info.max_output_channels <= 0) {
            throw StateError("Выбранное системное аудиоустройство не поддерживает вывод звука.");
        }
        return info;
    }

    // Makes sure an output stream for this format is open on the current default device. An
    // unchanged device, rate and channel count keep the open stream; a change in one of them
    // replaces it. It runs at each stream start and before each frame.
    void configure(int rate, int channels, int width) {
        if (width != 2) throw StateError("Desktop playback currently supports 16-bit PCM only.");
        // Remembered even before the stream opens, because write_frame passes these values in
        // again.
        rate_ = rate;
        channels_ = channels;
        width_ = width;
        const infrastructure::AudioOutputDeviceInfo device = current_output_device();
        if (stream_ && device.index == open_device_ && rate == open_rate_ && channels == open_channels_) return;
        close_stream();
        try {
            infrastructure::AudioStreamFormat format;
            format.sample_rate = rate;
            format.channels = channels;
            // A fiftieth of a second per block: 24000 / 50 = 480 frames, or 20 ms.
            format.frames_per_block = static_cast<std::size_t>(rate / 50);
            format.device = device.index;
            auto stream = state_->options.device->open_output(format);
            stream->start();
            // Stored only after start has succeeded, so a failed opening leaves stream_ empty and
            // not half usable.
            stream_ = std::move(stream);
        } catch (const std::exception& e) {
            throw StateError(std::string("Не удалось открыть текущее системное устройство вывода для AI-перевода: ") +
                             e.what());
        }
        // These describe the stream that is really open, so they change only after a successful
        // opening; rate_ and channels_ hold what was asked for.
        open_device_ = device.index;
        open_rate_ = rate;
        open_channels_ = channels;
        const std::string name = text::strip(device.name);
        print_line("[ai-audio] TTS output device: " + (name.empty() ? std::to_string(device.index) : name) + " (" +
                   std::to_string(device.index) + ")");
    }

    void write_frame(const std::string& frame) {
        if (frame.empty()) return;
        // The current format again, so that a new default output device takes over between frames.
        configure(rate_, channels_, width_);
        if (!stream_) throw StateError("TTS output stream is unavailable.");
        const std::size_t unit = static_cast<std::size_t>(width_) * static_cast<std::size_t>(channels_);
        // Cuts the frame to whole samples across the channels. With 16-bit mono the unit is 2, so
        // 961 bytes become 960, and the odd byte is dropped, not carried into the next frame.
        const std::size_t whole = frame.size() / unit * unit;
        if (whole == 0) return;
        stream_->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(frame.data()), whole));
    }

    void close_stream() {
        if (!stream_) return;
        // stream_ is emptied before the stop, so the next configure opens a new stream.
        const auto stream = std::move(stream_);
        stop_and_close_quietly(*stream);
    }

    std::shared_ptr<State> state_;
    std::function<void(std::string)> fail_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Message> inbox_;
    bool closing_ = false;
    std::thread thread_;

    // Playback thread only.
    std::unique_ptr<infrastructure::AudioOutputStream> stream_;
    int open_device_ = -1;
    int open_rate_ = 0;
    int open_channels_ = 0;
    int rate_ = CallRealtimeAudioSession::DEFAULT_PLAYBACK_RATE;
    int channels_ = 1;
    int width_ = 2;
    bool header_pending_ = false;
};

// The body of the network thread: both sockets, the sender and the two receivers, all on this
// thread's event loop. Every handler runs on that loop, so the run's own fields need no lock.
class NetworkRun : public QObject {
public:
    // Must be built on the network thread, because the sockets and timers belong to the thread
    // that creates them. The handlers use this object as their context, so they run there as well.
    NetworkRun(std::shared_ptr<State> state, std::shared_ptr<RunControl> run, QEventLoop& loop)
        : state_(std::move(state)), run_(std::move(run)), loop_(loop) {
        for (Connection* c : {&speaker_, &listener_}) {
            // The sockets are members with a parent. Members are destroyed before the QObject base
            // and leave their parent's child list as they go, so none is deleted twice.
            c->socket.setParent(this);
            c->socket.setMaxAllowedIncomingMessageSize(QWebSocket::maxIncomingMessageSize());
            c->socket.setMaxAllowedIncomingFrameSize(QWebSocket::maxIncomingFrameSize());
            QObject::connect(&c->socket, &QWebSocket::textMessageReceived, this,
                             [this, c](const QString& text) { on_text(*c, text.toStdString()); });
            QObject::connect(&c->socket, &QWebSocket::binaryMessageReceived, this,
                             [this, c](const QByteArray& data) { on_binary(*c, data.toStdString()); });
            QObject::connect(&c->socket, &QWebSocket::disconnected, this, [this, c] { on_disconnected(*c); });
            QObject::connect(&c->socket, &QWebSocket::pong, this, [c](quint64, const QByteArray&) {
                c->ping_outstanding = false;
            });
            c->keepalive.setParent(this);
            c->keepalive.setInterval(CallRealtimeAudioSession::KEEPALIVE_INTERVAL_MS);
            QObject::connect(&c->keepalive, &QTimer::timeout, this, [this, c] { keepalive(*c); });
        }
        speaker_.label = "speaker";
        listener_.label = "listener";
        speaker_.expected = state_->speaker_id;
        listener_.expected = state_->listener_id;
        // Resumes sending as soon as earlier data has left the socket, since pump_sender stops
        // while bytes are waiting.
        QObject::connect(&speaker_.socket, &QWebSocket::bytesWritten, this, [this] { pump_sender(); });
        sender_tick_.setParent(this);
        // A fallback ten times a second for events that were queued while no wake-up could be
        // posted.
        sender_tick_.setInterval(100);
        QObject::connect(&sender_tick_, &QTimer::timeout, this, [this] { pump_sender(); });
    }

    ~NetworkRun() override {
        std::shared_ptr<Playback> playback;
        {
            std::lock_guard guard(state_->lock);
            // Moved out under the lock but destroyed after it: the destructor joins the playback
            // thread, which may itself be waiting for the state lock, so destroying it here would
            // deadlock.
            playback = std::move(run_->playback);
        }
        playback.reset();  // closes the output stream after any write in progress
        for (Connection* c : {&speaker_, &listener_}) {
            c->keepalive.stop();
            // Disconnected first, so that abort does not call on_disconnected on an object that is
            // being destroyed.
            QObject::disconnect(&c->socket, nullptr, this, nullptr);
            c->socket.abort();
        }
    }

    bool was_connected() const { return was_connected_; }

    // The microphone queued something.
    void wake() { pump_sender(); }

    // Ends the run at once: the asynchronous stop event.
    void stop_now() {
        // Set before the loop quits, because wait_until would otherwise enter the loop again.
        stopping_ = true;
        loop_.quit();
    }

    // Takes the run from start to end: connects the speaker, then the listener, opens the
    // microphone, starts playback, passes messages until a failure or a stop, and says goodbye. It
    // returns the error text, or nothing when the stop was requested or the call itself ended. The
    // event loop runs only inside the waits, so the steps between them are not interrupted by
    // handlers.
    std::optional<std::string> execute() {
        State& s = *state_;
        const QUrl speaker_url(QString::fromStdString(
            CallRealtimeAudioSession::build_websocket_url(s.base_url, s.call_id, s.speaker_id)));
        const QUrl listener_url(QString::fromStdString(
            CallRealtimeAudioSession::build_websocket_url(s.base_url, s.call_id, s.listener_id)));

        s.status("AI audio: подключаем участника-оператора…");
        open(speaker_, speaker_url);
        wait_until([&] { return speaker_.phase != Phase::waiting_ready; });
        // A stop is tested before a failure, so breaking off a connection attempt is not reported
        // as an error.
        if (stopped()) return std::nullopt;
        if (failure_) return failure_;

        s.status("AI audio: подключаем получателя перевода…");
        open(listener_, listener_url);
        wait_until([&] { return listener_.phase != Phase::waiting_ready; });
        if (stopped()) return std::nullopt;
        if (failure_) return failure_;

        // One connection announcing phone audio is enough. Input and speech output count as
        // enabled when the server does not mention them.
        const bool phone = flag(speaker_.ready, "server_managed_phone_audio", false) ||
                           flag(listener_.ready, "server_managed_phone_audio", false);
        const bool input = flag(speaker_.ready, "audio_input_enabled", true);
        const bool tts = flag(listener_.ready, "websocket_tts_enabled", true);
        {
            // Set under the lock because the microphone callback and the playback thread read
            // these fields.
            std::lock_guard guard(s.lock);
            s.phone = phone;
            s.input_allowed = input;
            s.tts_allowed = tts;
            s.source_code = code_of(speaker_.ready);
            s.target_code = code_of(listener_.ready);
        }
        print_line("[desktop-mic-diag] ready call=" + s.call_text() + " phone=" + flag_text(phone) +
                   " input=" + flag_text(input) + " tts=" + flag_text(tts));

        if (input) {
            // The microphone opens before connected is set, so its first blocks are discarded
            // until the run is ready.
            if (auto error = open_microphone()) return error;
        } else {
            s.close_microphone();
            std::lock_guard guard(s.lock);
            s.detector.reset();
        }
        if (stopped()) return std::nullopt;

        auto playback = std::make_shared<Playback>(state_, [this](std::string error) {
            // The callback comes from the playback thread, while failure_ belongs to the loop, so
            // the error crosses over as a queued call.
            QMetaObject::invokeMethod(this, [this, error] { fail(error); }, Qt::QueuedConnection);
        });
        {
            std::lock_guard guard(s.lock);
            // Must be in place before the held-back messages are passed on further down, because
            // dispatch drops listener messages when there is no playback.
            run_->playback = playback;
            s.connected = true;
        }
        was_connected_ = true;
        s.post([](CallRealtimeAudioSession& session) { emit session.connected(); });
        const std::string arrow = phone ? " ↔ " : " → ";
        std::string source, target;
        {
            std::lock_guard guard(s.lock);
            source = s.source_code;
            target = s.target_code;
        }
        s.status(phone ? "AI audio: SIP/RTP управляется Backend (" + source + arrow + target + ")"
                       : "AI audio: готов (" + source + arrow + target + ")");

        // The four tasks: sender, speaker receiver, listener receiver and the stop event.
        running_ = true;
        for (Connection* c : {&speaker_, &listener_}) {
            c->phase = Phase::running;
            c->keepalive.start();
            // Messages held since the ready message go first, in order of arrival. No event loop
            // runs in between, so newer ones cannot overtake them.
            std::deque<Incoming> pending = std::move(c->pending);
            for (auto& message : pending) dispatch(*c, message);
        }
        sender_tick_.start();
        pump_sender();
        // The condition is never met, so this wait ends only through a failure or a stop.
        wait_until([] { return false; });
        running_ = false;
        sender_tick_.stop();

        // The farewell on both connections, failures ignored; then both closed.
        const QString farewell = QStringLiteral(R"({"type": "close"})");
        for (Connection* c : {&speaker_, &listener_}) {
            c->keepalive.stop();
            if (c->socket.state() == QAbstractSocket::ConnectedState) c->socket.sendTextMessage(farewell);
        }
        // From here on a disconnect is expected: on_disconnected only wakes the loop and no longer
        // records an error.
        closing_ = true;
        for (Connection* c : {&listener_, &speaker_}) {
            if (c->socket.state() != QAbstractSocket::UnconnectedState) c->socket.close();
        }
        // Lets the close frames leave; a server that never answers them is cut off shortly.
        QTimer give_up;
        give_up.setSingleShot(true);
        QObject::connect(&give_up, &QTimer::timeout, &loop_, &QEventLoop::quit);
        give_up.start(1000);
        while (give_up.isActive() && (speaker_.socket.state() != QAbstractSocket::UnconnectedState ||
                                      listener_.socket.state() != QAbstractSocket::UnconnectedState)) {
            // Each disconnect quits the loop once, so closing two sockets can take two rounds. The
            // timer ends the wait after 1000 ms at most.
            loop_.exec();
        }
        // A failure that happened around a requested stop is not reported.
        if (run_->stop_requested.load()) return std::nullopt;
        return failure_;
    }

private:
    // A connection moves from idle to waiting_ready when it is opened, to ready when the server
    // confirms it, and to running when the tasks start. Messages are held in pending during ready
    // and handled at once during running.
    enum class Phase { idle, waiting_ready, ready, running };

    struct Incoming {
        bool binary = false;
        std::string data;
        std::optional<std::string> closed;  // the connection ended here, with this error
    };

    struct Connection {
        QWebSocket socket;
        QTimer keepalive;
        bool ping_outstanding = false;
        Phase phase = Phase::idle;
        const char* label = "";
        std::string expected;
        Json ready = Json::object();
        std::deque<Incoming> pending;  // arrived between its ready message and the start of the tasks
    };

    static bool flag(const Json& ready, const char* key, bool fallback) {
        const auto found = ready.find(key);
        if (found == ready.end() || !found->is_boolean()) return fallback;
        return found->get<bool>();
    }

    static std::string code_of(const Json& ready) {
        const std::string code = trimmed_string(ready, "source_language_code");
        return code.empty() ? "—" : code;
    }

    // stopping_ is set on the loop, by stop_now or by the end of the call, while the atomic flag
    // also catches a stop whose queued call has not arrived yet.
    bool stopped() const { return stopping_ || run_->stop_requested.load(); }

    // Checks its conditions again each time the loop quits, so a quit meant for something else
    // costs one extra round. They are also checked before the loop is entered, which catches an
    // event that was handled earlier.
    template <typename Done>
    void wait_until(Done done) {
        while (!done() && !failure_ && !stopped()) loop_.exec();
    }

    void fail(const std::string& error) {
        // Keeps the first failure, since later ones are often just its consequences.
        if (!failure_) failure_ = error;
        loop_.quit();
    }

    void open(Connection& c, const QUrl& url) {
        c.phase = Phase::waiting_ready;
        QNetworkRequest request(url);
        request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + state_->token));
        QObject::connect(&c.socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, [this, &c](QAbstractSocket::SocketError) {
            if (closing_) return;
            // Reports errors during connecting only; after that, on_disconnected decides how an
            // ending is read.
            if (c.phase == Phase::waiting_ready) fail(c.socket.errorString().toStdString());
        });
        c.socket.open(request);
    }

    // While waiting for the ready message, "connection.ready" and "error" decide the outcome and
    // other objects are ignored. Malformed JSON fails the run.
    void on_text(Connection& c, std::string text) {
        if (c.phase == Phase::waiting_ready) {
            Json parsed;
            try {
                parsed = Json::parse(text);
            } catch (const Json::parse_error&) {
                fail("Backend WebSocket returned invalid JSON.");
                return;
            }
            if (!parsed.is_object()) {
                fail("Backend WebSocket JSON must be an object.");
                return;
            }
            const std::string type = trimmed_string(parsed, "type");
            if (type == "connection.ready") {
                // The id has to match the one in this connection's address. A ready message
                // without an id gives "" and is refused too.
                if (trimmed_string(parsed, "participant_id") != c.expected) {
                    fail(std::string(c.label) + " WebSocket returned another participant_id.");
                    return;
                }
                c.ready = std::move(parsed);
                c.phase = Phase::ready;
                // Wakes wait_until so that it sees the new phase.
                loop_.quit();
            } else if (type == "error") {
                fail(CallRealtimeAudioSession::server_error_text(parsed));
            }
            return;
        }
        if (c.phase == Phase::ready) {
            c.pending.push_back({false, std::move(text)});
            return;
        }
        if (c.phase == Phase::running) dispatch(c, Incoming{false, std::move(text)});
    }

    // Binary data that arrives before the ready message is dropped.
    void on_binary(Connection& c, std::string data) {
        if (c.phase == Phase::ready) {
            c.pending.push_back({true, std::move(data)});
        } else if (c.phase == Phase::running) {
            dispatch(c, Incoming{true, std::move(data)});
        }
    }

    void on_disconnected(Connection& c) {
        if (closing_) {
            loop_.quit();
            return;
        }
        if (c.phase == Phase::idle) return;
        // The server closes a call's sockets when the call itself ends (4009 "Call is not active.",
        // 4004 once it is deleted): the run is over, not failed.
        const int code = static_cast<int>(c.socket.closeCode());
        // While the connection still waits for its ready message, the same codes mean the
        // connection was refused, and they go on to fail below.
        if ((code == 4009 || code == 4004) && c.phase != Phase::waiting_ready) {
            stopping_ = true;
            loop_.quit();
            return;
        }
        std::string reason = c.socket.closeReason().toStdString();
        std::string error = std::string(c.label) + " WebSocket connection closed by the server (code " +
                            std::to_string(static_cast<int>(c.socket.closeCode()));
        // Code 1011 with the reason "overload" ends as "(code 1011: overload)", and without a
        // reason as "(code 1011)".
        error += reason.empty() ? ")" : ": " + reason + ")";
        if (c.phase == Phase::waiting_ready && c.socket.error() != QAbstractSocket::RemoteHostClosedError &&
            c.socket.error() != QAbstractSocket::UnknownSocketError) {
            // When connecting fails for a network reason, the socket's own text says more than a
            // close code.
            error = c.socket.errorString().toStdString();
        }
        // A connection that ends right after its ready message is read as its receiver would read
        // it: once the run is connected, after the messages before the close.
        if (c.phase == Phase::ready) {
            c.pending.push_back({false, {}, error});
            return;
        }
        fail(error);
    }

    // One tick sends a ping and the next checks for its answer, so a silent server is noticed
    // between one and two intervals after it stops answering.
    void keepalive(Connection& c) {
        if (c.ping_outstanding) {
            fail(std::string(c.label) + " WebSocket keep-alive ping was not answered.");
            return;
        }
        c.ping_outstanding = true;
        c.socket.ping();
    }

    void dispatch(Connection& c, const Incoming& message) {
        // Once the run is ending, messages that remain are ignored, including those held in
        // pending.
        if (failure_ || stopped()) return;
        if (message.closed) {
            fail(*message.closed);
            return;
        }
        if (&c == &listener_) {
            std::shared_ptr<Playback> playback;
            {
                std::lock_guard guard(state_->lock);
                playback = run_->playback;
            }
            // Playback gets its own copy and handles it on its thread, so a slow output device
            // does not hold up the sockets.
            if (playback) playback->push({message.binary, message.data});
            return;
        }
        if (message.binary) return;
        Json parsed;
        try {
            parsed = Json::parse(message.data);
        } catch (const Json::parse_error&) {
            fail("Backend WebSocket returned invalid JSON.");
            return;
        }
        if (!parsed.is_object()) {
            fail("Backend WebSocket JSON must be an object.");
            return;
        }
        State& s = *state_;
        const std::string type = trimmed_string(parsed, "type");
        if (type == "audio.turn.ready") {
            s.status("AI: реплика принята Backend");
        } else if (type == "audio.turn.processing") {
            s.status("AI: обработка реплики…");
        } else if (type == "audio.turn.completed") {
            const auto result = parsed.find("result");
            if (result != parsed.end() && result->is_object()) {
                const QString json = QString::fromStdString(result->dump());
                // The result travels as JSON text. A completion without a result object emits
                // nothing.
                s.post([json](CallRealtimeAudioSession& session) { emit session.turn_completed(json); });
            }
        } else if (type == "audio.turn.failed" || (type == "error" && !call_has_ended(parsed))) {
            // A failed turn is reported, but the connection stays open for the next one.
            s.report_error(CallRealtimeAudioSession::server_error_text(parsed));
        }
    }

    // Returns an error text, or nothing both when the microphone is open and when it is no longer
    // wanted. A returned text ends the run.
    std::optional<std::string> open_microphone() {
        State& s = *state_;
        {
            std::lock_guard guard(s.microphone_mutex);
            if (s.microphone) return std::nullopt;
        }
        {
            std::lock_guard guard(s.lock);
            if (!s.running || !s.input_allowed || stopped()) return std::nullopt;
        }
        print_line("[desktop-mic-diag] opening microphone call=" + s.call_text() + " rate=" +
                   std::to_string(CallRealtimeAudioSession::SAMPLE_RATE) + " block=" +
                   std::to_string(CallRealtimeAudioSession::BLOCK_FRAMES) + " default_device=default");
        std::unique_ptr<infrastructure::AudioInputStream> stream;
        try {
            infrastructure::AudioStreamFormat format;
            format.sample_rate = CallRealtimeAudioSession::SAMPLE_RATE;
            format.channels = CallRealtimeAudioSession::CHANNELS;
            format.frames_per_block = CallRealtimeAudioSession::BLOCK_FRAMES;
            // The stream is stored inside State, so a callback holding a shared_ptr to State would
            // form a cycle and neither would be freed.
            std::weak_ptr<State> weak = state_;
            stream = s.options.device->open_input(format, [weak](std::span<const std::uint8_t> block, std::size_t frames) {
                if (auto state = weak.lock()) state->on_microphone_block(block, frames);
            });
            stream->start();
        } catch (const std::exception& e) {
            return std::string("Не удалось открыть микрофон для AI-перевода: ") + e.what();
        }
        bool keep;
        {
            std::lock_guard guard(s.lock);
            // Asked again because opening a device takes time. A stop during that time found no
            // stream to close, so this one has to be let go here.
            keep = s.running && s.input_allowed && !stopped();
        }
        if (!keep) {
            stop_and_close_quietly(*stream);
            return std::nullopt;
        }
        {
            std::lock_guard guard(s.microphone_mutex);
            s.microphone = std::move(stream);
        }
        print_line("[desktop-mic-diag] microphone started call=" + s.call_text() + " active=true");
        return std::nullopt;
    }

    // The sender: one event at a time, and the next only once the previous frame has left the
    // socket, so that a stalled connection backs up the outgoing queue (bounded in phone mode)
    // rather than Qt's own write buffer.
    void pump_sender() {
        // Cleared before the queue is read. An event pushed after the last pop then posts a new
        // wake-up; clearing it afterwards could leave that event waiting for the next tick.
        state_->wake_pending = false;
        if (!running_ || failure_ || stopped()) return;
        State& s = *state_;
        // Bytes still waiting end the loop; the bytesWritten signal or the tick calls this method
        // again.
        while (speaker_.socket.bytesToWrite() == 0) {
            std::optional<OutgoingAudioEvent> event = s.queue.pop();
            if (!event) return;
            qint64 written = 0;
            qint64 expected = 0;
            switch (event->kind) {
                case OutgoingAudioEvent::Kind::start: {
                    const QString message = QStringLiteral(R"({"type": "audio.turn.start", "format": "pcm_s16le"})");
                    expected = message.toUtf8().size();
                    written = speaker_.socket.sendTextMessage(message);
                    s.status("AI: live-речь отправляется…");
                    break;
                }
                case OutgoingAudioEvent::Kind::chunk:
                case OutgoingAudioEvent::Kind::phone_pcm: {
                    // The continue applies to the while loop: an empty chunk is skipped and the
                    // next event is taken.
                    if (event->bytes.empty()) continue;
                    expected = static_cast<qint64>(event->bytes.size());
                    written = speaker_.socket.sendBinaryMessage(QByteArray::fromStdString(event->bytes));
                    // Counts phone frames only, to match the queued counter, which also counts
                    // only those.
                    if (event->kind == OutgoingAudioEvent::Kind::phone_pcm && written >= expected) ++s.sent;
                    break;
                }
                case OutgoingAudioEvent::Kind::stop: {
                    const QString message = QStringLiteral(R"({"type": "audio.turn.stop"})");
                    expected = message.toUtf8().size();
                    written = speaker_.socket.sendTextMessage(message);
                    {
                        std::lock_guard guard(s.lock);
                        // Marks the moment the socket took the message, not its arrival at the
                        // server.
                        s.marks.stop_sent = Clock::now();
                    }
                    s.latency_report("turn_sent");
                    s.status("AI: завершаем хвост перевода…");
                    break;
                }
            }
            // Fewer bytes than the message holds means the frame did not go out whole. The event
            // has already left the queue, so the run fails and does not retry.
            if (written < expected || !speaker_.socket.isValid()) {
                fail("speaker WebSocket send failed: " + speaker_.socket.errorString().toStdString());
                return;
            }
        }
    }

    std::shared_ptr<State> state_;
    std::shared_ptr<RunControl> run_;
    // Owned by network_main, where it is declared before this object and so outlives it.
    QEventLoop& loop_;
    Connection speaker_;
    Connection listener_;
    QTimer sender_tick_;
    std::optional<std::string> failure_;
    bool stopping_ = false;
    bool running_ = false;
    bool closing_ = false;
    bool was_connected_ = false;
};

// Body of the network thread. It holds State and RunControl by shared_ptr, so it can finish after
// stop has detached it. The order at the end matters: sockets and playback go first, then the
// error is reported, the flags are cleared, disconnected is posted, and the end is announced.
void network_main(std::shared_ptr<State> state, std::shared_ptr<RunControl> run) {
    set_current_thread_name("call-realtime-audio-session");
    State& s = *state;
    std::optional<std::string> failure;
    bool was_connected = false;
    {
        QEventLoop loop;
        NetworkRun network(state, run, loop);
        {
            std::lock_guard guard(s.lock);
            // A run that stop has already let go does not register itself, so it cannot take the
            // place of a newer one.
            if (s.run == run) s.loop_context = &network;
        }
        try {
            failure = network.execute();
        } catch (const std::exception& e) {
            // An exception that left a thread's function would terminate the program, so it
            // becomes the run's failure text.
            failure = std::string(e.what()).empty() ? std::string(typeid(e).name()) : std::string(e.what());
        }
        // Read now, because network is destroyed at the end of this block.
        was_connected = network.was_connected();
        {
            std::lock_guard guard(s.lock);
            // Cleared under the lock that wake_sender and stop hold while posting, so neither can
            // post to a network object that is already destroyed.
            if (s.loop_context == &network) s.loop_context = nullptr;
        }
    }  // the output stream closes here, after any write in progress
    if (failure && !run->stop_requested.load()) s.report_error("AI WebSocket завершился с ошибкой: " + *failure);
    bool current;
    {
        std::lock_guard guard(s.lock);
        // If the run has been replaced or dropped, the flags and the microphone may belong to
        // another run and are left alone.
        current = s.run == run;
        if (current) {
            s.connected = false;
            s.running = false;
        }
    }
    if (current) s.close_microphone();
    // Emitted only when connected was emitted before, so the two signals come in pairs.
    if (was_connected) s.post([](CallRealtimeAudioSession& session) { emit session.disconnected(); });
    std::lock_guard guard(run->mutex);
    // The last step: stop waits for this flag, after which the thread has next to nothing left to
    // do and the join is short.
    run->ended = true;
    run->ended_signal.notify_all();
}

}  // namespace

void State::wake_sender() {
    // exchange returns the earlier value, so when many blocks arrive before the loop gets to run,
    // the first posts a wake-up and the others return here.
    if (wake_pending.exchange(true)) return;
    std::lock_guard guard(lock);
    if (QObject* context = loop_context) {
        // The cast holds because network_main assigns nothing but a NetworkRun to loop_context.
        auto* network = static_cast<NetworkRun*>(context);
        QMetaObject::invokeMethod(context, [network] { network->wake(); }, Qt::QueuedConnection);
    }
}

void State::maybe_report_phone() {
    {
        std::lock_guard guard(report_mutex);
        const TimePoint now = Clock::now();
        if (std::chrono::duration<double>(now - last_report).count() < CallRealtimeAudioSession::PHONE_REPORT_INTERVAL_SECONDS) {
            return;
        }
        // Claimed under the mutex, so two callers cannot both report for the same interval.
        last_report = now;
    }
    print_line("[desktop-mic-diag] phone call=" + call_text() + " mic=" + std::to_string(microphone_blocks.load()) +
               " queued=" + std::to_string(queued.load()) + " sent=" + std::to_string(sent.load()) +
               " dropped=" + std::to_string(dropped.load()) + " gated=" + std::to_string(gated.load()) +
               " queue=" + std::to_string(queue.size()) +
               " block_bytes=" + std::to_string(CallRealtimeAudioSession::BLOCK_BYTES));
}

// On the microphone's callback thread: never waits for the network.
void State::on_microphone_block(std::span<const std::uint8_t> block, std::size_t frames) {
    ++microphone_blocks;
    if (block.empty()) return;
    TurnDetector::Outcome outcome;
    bool phone_mode = false;
    {
        std::lock_guard guard(lock);
        // Read together under one lock, so a block is handled wholly in one mode even if the flags
        // change meanwhile.
        phone_mode = phone && input_allowed && running && connected;
        if (!phone_mode) {
            if (!running || !connected) {
                // Speech heard before the connection is ready must not leave a half-open turn
                // behind.
                detector.reset();
                return;
            }
            if (!gate_open.load()) {
                // A shut microphone ends the open turn; nothing of what it hears is sent.
                outcome = detector.end_turn();
                if (outcome.speech_stopped) marks.turn_ended = Clock::now();
            } else {
                outcome = detector.process(block, frames);
                // New speech clears the marks of the previous turn, and only then can this block
                // set turn_ended.
                if (outcome.speech_started) marks = LatencyMarks{};
                if (outcome.speech_stopped) marks.turn_ended = Clock::now();
            }
        }
    }
    if (phone_mode) {
        if (!gate_open.load()) {
            // In phone mode there is no turn to end, so a block heard behind a shut gate is just
            // counted and dropped.
            ++gated;
        } else if (queue.size() < CallRealtimeAudioSession::PHONE_QUEUE_LIMIT) {
            // The bytes are copied into the event, because the block belongs to the device. When
            // the queue is at its limit the newest block is dropped, which keeps a stalled
            // connection from building up an ever longer delay.
            queue.push({OutgoingAudioEvent::Kind::phone_pcm,
                        std::string(reinterpret_cast<const char*>(block.data()), block.size())});
            ++queued;
            wake_sender();
        } else {
            ++dropped;
        }
        maybe_report_phone();
        return;
    }
    // Pushed after the state lock is released but in the detector's order, so a turn's start,
    // chunks and stop reach the server in sequence.
    for (auto& event : outcome.events) queue.push(std::move(event));
    if (!outcome.events.empty()) wake_sender();
    if (outcome.speech_started) {
        post([](CallRealtimeAudioSession& s) { emit s.speech_started(); });
        status("AI: речь обнаружена, переводим live…");
    }
    if (outcome.speech_stopped) {
        post([](CallRealtimeAudioSession& s) { emit s.speech_stopped(); });
        status("AI: реплика завершена");
    }
}

CallRealtimeAudioSession::CallRealtimeAudioSession(const std::string& backend_base_url, const Uuid& call_id,
                                                   const std::string& speaker_participant_id,
                                                   const std::string& listener_participant_id,
                                                   const std::string& access_token, QObject* parent)
    : CallRealtimeAudioSession(backend_base_url, call_id, speaker_participant_id, listener_participant_id, access_token,
                               parent, Options{}) {}

CallRealtimeAudioSession::CallRealtimeAudioSession(const std::string& backend_base_url, const Uuid& call_id,
                                                   const std::string& speaker_participant_id,
                                                   const std::string& listener_participant_id,
                                                   const std::string& access_token, QObject* parent, Options options)
    : QObject(parent), state_(std::make_shared<State>()) {
    // Arguments are checked before owner is set, so a ValueError leaves nothing running behind.
    State& s = *state_;
    s.base_url = checked_text(backend_base_url, "backend_base_url");
    s.call_id = call_id;
    s.speaker_id = checked_text(speaker_participant_id, "speaker_participant_id");
    s.listener_id = checked_text(listener_participant_id, "listener_participant_id");
    // Compared after trimming, so "a" and "a " count as the same participant.
    if (s.speaker_id == s.listener_id) {
        throw ValueError("speaker_participant_id and listener_participant_id must be different.");
    }
    s.token = checked_text(access_token, "access_token");
    s.options = std::move(options);
    // Without a device in the options, the session uses the shared one of the call windows.
    if (!s.options.device) s.options.device = call_audio_device();
    s.owner = this;
}

// Stops the run first and then cuts the link to the object. A detached thread may still hold State
// afterwards, but its posts find no owner and do nothing.
CallRealtimeAudioSession::~CallRealtimeAudioSession() {
    stop();
    std::lock_guard guard(state_->channel_mutex);
    state_->owner = nullptr;
}

// Returns at once; the connection is made on the new thread and its success is announced by the
// connected signal. A second call while a run is active does nothing.
void CallRealtimeAudioSession::start() {
    State& s = *state_;
    {
        std::lock_guard guard(s.lock);
        if (s.running) return;
        s.last_error.reset();
        s.running = true;
        s.connected = false;
        s.phone = false;
        s.input_allowed = true;
        s.tts_allowed = true;
        s.detector.reset();
        s.marks = LatencyMarks{};
        // Drops events left over from an earlier run, which would otherwise be sent into the new
        // one.
        s.queue.clear();
        auto run = std::make_shared<RunControl>();
        s.run = run;
        run->thread = std::thread(network_main, state_, run);
    }
    emit status_changed(QStringLiteral("AI audio: подключение к Backend…"));
}

// Ends the current run and waits for it for at most stop_wait_seconds, so it can block the calling
// thread that long. Without a run it still resets the flags and emits the status.
void CallRealtimeAudioSession::stop() {
    State& s = *state_;
    std::shared_ptr<RunControl> run;
    {
        std::lock_guard guard(s.lock);
        run = s.run;
        if (run) {
            // The flag is needed besides the queued call: before the network object has registered
            // itself there is nothing to post to, and the run then finds the flag at its next
            // check.
            run->stop_requested = true;
            if (QObject* context = s.loop_context) {
                auto* network = static_cast<NetworkRun*>(context);
                QMetaObject::invokeMethod(context, [network] { network->stop_now(); }, Qt::QueuedConnection);
            }
        }
    }
    // Called with the state lock released: the microphone callback takes that lock, and a device
    // that waits for its callback while stopping would deadlock.
    s.close_microphone();
    if (run) {
        std::shared_ptr<Playback> playback;
        {
            std::lock_guard guard(s.lock);
            playback = run->playback;
        }
        // Asked directly, without waiting for the network thread to get to it, so playback ends
        // after the write in progress.
        if (playback) playback->request_close();
        // Gives up this reference before the wait below, so it does not keep Playback alive longer
        // than the run does.
        playback.reset();
        // A thread can neither wait for itself nor join itself, so on the run's own thread both
        // steps are left out.
        const bool on_own_thread = run->thread.get_id() == std::this_thread::get_id();
        bool ended = false;
        if (!on_own_thread) {
            std::unique_lock wait_lock(run->mutex);
            ended = run->ended_signal.wait_for(wait_lock, std::chrono::duration<double>(s.options.stop_wait_seconds),
                                               [&] { return run->ended; });
        }
        if (!on_own_thread && run->thread.joinable()) {
            // A thread still connecting ends on its own once its attempt ends; it holds what it uses.
            if (ended) {
                run->thread.join();
            } else {
                run->thread.detach();
            }
        }
    }
    {
        std::lock_guard guard(s.lock);
        if (s.run == run) s.run.reset();
        s.running = false;
        s.connected = false;
        s.phone = false;
        s.input_allowed = true;
        s.tts_allowed = true;
        s.detector.reset();
    }
    emit status_changed(QStringLiteral("AI audio: остановлен"));
}

// Takes effect with the next microphone block. Outside phone mode, that block then ends a turn
// that is still open.
void CallRealtimeAudioSession::set_microphone_gate(bool open) { state_->gate_open = open; }

bool CallRealtimeAudioSession::microphone_gate_open() const { return state_->gate_open.load(); }

bool CallRealtimeAudioSession::is_running() const {
    std::lock_guard guard(state_->lock);
    return state_->running;
}

bool CallRealtimeAudioSession::is_connected() const {
    std::lock_guard guard(state_->lock);
    return state_->connected;
}

std::optional<std::string> CallRealtimeAudioSession::last_error() const {
    std::lock_guard guard(state_->lock);
    return state_->last_error;
}

// Each number is read on its own while the other threads go on counting, so together they are not
// an exact snapshot.
CallRealtimeAudioSession::PhoneCounters CallRealtimeAudioSession::phone_counters() const {
    const State& s = *state_;
    return {s.microphone_blocks.load(), s.queued.load(), s.sent.load(), s.dropped.load(), s.gated.load(),
            s.queue.size()};
}

std::string CallRealtimeAudioSession::build_websocket_url(const std::string& backend_base_url, const Uuid& call_id,
                                                          const std::string& participant_id) {
    std::string base = text::strip(backend_base_url);
    // Without a scheme, QUrl would take the host name for a path or, with a port after it, for the
    // scheme.
    if (base.find("://") == std::string::npos) base = "http://" + base;
    const QUrl parsed(QString::fromStdString(base));
    QUrl url;
    // "https" in any letter case gives "wss", and other schemes give "ws".
    url.setScheme(parsed.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) == 0 ? QStringLiteral("wss")
                                                                                             : QStringLiteral("ws"));
    url.setHost(parsed.host());
    // QUrl reports -1 when no port is given, and the scheme's default then applies.
    if (parsed.port() >= 0) url.setPort(parsed.port());
    // A base path is kept and its trailing slashes are removed, so "/api/" leads to
    // "/api/ws/calls/..." without a double slash.
    QString path = parsed.path(QUrl::FullyEncoded);
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    path += QStringLiteral("/ws/calls/") + QString::fromStdString(call_id.to_string()) + QStringLiteral("/participants/") +
            QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(text::strip(participant_id)))) +
            QStringLiteral("/audio");
    url.setPath(path, QUrl::TolerantMode);
    return url.toString(QUrl::FullyEncoded).toStdString();
}

// Joins what the server gave: the message "Busy" with the error "limit" reads "Busy [limit]". One
// alone is used as it is, and a general text stands in when both are blank.
std::string CallRealtimeAudioSession::server_error_text(const Json& message) {
    const std::string text = trimmed_string(message, "message");
    const std::string code = trimmed_string(message, "error");
    if (!text.empty() && !code.empty()) return text + " [" + code + "]";
    if (!text.empty()) return text;
    if (!code.empty()) return code;
    return "Backend realtime audio error.";
}

}  // namespace quorvel::desktop
