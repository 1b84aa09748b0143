/*
 * Prepares the client side of certificate checking. A context from new_verifying_client_context
 * refuses peers whose certificate has no trusted chain, and expect_peer_name then ties one session
 * to one host, which has to happen before its handshake.
 */
#include "infrastructure/net/tls_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>

namespace quorvel::infrastructure {

bool is_ip_literal(const std::string& host) {
    unsigned char scratch[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), scratch) == 1 || ::inet_pton(AF_INET6, host.c_str(), scratch) == 1;
}

// On null, `where` names the step that failed; otherwise the caller owns the context.
SSL_CTX* new_verifying_client_context(const char*& where) {
    where = "create";
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(context) != 1) {
        where = "trust store";
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

bool expect_peer_name(SSL* ssl, const std::string& host) {
    if (is_ip_literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The server name is sent only for DNS names, as the TLS extension does not allow IP literals.
    return SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

}  // namespace quorvel::infrastructure
