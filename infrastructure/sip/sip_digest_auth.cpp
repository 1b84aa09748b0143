/*
 * Turns a server's Digest challenge into the header value that answers it. One entry point splits
 * the challenge text into a name-to-value map, then normalises and checks the fields the answer
 * depends on. The other checks its inputs, picks the hash from the algorithm name, chains the
 * digests as lower-case hex text and joins the fields. Nothing is remembered between calls, so the
 * caller supplies the nonce count and must raise it when a nonce is used again.
 */
#include "infrastructure/sip/sip_digest_auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "common/text.hpp"

namespace quorvel::infrastructure {

namespace {

using Params = std::map<std::string, std::string>;

// Two lower-case digits per byte, high half first: 0x3F becomes "3f". The case matters because
// these digits are hashed again as text in later steps.
std::string to_hex(const unsigned char* data, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

std::string hex_digest(const EVP_MD* md, std::string_view input) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(input.data(), input.size(), out, &size, md, nullptr) != 1) {
        throw StateError("Digest computation failed.");
    }
    return to_hex(out, size);
}

// Reads `name=value, name="quoted value", ...` once from left to right. Works on code points so
// that multi-byte letters never split and white space means Unicode white space.
Params parse_parameter_list(std::string_view input) {
    const std::u32string s = text::to_code_points(input);
    const std::size_t n = s.size();
    Params params;
    std::size_t i = 0;
    // Ends an entry: drops whatever is left before the next comma, then steps past it. At the end
    // of the input it leaves `i` at `n`, which ends the main loop.
    auto skip_to_after_comma = [&] {
        while (i < n && s[i] != U',') ++i;
        if (i < n) ++i;
    };
    while (true) {
        while (i < n && (s[i] == U' ' || s[i] == U',' || s[i] == U'\t')) ++i;
        if (i >= n) break;
        std::size_t name_start = i;
        while (i < n && s[i] != U'=' && s[i] != U',') ++i;
        std::string name = text::lower(text::strip(text::from_code_points(s.substr(name_start, i - name_start))));
        // A name with no '=' is dropped: in `foo, realm=x` the scan stops at the comma, steps over
        // it and resumes at `realm`.
        if (i >= n || s[i] == U',') {
            skip_to_after_comma();
            continue;
        }
        ++i;  // '='
        while (i < n && text::is_whitespace(s[i])) ++i;
        std::string value;
        // A quoted value may hold commas, as in `qop="auth,auth-int"`, so it is read up to its
        // closing quote and is not stripped. Without a closing quote it runs to the end of the
        // input.
        if (i < n && s[i] == U'"') {
            ++i;
            std::u32string quoted;
            while (i < n && s[i] != U'"') {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value. As the very last character of the input it is kept.
                if (s[i] == U'\\' && i + 1 < n) ++i;
                quoted.push_back(s[i]);
                ++i;
            }
            if (i < n) ++i;  // closing quote
            value = text::from_code_points(quoted);
        } else {
            std::size_t value_start = i;
            while (i < n && s[i] != U',') ++i;
            value = text::strip(text::from_code_points(s.substr(value_start, i - value_start)));
        }
        // The last of several entries with the same name wins; an entry such as `=x` has no name
        // and is ignored.
        if (!name.empty()) params[name] = value;
        skip_to_after_comma();
    }
    return params;
}

std::string param_or_empty(const Params& params, const std::string& name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

std::string quote_value(std::string_view value) {
    std::string out = "\"";
    // Only the backslash and the double quote are escaped, so `a"b` becomes `"a\"b"`. Line ends
    // pass through unchanged, which is why build_digest_authorization refuses control characters
    // first.
    for (char c : value) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The registrar's values are echoed into our next request: a CR or LF (or any other control
// character) there would let it smuggle header lines into what we send.
void require_header_safe(std::string_view value, const char* field) {
    if (text::contains_control_characters(value)) {
        throw SipDigestAuthError(std::string("Digest ") + field + " contains control characters.");
    }
}

std::string random_cnonce() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw StateError("Secure random source failed.");
    return to_hex(bytes, sizeof bytes);
}

// Holds text that contains the secret and wipes it when it goes out of scope.
struct Scrubbed {
    std::string value;
    ~Scrubbed() { OPENSSL_cleanse(value.data(), value.size()); }
};

}  // namespace

SipDigestChallenge parse_digest_challenge(std::string_view header_value) {
    const std::string value = text::strip(header_value);
    std::string scheme = value.substr(0, std::min<std::size_t>(7, value.size()));
    if (text::ascii_lower(scheme) != "digest ") throw SipDigestAuthError("Only Digest authentication is supported.");
    const Params params = parse_parameter_list(text::strip(std::string_view(value).substr(7)));

    SipDigestChallenge challenge;
    challenge.realm = text::strip(param_or_empty(params, "realm"));
    challenge.nonce = text::strip(param_or_empty(params, "nonce"));
    // An absent algorithm leaves the structure's MD5 default; one that is present but empty
    // replaces it and then fails the supported list below.
    if (auto it = params.find("algorithm"); it != params.end()) {
        challenge.algorithm = text::upper(text::strip(it->second));
    }
    // Kept unstripped because it must go back as received. An empty opaque stays distinct from an
    // absent one and is echoed too.
    if (auto it = params.find("opaque"); it != params.end()) challenge.opaque = it->second;
    challenge.stale = text::lower(text::strip(param_or_empty(params, "stale"))) == "true";
    for (const auto& token : text::split(param_or_empty(params, "qop"), ",")) {
        std::string t = text::lower(text::strip(token));
        if (!t.empty()) challenge.qop.push_back(t);
    }

    if (challenge.realm.empty()) throw SipDigestAuthError("Digest realm is missing.");
    if (challenge.nonce.empty()) throw SipDigestAuthError("Digest nonce is missing.");
    static const char* supported[] = {"MD5", "SHA-256", "MD5-SESS", "SHA-256-SESS"};
    if (std::find(std::begin(supported), std::end(supported), challenge.algorithm) == std::end(supported)) {
        throw SipDigestAuthError("Unsupported Digest algorithm: " + challenge.algorithm + ".");
    }
    // No qop at all is accepted and selects the shorter response formula. A list holding just
    // `auth-int` is refused, since the answer is computed for `auth`.
    if (!challenge.qop.empty() && std::find(challenge.qop.begin(), challenge.qop.end(), "auth") == challenge.qop.end()) {
        throw SipDigestAuthError("Digest challenge does not support qop=auth.");
    }
    return challenge;
}

std::string build_digest_authorization(const SipDigestChallenge& challenge, std::string_view username_in,
                                       std::string_view secret, std::string_view method_in, std::string_view uri_in,
                                       std::uint32_t nc, std::optional<std::string> cnonce_in) {
    const std::string username = text::strip(username_in);
    if (username.empty()) throw SipDigestAuthError("Digest username is empty.");
    if (secret.empty()) throw SipDigestAuthError("Digest secret is empty.");
    const std::string method = text::upper(text::strip(method_in));
    if (method.empty()) throw SipDigestAuthError("Digest method is empty.");
    const std::string uri = text::strip(uri_in);
    if (uri.empty()) throw SipDigestAuthError("Digest URI is empty.");

    require_header_safe(username, "username");
    require_header_safe(uri, "URI");
    require_header_safe(challenge.realm, "realm");
    require_header_safe(challenge.nonce, "nonce");
    require_header_safe(challenge.algorithm, "algorithm");
    if (challenge.opaque) require_header_safe(*challenge.opaque, "opaque");

    const std::string algorithm = text::upper(challenge.algorithm);
    // Relies on parse_digest_challenge having limited the names: whatever does not begin with
    // SHA-256 is hashed with MD5.
    const EVP_MD* md = text::starts_with(algorithm, "SHA-256") ? EVP_sha256() : EVP_md5();
    const bool session = text::ends_with(algorithm, "-SESS");
    const std::string cnonce = (cnonce_in && !cnonce_in->empty()) ? *cnonce_in : random_cnonce();
    require_header_safe(cnonce, "cnonce");

    Scrubbed credentials{username + ":" + challenge.realm + ":"};
    credentials.value.append(secret);
    std::string ha1 = hex_digest(md, credentials.value);
    // Session variants bind the first hash to this nonce and cnonce. The inner digest enters as
    // hex text, not as raw bytes.
    if (session) ha1 = hex_digest(md, ha1 + ":" + challenge.nonce + ":" + cnonce);
    const std::string ha2 = hex_digest(md, method + ":" + uri);

    const bool with_qop = !challenge.qop.empty();
    char nc_text[16];
    // Eight hex digits with leading zeros, so 26 becomes "0000001a". The same text goes into the
    // hash and the header, because the server recomputes the response from what it reads.
    std::snprintf(nc_text, sizeof nc_text, "%08x", static_cast<unsigned>(nc));
    const std::string response =
        with_qop ? hex_digest(md, ha1 + ":" + challenge.nonce + ":" + nc_text + ":" + cnonce + ":auth:" + ha2)
                 : hex_digest(md, ha1 + ":" + challenge.nonce + ":" + ha2);
    OPENSSL_cleanse(ha1.data(), ha1.size());

    std::vector<std::string> fields = {
        "username=" + quote_value(username),
        "realm=" + quote_value(challenge.realm),
        "nonce=" + quote_value(challenge.nonce),
        "uri=" + quote_value(uri),
        "response=" + quote_value(response),
    };
    if (with_qop) {
        fields.push_back("qop=auth");
        fields.push_back(std::string("nc=") + nc_text);
    }
    // The server needs the cnonce to repeat the calculation whenever it was hashed: in the
    // response under qop, in the first hash under a session algorithm.
    if (with_qop || session) fields.push_back("cnonce=" + quote_value(cnonce));
    if (!algorithm.empty()) fields.push_back("algorithm=" + algorithm);
    if (challenge.opaque) fields.push_back("opaque=" + quote_value(*challenge.opaque));
    return "Digest " + text::join(fields, ", ");
}

}  // namespace quorvel::infrastructure
