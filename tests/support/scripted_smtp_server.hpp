#pragma once

// An in-process SMTP server on 127.0.0.1 that follows a small script, for the cases a real server
// will not produce: no STARTTLS, no AUTH, odd replies, data smuggled after STARTTLS, silence. It
// speaks plain text only and records what the client sent.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_tcp.hpp"

namespace quorvel::testing {

class ScriptedSmtpServer {
public:
    struct Script {
        // EHLO lines after the greeting line, e.g. {"STARTTLS", "AUTH PLAIN LOGIN"}.
        std::vector<std::string> extensions;
        // Raw answer to STARTTLS (CR LF included); it is never followed by a real handshake.
        std::string starttls_answer = "454 4.7.0 TLS not available\r\n";
        std::string auth_reply = "235 2.7.0 Authentication successful";
        std::string rcpt_reply = "250 2.1.5 OK";
        std::string quit_reply = "221 2.0.0 Bye";
        // Accept connections and say nothing at all.
        bool silent = false;
    };

    explicit ScriptedSmtpServer(Script script) : script_(std::move(script)) {
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedSmtpServer() {
        stopping_ = true;
        thread_.join();
    }
    ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
    ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

    int port() const { return listener_.port(); }

    // Every command line received, in order, over all connections.
    std::vector<std::string> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    bool received(const std::string& prefix) const {
        for (const auto& c : commands()) {
            if (c.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    // The DATA section of the last message exactly as it came over the wire (still dot-stuffed,
    // without the final "." line).
    std::string raw_data() const {
        std::lock_guard lock(mutex_);
        return raw_data_;
    }

private:
    void run() {
        while (!stopping_) {
            const int fd = listener_.accept_for(std::chrono::milliseconds(20));
            if (fd < 0) continue;
            if (script_.silent) {
                while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else {
                serve(fd);
            }
            ::close(fd);
        }
    }

    bool read_line(int fd, std::string& buffer, std::string& line) {
        for (;;) {
            const auto end = buffer.find("\r\n");
            if (end != std::string::npos) {
                line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                return true;
            }
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 20);
            if (stopping_) return false;
            if (ready <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    static void say(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

    void serve(int fd) {
        say(fd, "220 scripted.test ESMTP\r\n");
        std::string buffer, line;
        while (read_line(fd, buffer, line)) {
            {
                std::lock_guard lock(mutex_);
                commands_.push_back(line);
            }
            std::string verb = line.substr(0, line.find(' '));
            for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (verb == "EHLO") {
                std::string reply = "250";
                reply += script_.extensions.empty() ? " " : "-";
                reply += "scripted.test\r\n";
                for (std::size_t i = 0; i < script_.extensions.size(); ++i) {
                    reply += (i + 1 == script_.extensions.size() ? "250 " : "250-") + script_.extensions[i] + "\r\n";
                }
                say(fd, reply);
            } else if (verb == "STARTTLS") {
                say(fd, script_.starttls_answer);
            } else if (verb == "AUTH") {
                say(fd, script_.auth_reply + "\r\n");
            } else if (verb == "RCPT") {
                say(fd, script_.rcpt_reply + "\r\n");
            } else if (verb == "DATA") {
                say(fd, "354 End data with <CR><LF>.<CR><LF>\r\n");
                std::string data;
                while (read_line(fd, buffer, line) && line != ".") data += line + "\r\n";
                {
                    std::lock_guard lock(mutex_);
                    raw_data_ = data;
                }
                say(fd, "250 2.0.0 OK queued\r\n");
            } else if (verb == "QUIT") {
                say(fd, script_.quit_reply + "\r\n");
                return;
            } else if (verb == "MAIL" || verb == "HELO" || verb == "RSET" || verb == "NOOP") {
                say(fd, "250 2.0.0 OK\r\n");
            } else {
                say(fd, "502 5.5.2 Command not recognized\r\n");
            }
        }
    }

    Script script_;
    LoopbackTcpListener listener_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::string raw_data_;
    std::thread thread_;
};

}  // namespace quorvel::testing
