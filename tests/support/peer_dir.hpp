#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/text_file.hpp"
#include "tests/support/test_paths.hpp"

namespace quorvel::testing {

// The configurations of the real protocol peers the tests start (kamailio, baresip, the SMTP sink):
// tests/support/peers of this checkout.
inline std::filesystem::path peer_dir() {
    return std::filesystem::path(QUORVEL_SOURCE_ROOT) / "tests" / "support" / "peers";
}

// A peer's configuration file (relative to peer_dir()). It is part of the checkout, so a missing
// one fails the test that needs it.
inline std::filesystem::path peer_file(const std::string& relative) {
    const std::filesystem::path path = peer_dir() / relative;
    if (!std::filesystem::is_regular_file(path)) {
        throw std::runtime_error("the peer configuration is missing: " + path.string());
    }
    return path;
}

using PeerValues = std::vector<std::pair<std::string, std::string>>;

// Writes a peer's configuration file to `to` with each "@NAME@" of `values` replaced by its value.
inline void write_peer_file(const std::string& relative, const std::filesystem::path& to, const PeerValues& values) {
    std::string text = read_text_file(peer_file(relative));
    for (const auto& [name, value] : values) {
        const std::string marker = "@" + name + "@";
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
            text.replace(at, marker.size(), value);
        }
    }
    write_text_file(to, text);
}

}  // namespace quorvel::testing
