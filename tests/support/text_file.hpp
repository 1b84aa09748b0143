#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvel::testing {

// The whole file, byte for byte; empty when it cannot be read (a log not written yet).
inline std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace quorvel::testing
