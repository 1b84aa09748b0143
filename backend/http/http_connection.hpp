#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "backend/http/server_context.hpp"

namespace quorvel::backend {

// Serves HTTP/1.1 requests on the accepted socket, one at a time, keeping the connection alive
// between them; hands an upgrade to a WebSocket route over to a WebSocket connection. The
// connection keeps itself alive while it has work in flight.
void start_http_connection(ServerContext& server, boost::asio::ip::tcp::socket&& socket);

}  // namespace quorvel::backend
