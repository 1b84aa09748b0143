#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "application/call/call_telephony_gateway.hpp"
#include "common/stop_signal.hpp"

namespace quorvel::infrastructure {

// Stands in for the SIP gateway without any network: a dial is answered after a fixed delay and the
// "dialog" lives only in memory. Hold, mute and DTMF are accepted on a live simulated dialog so that
// the call controls can be exercised; there is no media session, hence no phone bridge.
class SimulatedCallTelephonyGateway final : public application::CallTelephonyGateway,
                                            public application::CallHoldControl,
                                            public application::CallMuteControl,
                                            public application::CallDtmfSender {
public:
    static constexpr double DEFAULT_ANSWER_DELAY_SECONDS = 3.0;

    // A negative or non-finite delay is a ValueError.
    explicit SimulatedCallTelephonyGateway(double answer_delay_seconds = DEFAULT_ANSWER_DELAY_SECONDS);
    ~SimulatedCallTelephonyGateway() override;

    double answer_delay_seconds() const { return answer_delay_seconds_; }
    // Dials waiting for their answer right now.
    std::size_t dials_waiting() const { return dials_waiting_.load(); }

    // Waits the answer delay (a close ends the wait with a StateError) and answers 200 OK.
    application::CallDialResult dial(const application::CallDialRequest& request) override;
    application::CallHangupResult hangup(const std::string& transport_call_id) override;
    void close() override;

    void set_held(const std::string& transport_call_id, bool held) override;
    void set_muted(const std::string& transport_call_id, bool muted) override;
    void send_dtmf(const std::string& transport_call_id, std::string_view digit) override;

    // What a simulated dialog has been told, for the operator-facing controls and for tests.
    struct DialogState {
        std::string remote_number;
        bool ended = false;
        bool held = false;
        bool muted = false;
        std::string digits;
    };
    DialogState dialog(const std::string& transport_call_id) const;

private:
    DialogState& live_dialog_locked(const std::string& transport_call_id);

    const double answer_delay_seconds_;
    StopSignal closed_;
    std::atomic<std::size_t> dials_waiting_{0};
    mutable std::mutex mutex_;
    std::map<std::string, DialogState> dialogs_;
};

}  // namespace quorvel::infrastructure
