#pragma once

// A program driven in a pseudo-terminal, as a user at a terminal would: lines typed, Ctrl+C and
// Ctrl+D sent through the terminal's line discipline (so the program gets a real SIGINT and a real
// end of input), and its output waited for by content. The terminal does not echo, so the output
// holds only what the program wrote.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quorvel::testing {

class PtySession {
public:
    // `environment` replaces or adds variables of the test's own environment; `unset` removes some.
    PtySession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
               const std::filesystem::path& working_directory, const std::vector<std::string>& unset = {}) {
        std::map<std::string, std::string> merged;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const auto eq = text.find('=');
            if (eq != std::string_view::npos) merged[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
        }
        for (const auto& name : unset) merged.erase(name);
        for (const auto& [name, value] : environment) merged[name] = value;
        // Everything the child needs is prepared before the fork: after it only exec may run.
        std::vector<std::string> env_text;
        for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (auto& a : args) argp.push_back(a.data());
        argp.push_back(nullptr);
        const std::string directory = working_directory.string();

        termios settings{};
        cfmakeraw(&settings);
        settings.c_iflag = ICRNL;
        settings.c_oflag = OPOST | ONLCR;
        settings.c_lflag = ISIG | ICANON;  // line editing and signals, no echo
        settings.c_cflag = CS8 | CREAD;
        settings.c_cc[VINTR] = 0x03;
        settings.c_cc[VEOF] = 0x04;
        settings.c_cc[VERASE] = 0x7f;
        settings.c_cc[VKILL] = 0x15;
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
        cfsetispeed(&settings, B38400);
        cfsetospeed(&settings, B38400);
        winsize size{40, 160, 0, 0};

        pid_ = ::forkpty(&master_, nullptr, &settings, &size);
        if (pid_ < 0) throw std::runtime_error(std::string("forkpty failed: ") + std::strerror(errno));
        if (pid_ == 0) {
            if (::chdir(directory.c_str()) != 0) ::_exit(126);
            ::execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    }

    ~PtySession() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (master_ >= 0) ::close(master_);
    }

    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    void send(std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error(std::string("cannot write to the terminal: ") + std::strerror(errno));
            }
            done += static_cast<std::size_t>(n);
        }
    }
    void send_line(std::string_view line) {
        send(line);
        send("\r");
    }
    void interrupt() { send("\x03"); }
    void end_input() { send("\x04"); }

    // Waits until `text` appears after what earlier expectations consumed, and consumes up to its
    // end. False when the program ended or the deadline passed first (the deadline only keeps a
    // broken program from hanging the suite).
    bool expect(std::string_view text, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (const auto at = output_.find(text, position_); at != std::string::npos) {
                position_ = at + text.size();
                return true;
            }
            if (!read_some(until)) return false;
        }
    }

    // Everything the program has written so far, and what follows the consumed part.
    const std::string& output() const { return output_; }
    std::string unconsumed() const { return output_.substr(position_); }
    // Moves the consumed mark to the end of what has arrived.
    void skip_all() { position_ = output_.size(); }

    // Waits for the program to end, gathering the rest of its output; its exit status, or -1 for
    // a signal (or a deadline that passed).
    int wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (read_some(until)) {
        }
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= until) return -1;
            // The terminal has closed; the exit itself follows a moment later.
            ::poll(nullptr, 0, 10);
        }
    }

private:
    // False at the end of output or when the deadline passed.
    bool read_some(std::chrono::steady_clock::time_point until) {
        if (ended_) return false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{master_, POLLIN, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            char bytes[4096];
            const ssize_t n = ::read(master_, bytes, sizeof bytes);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // EIO: every holder of the terminal's other end has closed it.
                ended_ = true;
                return false;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (bytes[i] != '\r') output_ += bytes[i];
            }
            return true;
        }
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::string output_;
    std::size_t position_ = 0;
    bool ended_ = false;
};

}  // namespace quorvel::testing
