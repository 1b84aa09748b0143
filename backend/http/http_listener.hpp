#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <string_view>

#include "backend/http/server_context.hpp"

namespace quorvel::backend {

// Accepts connections and hands each to a new HTTP connection on a strand of its own. The acceptor
// and its retry timer live on the listener's own strand, so that an accept completing on one event
// loop thread and stop() arriving from another never touch them at once.
class HttpListener {
public:
    HttpListener(boost::asio::io_context& ioc, ServerContext& context);

    // Binds and listens on the options' address; gives the bound port. Before the loop runs.
    std::uint16_t listen();
    // Closes the acceptor at once; only while the loop does not run.
    void close_now();

    // Starts accepting (on the strand).
    void start();
    // Stops accepting: the acceptor closes on the strand, after the accept in progress.
    void stop();

private:
    void accept();
    void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
    // Answers 503 with the detail and closes: the server holds as many connections as it may, or as
    // many unfinished ones of the client's address.
    static void refuse(boost::asio::ip::tcp::socket socket, std::string_view detail);

    boost::asio::io_context& ioc_;
    ServerContext& context_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_timer_;
};

}  // namespace quorvel::backend
