#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http/http_response.hpp"

namespace quorvel::backend {

// Serves the files of one folder. A request can never reach outside it: "..", "." and empty
// segments, backslashes and NUL bytes are refused whatever encoding brought them, and a symlink
// that resolves outside the folder is treated as missing. Folders themselves are not listed.
class StaticFiles {
public:
    // The folder must exist; its path is resolved once, here.
    explicit StaticFiles(const std::filesystem::path& directory);

    // The file at a decoded path relative to the folder ("css/site.css"), or nothing when there is
    // no such file inside it.
    std::optional<std::filesystem::path> resolve(std::string_view relative_path) const;

    // 200 with the file and its media type, or 404 {"detail": "Not Found"}.
    HttpResponse serve(std::string_view relative_path) const;

    const std::filesystem::path& directory() const { return directory_; }

private:
    std::filesystem::path directory_;
};

// The Content-Type for a file name by its extension; text types name UTF-8.
std::string media_type_for(const std::filesystem::path& file);

// The whole file as bytes; nothing when it cannot be read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& file);

}  // namespace quorvel::backend
