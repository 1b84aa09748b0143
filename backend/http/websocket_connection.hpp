#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>

#include "backend/http/router.hpp"
#include "backend/http/server_context.hpp"

namespace quorvel::backend {

// Completes the upgrade on the stream of an HTTP connection and runs the WebSocket connection
// with its handler: every handler callback on the connection's strand, frames written one at a
// time in the order queued, the close handshake in both directions. The connection keeps itself
// alive until it has ended and its handler has heard on_close.
void start_websocket_connection(ServerContext& server, boost::beast::tcp_stream&& stream, HttpRequest request,
                                std::shared_ptr<WebSocketHandler> handler, const WebSocketRouteOptions& options,
                                boost::beast::http::request<boost::beast::http::string_body> upgrade);

}  // namespace quorvel::backend
