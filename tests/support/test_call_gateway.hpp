#pragma once

// A call telephony gateway, a media session, a phone bridge and a call store for tests of the call
// service: each records what it was asked, can be told to fail, and lets a test wait for what the
// call threads do instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "application/call/call_telephony_gateway.hpp"
#include "backend/calls/phone_bridge.hpp"
#include "common/bytes.hpp"
#include "common/errors.hpp"
#include "domain/call/call_repository.hpp"
#include "tests/support/eventually.hpp"

namespace quorvel::testing {

// Waits on a condition variable for a predicate; false only when the generous limit passed, which
// means the awaited event never came.
template <class Predicate>
bool wait_on(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Predicate predicate) {
    return changed.wait_for(lock, EVENT_WAIT, predicate);
}

// A media session that does nothing: the service only hands it to the bridge.
class IdleMediaSession final : public application::SipMediaSessionPort {
public:
    void set_remote_audio_handler(AudioHandler, bool) override {}
    void set_local_microphone_handler(AudioHandler, bool) override {}
    std::size_t enqueue_outbound_pcm16(ByteView) override { return 0; }
    int finalize_outbound_ai_audio() override { return 0; }
    std::size_t clear_outbound_ai_audio() override { return 0; }
    std::size_t enqueue_local_playback_pcm16(ByteView) override { return 0; }
    int finalize_local_playback_audio() override { return 0; }
    std::size_t clear_local_playback_audio() override { return 0; }
    bool is_held() const override { return false; }
    bool is_microphone_muted() const override { return false; }
};

// The core every test gateway shares: dials answered at once (or held until released, or failed
// with a scripted text), hang-ups recorded, and the far end's BYE on demand.
class TestCallGateway : public application::CallTelephonyGateway {
public:
    struct Dialled {
        std::string remote_number;
        std::string local_media_host;
        int local_media_port = 0;
        std::string secret;
    };

    application::CallDialResult dial(const application::CallDialRequest& request) override {
        std::unique_lock lock(mutex_);
        dialled_.push_back({request.remote_number(), request.local_media_host(), request.local_media_port(),
                            request.secret()});
        changed_.notify_all();
        wait_on(changed_, lock, [&] { return !holding_dials_ || closed_; });
        if (closed_) throw StateError("The test gateway was closed while dialling.");
        if (!dial_failures_.empty()) {
            const std::string message = dial_failures_.front();
            dial_failures_.pop_front();
            throw StateError(message);
        }
        const std::string id = "test-call-" + std::to_string(++answered_);
        media_[id] = std::make_shared<IdleMediaSession>();
        return application::CallDialResult(id, 200, "OK");
    }

    application::CallHangupResult hangup(const std::string& transport_call_id) override {
        std::lock_guard lock(mutex_);
        hangups_.push_back(transport_call_id);
        changed_.notify_all();
        if (hangup_failure_) throw StateError(*hangup_failure_);
        if (answered_ids().count(transport_call_id) == 0) throw NotFoundError("Unknown test call.");
        media_.erase(transport_call_id);
        if (remote_ended_.count(transport_call_id)) {
            return application::CallHangupResult(transport_call_id, 200, "Remote BYE received");
        }
        return application::CallHangupResult(transport_call_id, 200, "Local hangup");
    }

    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    // Scripting.
    void fail_next_dial(std::string message) {
        std::lock_guard lock(mutex_);
        dial_failures_.push_back(std::move(message));
    }
    void hold_dials() {
        std::lock_guard lock(mutex_);
        holding_dials_ = true;
    }
    void release_dials() {
        std::lock_guard lock(mutex_);
        holding_dials_ = false;
        changed_.notify_all();
    }
    void fail_hangups(std::string message) {
        std::lock_guard lock(mutex_);
        hangup_failure_ = std::move(message);
    }
    void fail_controls(std::string message) {
        std::lock_guard lock(mutex_);
        control_failure_ = std::move(message);
    }
    // The far end hangs up: its media goes, and the next hang-up reports the remote BYE.
    void hang_up_remotely(const std::string& transport_call_id) {
        {
            std::lock_guard lock(mutex_);
            media_.erase(transport_call_id);
            remote_ended_.insert(transport_call_id);
            changed_.notify_all();
        }
        far_end_hung_up(transport_call_id);
    }
    // The media goes although nobody hung up yet (the watcher's own hang-up then ends it here).
    void drop_media(const std::string& transport_call_id) {
        std::lock_guard lock(mutex_);
        media_.erase(transport_call_id);
        changed_.notify_all();
    }

