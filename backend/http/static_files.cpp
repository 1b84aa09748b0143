/*
 * Turns a relative request path into a file under one root folder and answers with its bytes.
 * serve calls resolve, reads the file it returns and picks the media type from the extension; a
 * failure to find or to read ends in the same 404. The constructor makes the root canonical, and
 * resolve compares canonical candidates against it, so both sides of the containment check have
 * their symlinks resolved.
 */
#include "backend/http/static_files.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "backend/http/http_error.hpp"
#include "common/text.hpp"

namespace quorvel::backend {

namespace fs = std::filesystem;

namespace {

// Compares whole components, not characters: /srv/web2 is not inside /srv/web, because web2
// differs from web. Equal paths count as within.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace

StaticFiles::StaticFiles(const fs::path& directory) {
    std::error_code ec;
    directory_ = fs::canonical(directory, ec);
    if (ec || !fs::is_directory(directory_)) {
        throw std::invalid_argument("static folder does not exist: " + directory.string());
    }
}

std::optional<fs::path> StaticFiles::resolve(std::string_view relative_path) const {
    if (relative_path.empty()) return std::nullopt;
    fs::path candidate = directory_;
    for (const auto& segment : text::split(relative_path, "/")) {
        // The explicit length 2 keeps the NUL in the search set; a plain literal would end at it.
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.find_first_of(std::string_view("\\\0", 2)) != std::string::npos) {
            return std::nullopt;
        }
        candidate /= segment;
    }
    std::error_code ec;
    // canonical fails on a path that does not exist, so ec covers missing files too.
    const fs::path real = fs::canonical(candidate, ec);
    if (ec || !is_within(real, directory_) || !fs::is_regular_file(real, ec)) return std::nullopt;
    return real;
}

HttpResponse StaticFiles::serve(std::string_view relative_path) const {
    const auto file = resolve(relative_path);
    std::optional<std::string> bytes;
    if (file) bytes = read_file_bytes(*file);
    // bytes is set only when file is, so past this check *file holds a value.
    if (!bytes) throw HttpError(404, "Not Found");
    return HttpResponse::text(std::move(*bytes), 200, media_type_for(*file));
}

std::string media_type_for(const fs::path& file) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".wav", "audio/wav"},
        {".mp3", "audio/mpeg"},
        {".ogg", "audio/ogg"},
        {".webm", "audio/webm"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},
    };
    // Lowercased to match the table's keys: LOGO.PNG finds .png. Only the last suffix counts, so
    // app.min.js is looked up as .js.
    const std::string extension = text::ascii_lower(file.extension().string());
    for (const auto& [ext, type] : types) {
        if (ext == extension) return std::string(type);
    }
    return "application/octet-stream";
}

std::optional<std::string> read_file_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    // An empty file sets failbit on bytes, not on in, and so comes back as an empty string.
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
}

}  // namespace quorvel::backend
