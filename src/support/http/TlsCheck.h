#pragma once

#include <curl/curl.h>
#include <functional>
#include <string>

#include "support/http/HttpClient.h"

// The certificate check of a request's handshake under ServerTrust::Mode::Verify, one per TLS
// library: OpenSSL on Linux, Windows' own Schannel on Windows. Internal to HttpClient.
namespace wh::http::detail {

struct TlsCheck
{
    const ServerTrust* trust = nullptr;
    std::string url;
    std::string host; // the request's host name or address, without brackets
    std::string serverKey; // the SHA-256 of the server's public key, once seen
    bool serverVerified = false; // the certificate verified for the host name
    std::string refusal; // set when the server is not trusted: nothing of the request went out
    std::function<void(const std::string&)> note; // a line for the wire log
};

// Puts the check into the handshake of `handle`. False, with `refusal` set, when the server was
// refused before the request was sent.
bool InstallTlsCheck(CURL* handle, TlsCheck& check);

} // namespace wh::http::detail