    // What happened.
    std::vector<Dialled> dialled() const {
        std::lock_guard lock(mutex_);
        return dialled_;
    }
    std::vector<std::string> hangups() const {
        std::lock_guard lock(mutex_);
        return hangups_;
    }
    std::vector<std::string> controls() const {
        std::lock_guard lock(mutex_);
        return controls_;
    }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    bool wait_for_dials(std::size_t count) {
        std::unique_lock lock(mutex_);
        return wait_on(changed_, lock, [&] { return dialled_.size() >= count; });
    }
    bool wait_for_hangups(std::size_t count) {
        std::unique_lock lock(mutex_);
        return wait_on(changed_, lock, [&] { return hangups_.size() >= count; });
    }

protected:
    // Called outside the lock once the far end has hung up.
    virtual void far_end_hung_up(const std::string&) {}
    std::shared_ptr<application::SipMediaSessionPort> media_session_of(const std::string& transport_call_id) {
        std::lock_guard lock(mutex_);
        const auto it = media_.find(transport_call_id);
        if (it == media_.end()) throw NotFoundError("The test call's media has ended.");
        return it->second;
    }
    void record_control(const std::string& what) {
        std::lock_guard lock(mutex_);
        if (control_failure_) throw StateError(*control_failure_);
        controls_.push_back(what);
    }

private:
    std::set<std::string> answered_ids() const {
        std::set<std::string> ids;
        for (int i = 1; i <= answered_; ++i) ids.insert("test-call-" + std::to_string(i));
        return ids;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    bool holding_dials_ = false;
    int answered_ = 0;
    std::deque<std::string> dial_failures_;
    std::optional<std::string> hangup_failure_;
    std::optional<std::string> control_failure_;
    std::vector<Dialled> dialled_;
    std::vector<std::string> hangups_;
    std::vector<std::string> controls_;
    std::map<std::string, std::shared_ptr<application::SipMediaSessionPort>> media_;
    std::set<std::string> remote_ended_;
};

// The optional capabilities, one mixin each, so that a test picks exactly those it needs.
template <class Base>
class WithMediaSessions : public Base, public application::CallMediaSessionSource {
public:
    std::shared_ptr<application::SipMediaSessionPort> get_media_session(const std::string& id) override {
        return this->media_session_of(id);
    }
};

template <class Base>
class WithHold : public Base, public application::CallHoldControl {
public:
    void set_held(const std::string& id, bool held) override {
        this->record_control((held ? "hold " : "unhold ") + id);
    }
};

template <class Base>
class WithMute : public Base, public application::CallMuteControl {
public:
    void set_muted(const std::string& id, bool muted) override {
        this->record_control((muted ? "mute " : "unmute ") + id);
    }
};

template <class Base>
class WithDtmf : public Base, public application::CallDtmfSender {
public:
    void send_dtmf(const std::string& id, std::string_view digit) override {
        this->record_control("dtmf " + std::string(digit) + " " + id);
    }
};

// The far end's hang-up told as an event, as the SIP gateway tells it.
template <class Base>
class WithRemoteHangupEvents : public Base, public application::CallRemoteHangupNotifier {
public:
    void on_remote_hangup(const std::string& id, std::function<void()> listener) override {
        {
            std::lock_guard lock(listeners_mutex_);
            if (!hung_up_.count(id)) {
                listeners_[id] = std::move(listener);
                return;
            }
        }
        listener();
    }

protected:
    void far_end_hung_up(const std::string& id) override {
        std::function<void()> listener;
        {
            std::lock_guard lock(listeners_mutex_);
            hung_up_.insert(id);
            if (const auto it = listeners_.find(id); it != listeners_.end()) {
                listener = std::move(it->second);
                listeners_.erase(it);
            }
        }
        if (listener) listener();
    }

private:
    std::mutex listeners_mutex_;
    std::map<std::string, std::function<void()>> listeners_;
    std::set<std::string> hung_up_;
};

using FullTestGateway = WithMediaSessions<WithHold<WithMute<WithDtmf<TestCallGateway>>>>;

// A phone bridge whose start can be held, failed or raced with a close; its close writes a final
// transcript entry into the call and then reports its final steps done, as the real bridge does.
class TestPhoneBridge final : public backend::CallPhoneBridge {
public:
    TestPhoneBridge(backend::PhoneBridgeRequest request, std::optional<std::string> start_failure, bool hold_start,
                    bool defer_final_steps)
        : request_(std::move(request)),
          start_failure_(std::move(start_failure)),
          hold_start_(hold_start),
          defer_final_steps_(defer_final_steps) {}

