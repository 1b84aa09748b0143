#pragma once

#include <string>
#include <string_view>

namespace quorvel::application {

// A successful hang-up. The reason tells who ended the dialog: see is_remote_hangup.
class CallHangupResult {
public:
    // The texts are stored stripped and required; the status code must be 2xx.
    CallHangupResult(std::string_view transport_call_id, int status_code, std::string_view reason);

    const std::string& transport_call_id() const { return transport_call_id_; }
    int status_code() const { return status_code_; }
    const std::string& reason() const { return reason_; }

    // True when the far end had already ended the dialog ("Remote BYE", "remote signalling lost"):
    // the reason begins, in any letter case, with "remote bye" or "remote signalling". The hang-up
    // watcher then completes the call as hung up by the far end.
    bool is_remote_hangup() const;

private:
    std::string transport_call_id_;
    int status_code_;
    std::string reason_;
};

}  // namespace quorvel::application
