// The certificate check of the handshake with OpenSSL (the Linux build's TLS library): the
// library's chain check is replaced by one that also accepts a server by its key.
#include "support/http/TlsCheck.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/platform/Files.h"

namespace wh::http {
namespace detail {
namespace {

std::string KeyFingerprint(X509* certificate)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    if (length <= 0) {
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const bool hashed = EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!hashed) {
        return {};
    }
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < digestLength; ++i) {
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 0xf]);
    }
    return hex;
}

// Replaces the chain check of the handshake: the certificate either verifies for the host name,
// or the trust's judge accepts its key. Returning 0 ends the handshake, so nothing of the request
// (credentials, body) leaves this machine.
int OnVerifyCertificate(X509_STORE_CTX* context, void* user)
{
    auto& t = *static_cast<TlsCheck*>(user);
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    if (!leaf) {
        t.refusal = "The server at " + t.host + " showed no certificate.";
        return 0;
    }
    t.serverKey = KeyFingerprint(leaf);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
    if (platform::IsIpAddress(t.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size());
    }
    if (X509_verify_cert(context) == 1) {
        t.serverVerified = true;
        return 1;
    }
    const std::string verifyError = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
    if (t.trust && t.trust->judgeUnverified) {
        try {
            t.refusal = t.trust->judgeUnverified(t.serverKey, verifyError);
        } catch (const std::exception& e) {
            t.refusal = e.what();
        } catch (...) {
            t.refusal = "The server's certificate could not be checked.";
        }
        if (t.refusal.empty()) {
            t.note("The certificate of " + t.host + " does not verify (" + verifyError
                   + "); the server is accepted by its key " + t.serverKey);
            // Accepted by its key: the library must not fail the connection afterwards.
            X509_STORE_CTX_set_error(context, X509_V_OK);
            return 1;
        }
        return 0;
    }
    t.refusal = "The certificate of the server at " + t.host + " does not verify: " + verifyError
        + ". Its key's SHA-256 is " + t.serverKey + ".";
    return 0;
}

// Loads the certificates to verify against and puts OnVerifyCertificate in the handshake. The
// system's store is loaded here rather than by the library, so that a machine without one still
// reaches pinned servers; a CA file that cannot be read fails the connection with its name.
CURLcode OnSslContext(CURL*, void* sslContext, void* user)
{
    auto& t = *static_cast<TlsCheck*>(user);
    auto* context = static_cast<SSL_CTX*>(sslContext);
    if (t.trust->caFile.empty()) {
        SSL_CTX_set_default_verify_paths(context);
    } else if (SSL_CTX_load_verify_locations(context, t.trust->caFile.c_str(), nullptr) != 1) {
        t.refusal = "The certificate authority file \"" + t.trust->caFile
            + "\" cannot be read as PEM certificates. Nothing was sent.";
        return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set_cert_verify_callback(context, OnVerifyCertificate, user);
    return CURLE_OK;
}

} // namespace

bool InstallTlsCheck(CURL* handle, TlsCheck& check)
{
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &check);
    return true;
}

} // namespace detail

std::string KeyFingerprintOfPem(const std::string& pemCertificate)
{
    std::unique_ptr<BIO, int (*)(BIO*)> bio(
        BIO_new_mem_buf(pemCertificate.data(), static_cast<int>(pemCertificate.size())), &BIO_free);
    if (!bio) {
        return {};
    }
    std::unique_ptr<X509, void (*)(X509*)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                       &X509_free);
    return certificate ? detail::KeyFingerprint(certificate.get()) : std::string();
}

} // namespace wh::http
