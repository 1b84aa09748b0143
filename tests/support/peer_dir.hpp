#pragma once

#include <cstdlib>
#include <filesystem>

namespace quorvel::testing {

// The folder of real protocol peers' configurations (kamailio, baresip, SIPp, the SMTP sink). It lives
// beside the checkout in shared/peers; QUORVEL_PEER_DIR overrides it.
inline std::filesystem::path peer_dir() {
    if (const char* dir = std::getenv("QUORVEL_PEER_DIR")) return std::filesystem::path(dir);
    std::filesystem::path beside = std::filesystem::path(QUORVEL_SOURCE_ROOT).parent_path() / "shared" / "peers";
    if (std::filesystem::exists(beside)) return beside;
    return std::filesystem::path("/work/shared/peers");
}

}  // namespace quorvel::testing
