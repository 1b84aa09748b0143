#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::application {

// An answered outbound call: the INVITE got a 2xx and was acknowledged.
class CallDialResult {
public:
    // The texts are stored stripped; the id and the reason are required, and a blank SDP counts as
    // none. The status code must be 2xx.
    CallDialResult(std::string_view transport_call_id, int status_code, std::string_view reason,
                   const std::optional<std::string>& remote_sdp = std::nullopt);

    // Names the dialog from then on: hang-up and the optional capabilities take it.
    const std::string& transport_call_id() const { return transport_call_id_; }
    int status_code() const { return status_code_; }
    const std::string& reason() const { return reason_; }
    const std::optional<std::string>& remote_sdp() const { return remote_sdp_; }

private:
    std::string transport_call_id_;
    int status_code_;
    std::string reason_;
    std::optional<std::string> remote_sdp_;
};

}  // namespace quorvel::application
