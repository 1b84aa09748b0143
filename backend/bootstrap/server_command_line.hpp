#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::backend {

// What quorvel-server is told on its command line.
struct ServerCommandLine {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8000;                  // 0: any free port, printed when listening
    std::optional<std::filesystem::path> root;  // the tree holding .env, data/ and backend/web
    std::size_t io_threads = 2;
    std::size_t worker_threads = 8;
    std::size_t turn_workers = 48;  // the audio WebSocket's spoken turns wait on these
    std::size_t max_connections = 1024;  // open at once; one more is answered 503
    bool access_log = false;
    bool help = false;
};

// Reads "--host H", "--port N", "--root DIR", "--io-threads N", "--workers N", "--turn-workers N", "--max-connections N",
// "--access-log" and "--help" ("--name=value" works too). An unknown option or a bad value is a ValueError naming it.
ServerCommandLine parse_server_command_line(const std::vector<std::string>& args);

std::string server_usage();

// The tree root: the one given; else, for an installed server, the folder above the executable's
// folder when it holds backend/web; else the source tree the server was built from.
std::filesystem::path resolve_tree_root(const std::optional<std::filesystem::path>& given,
                                        const std::filesystem::path& executable);

}  // namespace quorvel::backend
