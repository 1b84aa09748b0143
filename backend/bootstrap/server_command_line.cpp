/*
 * Turns the server's arguments into a ServerCommandLine and settles which directory tree the
 * server works in. The parser goes through the arguments once, left to right, accepting both
 * "--name value" and "--name=value". Options that are not given keep the struct's defaults, a
 * repeated option overwrites the earlier one, and the first bad argument ends the parse with a
 * ValueError.
 */
#include "backend/bootstrap/server_command_line.hpp"

#include "common/env.hpp"
#include "common/errors.hpp"

namespace quorvel::backend {

namespace fs = std::filesystem;

namespace {

// Text that is no integer and a number out of range get the same message, for example "--workers
// must be an integer from 1 to 1024."
long long integer_option(const std::string& name, const std::string& value, long long min, long long max) {
    const auto n = parse_integer(value);
    if (!n || *n < min || *n > max) {
        throw ValueError(name + " must be an integer from " + std::to_string(min) + " to " + std::to_string(max) + ".");
    }
    return *n;
}

}  // namespace

std::string server_usage() {
    return "usage: quorvel-server [--host ADDRESS] [--port PORT] [--root DIR] [--io-threads N] [--workers N] "
           "[--turn-workers N] [--max-connections N] [--access-log]\n"
           "  --host        address to listen on (default 127.0.0.1)\n"
           "  --port        port to listen on, 0 for any free port (default 8000)\n"
           "  --root        tree holding .env, data/ and backend/web (default: the installed or source tree)\n"
           "  --io-threads  event loop threads (default 2)\n"
           "  --workers     worker threads for blocking requests (default 8)\n"
           "  --turn-workers  threads that wait for spoken turns' transcription, translation and speech (default 48)\n"
           "  --max-connections  connections open at once; more are answered 503 (default 1024)\n"
           "  --access-log  print one line per answered request\n";
}

ServerCommandLine parse_server_command_line(const std::vector<std::string>& args) {
    ServerCommandLine line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        // Splits at the first equals sign only, so "--root=/a=b" gives the value "/a=b". "--host="
        // gives a value that is present but empty, so the next argument is not taken in its place.
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        // Without an inline value this moves the loop's index past the next argument, so a branch
        // must call it once at most. That argument is taken as it is, even when it starts with
        // dashes.
        const auto take_value = [&]() -> std::string {
            if (value) return *value;
            if (i + 1 >= args.size()) throw ValueError(name + " needs a value.");
            return args[++i];
        };
        if (name == "--help" || name == "-h") {
            // Parsing goes on after this, so a bad option later in the list still throws.
            line.help = true;
        } else if (name == "--access-log") {
            line.access_log = true;
        } else if (name == "--host") {
            line.host = take_value();
            if (line.host.empty()) throw ValueError("--host cannot be empty.");
        } else if (name == "--port") {
            // The bounds make the cast to 16 bits lossless.
            line.port = static_cast<std::uint16_t>(integer_option(name, take_value(), 0, 65535));
        } else if (name == "--root") {
            const std::string root = take_value();
            if (root.empty()) throw ValueError("--root cannot be empty.");
            line.root = fs::path(root);
        } else if (name == "--io-threads") {
            line.io_threads = static_cast<std::size_t>(integer_option(name, take_value(), 1, 256));
        } else if (name == "--workers") {
            line.worker_threads = static_cast<std::size_t>(integer_option(name, take_value(), 1, 1024));
        } else if (name == "--turn-workers") {
            line.turn_workers = static_cast<std::size_t>(integer_option(name, take_value(), 1, 1024));
        } else if (name == "--max-connections") {
            line.max_connections = static_cast<std::size_t>(integer_option(name, take_value(), 1, 1000000));
        } else {
            throw ValueError("Unknown option: " + name + ".");
        }
    }
    return line;
}

fs::path resolve_tree_root(const std::optional<fs::path>& given, const fs::path& executable) {
    // A given root wins without a check that it exists; a relative one is resolved against the
    // current directory.
    if (given) return fs::absolute(*given).lexically_normal();
    if (!executable.empty()) {
        // Two levels up from the executable: /opt/q/bin/server gives /opt/q.
        const fs::path installed = executable.parent_path().parent_path();
        std::error_code ec;
        // With the error code overload, a path that cannot be examined counts as no directory
        // instead of throwing, and the current directory is used.
        if (fs::is_directory(installed / "backend" / "web", ec)) return installed;
    }
    return fs::current_path();
}

}  // namespace quorvel::backend