    void start() override {
        std::unique_lock lock(mutex_);
        starting_ = true;
        changed_.notify_all();
        wait_on(changed_, lock, [&] { return !hold_start_ || closes_ > 0; });
        starting_ = false;
        if (start_failure_) throw StateError(*start_failure_);
        started_ = true;
    }

    void close() override {
        {
            std::lock_guard lock(mutex_);
            ++closes_;
            changed_.notify_all();
            if (closes_ > 1 || defer_final_steps_) return;
        }
        finish_final_steps();
    }

    // What the real bridge does on its own thread once its sessions have closed, possibly after
    // close returned.
    void finish_final_steps() {
        request_.call->set_metadata("final_transcript", "written at close");
        if (request_.on_final_steps_done) request_.on_final_steps_done();
    }

    void let_start_finish() {
        std::lock_guard lock(mutex_);
        hold_start_ = false;
        changed_.notify_all();
    }
    bool wait_until_starting() {
        std::unique_lock lock(mutex_);
        return wait_on(changed_, lock, [&] { return starting_; });
    }
    int closes() const {
        std::lock_guard lock(mutex_);
        return closes_;
    }
    bool started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    const backend::PhoneBridgeRequest& request() const { return request_; }

    // The desktop audio hooks, with the real bridge's contract: the operator's pieces are kept,
    // the playback handler is called outside the lock, as the bridge's thread calls it.
    void submit_operator_pcm16(ByteView pcm16) override {
        if (pcm16.empty() || pcm16.size() % 2 != 0) return;
        if (pcm16.size() > 32000) throw ValueError("Operator audio chunk exceeds one second");
        std::lock_guard lock(mutex_);
        operator_audio_.insert(operator_audio_.end(), pcm16.begin(), pcm16.end());
        changed_.notify_all();
    }
    DesktopPlaybackToken set_desktop_playback_handler(DesktopPlaybackHandler handler) override {
        std::lock_guard lock(mutex_);
        desktop_handler_ = std::move(handler);
        desktop_token_ = desktop_handler_ ? ++last_desktop_token_ : 0;
        changed_.notify_all();
        return desktop_token_;
    }
    bool remove_desktop_playback_handler(DesktopPlaybackToken token) override {
        std::lock_guard lock(mutex_);
        if (token == 0 || token != desktop_token_) return false;
        desktop_handler_ = nullptr;
        desktop_token_ = 0;
        changed_.notify_all();
        return true;
    }

    // Hands a piece of translated speech to the installed handler; false when none is installed.
    bool play_to_desktop(const Bytes& pcm16) {
        DesktopPlaybackHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = desktop_handler_;
        }
        if (!handler) return false;
        handler(pcm16);
        return true;
    }
    // The handler as installed now (to call it after its removal, as a late bridge thread may).
    DesktopPlaybackHandler desktop_handler() const {
        std::lock_guard lock(mutex_);
        return desktop_handler_;
    }
    // Waits until the given installation is current (a token of 0: until none is installed).
    bool wait_for_desktop_token(DesktopPlaybackToken token) {
        std::unique_lock lock(mutex_);
        return wait_on(changed_, lock, [&] { return desktop_token_ == token; });
    }
    DesktopPlaybackToken desktop_token() const {
        std::lock_guard lock(mutex_);
        return desktop_token_;
    }
    // Waits until the operator's pieces hold at least `bytes` bytes; what arrived so far.
    Bytes wait_for_operator_audio(std::size_t bytes) {
        std::unique_lock lock(mutex_);
        wait_on(changed_, lock, [&] { return operator_audio_.size() >= bytes; });
        return operator_audio_;
    }

private:
    backend::PhoneBridgeRequest request_;
    DesktopPlaybackHandler desktop_handler_;
    DesktopPlaybackToken desktop_token_ = 0;
    DesktopPlaybackToken last_desktop_token_ = 0;
    Bytes operator_audio_;
    std::optional<std::string> start_failure_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_start_;
    const bool defer_final_steps_;
    bool starting_ = false;
    bool started_ = false;
    int closes_ = 0;
};

// Builds TestPhoneBridges and keeps them for the test to inspect.
class TestBridgeFactory {
public:
    backend::PhoneBridgeFactory factory() {
        return [this](backend::PhoneBridgeRequest request) {
            std::lock_guard lock(mutex_);
            if (build_failure_) throw ValueError(*build_failure_);
            auto bridge = std::make_shared<TestPhoneBridge>(std::move(request), start_failure_, hold_starts_,
                                                            defer_final_steps_);
            bridges_.push_back(bridge);
            changed_.notify_all();
            return bridge;
        };
    }
    void fail_builds(std::string message) { build_failure_ = std::move(message); }
    void fail_starts(std::string message) { start_failure_ = std::move(message); }
    void hold_starts() { hold_starts_ = true; }
    void defer_final_steps() { defer_final_steps_ = true; }

