#pragma once

#include <openssl/ssl.h>

#include <string>

// The TLS client set-up every connection of this system shares: TLS 1.2 or later, the peer's
// certificate verified against the system's trust store (OpenSSL's default paths, so SSL_CERT_FILE
// and SSL_CERT_DIR are honoured) and checked to name the host that was dialled.
namespace quorvel::infrastructure {

// True for a literal IPv4 or IPv6 address: its certificate must name the address, not a DNS name.
bool is_ip_literal(const std::string& host);

// A new client context with peer verification on; nullptr on failure, with OpenSSL's error queue
// saying why. `where` names the step that failed: "create" or "trust store".
SSL_CTX* new_verifying_client_context(const char*& where);

// Makes `ssl` check that the peer's certificate names `host` (its IP address for a literal one; a
// DNS name is also sent as SNI). False on failure.
bool expect_peer_name(SSL* ssl, const std::string& host);

}  // namespace quorvel::infrastructure