    std::shared_ptr<TestPhoneBridge> wait_for_bridge(std::size_t index = 0) {
        std::unique_lock lock(mutex_);
        wait_on(changed_, lock, [&] { return bridges_.size() > index; });
        return bridges_.size() > index ? bridges_[index] : nullptr;
    }
    std::size_t built() const {
        std::lock_guard lock(mutex_);
        return bridges_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> build_failure_;
    std::optional<std::string> start_failure_;
    bool hold_starts_ = false;
    bool defer_final_steps_ = false;
    std::vector<std::shared_ptr<TestPhoneBridge>> bridges_;
};

// A real call store that can be made to fail, and that lets a test wait for the writes of the
// call threads.
class FailingCallStore final : public domain::CallRepository {
public:
    explicit FailingCallStore(std::shared_ptr<domain::CallRepository> inner) : inner_(std::move(inner)) {}

    void upsert(const domain::CallSession& session) override {
        counted_write(session, [&] { inner_->upsert(session); });
    }
    void upsert_created(const domain::CallSession& session, const domain::CallCreator& creator) override {
        counted_write(session, [&] { inner_->upsert_created(session, creator); });
    }
    std::vector<domain::CallSessionPtr> list_calls(std::optional<domain::CallState> state) const override {
        {
            std::lock_guard lock(mutex_);
            if (failing_reads_) throw IoError("database is locked");
        }
        return inner_->list_calls(state);
    }
    std::vector<domain::StoredCallKey> list_call_keys(const domain::CallListScope& scope,
                                                      std::optional<domain::CallState> state,
                                                      std::size_t max_count) const override {
        {
            std::lock_guard lock(mutex_);
            if (failing_reads_) throw IoError("database is locked");
        }
        return inner_->list_call_keys(scope, state, max_count);
    }
    domain::CallSessionPtr get_by_id(const domain::CallIdValue& call_id) const override {
        {
            std::lock_guard lock(mutex_);
            if (failing_reads_) throw IoError("database is locked");
        }
        return inner_->get_by_id(call_id);
    }
    void remove(const domain::CallId& call_id) override {
        {
            std::lock_guard lock(mutex_);
            if (failing_writes_) throw IoError("disk I/O error");
        }
        inner_->remove(call_id);
    }

    void fail_writes(bool failing = true) {
        std::lock_guard lock(mutex_);
        failing_writes_ = failing;
    }
    void fail_reads(bool failing = true) {
        std::lock_guard lock(mutex_);
        failing_reads_ = failing;
    }
    int writes(const std::string& call_id) const {
        std::lock_guard lock(mutex_);
        const auto it = writes_.find(call_id);
        return it == writes_.end() ? 0 : it->second;
    }
    bool wait_for_writes(const std::string& call_id, int count) {
        std::unique_lock lock(mutex_);
        return wait_on(changed_, lock, [&] {
            const auto it = writes_.find(call_id);
            return it != writes_.end() && it->second >= count;
        });
    }

private:
    template <class Write>
    void counted_write(const domain::CallSession& session, Write write) {
        {
            std::lock_guard lock(mutex_);
            if (failing_writes_) throw IoError("disk I/O error");
        }
        write();
        std::lock_guard lock(mutex_);
        ++writes_[session.call_id_as_string()];
        changed_.notify_all();
    }

    std::shared_ptr<domain::CallRepository> inner_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool failing_writes_ = false;
    bool failing_reads_ = false;
    std::map<std::string, int> writes_;
};

}  // namespace quorvel::testing
