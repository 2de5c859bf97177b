// The certificate check of the handshake with Schannel (the Windows build's TLS library). Schannel
// offers no hook inside the handshake, so the check runs on a handshake of its own before the
// request: the server's certificate is verified with CryptoAPI (or judged by its key), and the
// request's own connection is then pinned to the key that was checked, so that nothing of the
// request (credentials, body) goes to any other server.
#include "support/http/TlsCheck.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

// The Windows headers in the order they need (each block is sorted on its own).
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <bcrypt.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include "support/platform/Files.h"
#include "support/platform/WindowsText.h"

namespace wh::http {
namespace detail {
namespace {

// --- the public key's fingerprint -----------------------------------------------------------

// One DER element: where its content starts and how long it is; false when it does not fit.
bool ReadElement(const std::uint8_t* data, std::size_t size, std::size_t at, std::size_t& content, std::size_t& length,
                 std::uint8_t& tag)
{
    if (at + 2 > size) {
        return false;
    }
    tag = data[at];
    std::size_t pos = at + 1;
    std::size_t len = data[pos++];
    if (len & 0x80) {
        const std::size_t bytes = len & 0x7F;
        if (bytes == 0 || bytes > 4 || pos + bytes > size) {
            return false;
        }
        len = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            len = (len << 8) | data[pos++];
        }
    }
    if (pos + len > size) {
        return false;
    }
    content = pos;
    length = len;
    return true;
}

// The bytes of the certificate's SubjectPublicKeyInfo, exactly as they stand in it (the same bytes
// OpenSSL's i2d_X509_PUBKEY gives, so that both builds name a key alike).
std::vector<std::uint8_t> SubjectPublicKeyInfo(const std::uint8_t* der, std::size_t size)
{
    std::size_t content = 0;
    std::size_t length = 0;
    std::uint8_t tag = 0;
    // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { ... }, ... }
    if (!ReadElement(der, size, 0, content, length, tag) || tag != 0x30) {
        return {};
    }
    std::size_t at = content;
    if (!ReadElement(der, size, at, content, length, tag) || tag != 0x30) {
        return {};
    }
    at = content;
    // [0] version (optional), serialNumber, signature, issuer, validity, subject, then the key.
    int field = 0;
    if (ReadElement(der, size, at, content, length, tag) && tag == 0xA0) {
        at = content + length;
    }
    for (; field < 5; ++field) {
        if (!ReadElement(der, size, at, content, length, tag)) {
            return {};
        }
        at = content + length;
    }
    if (!ReadElement(der, size, at, content, length, tag) || tag != 0x30) {
        return {};
    }
    return std::vector<std::uint8_t>(der + at, der + content + length);
}

bool Sha256(const std::vector<std::uint8_t>& data, std::uint8_t (&digest)[32])
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0
        && BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0
        && BCryptHashData(hash, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(data.size()), 0) == 0
        && BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
    if (hash) {
        BCryptDestroyHash(hash);
    }
    if (algorithm) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    return ok;
}

std::string Hex(const std::uint8_t (&digest)[32])
{
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t byte : digest) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0xf]);
    }
    return hex;
}

std::string Base64(const std::uint8_t (&digest)[32])
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t i = 0;
    for (; i + 2 < sizeof digest; i += 3) {
        const std::uint32_t n = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
        text += alphabet[(n >> 18) & 63];
        text += alphabet[(n >> 12) & 63];
        text += alphabet[(n >> 6) & 63];
        text += alphabet[n & 63];
    }
    const std::uint32_t n = (digest[i] << 16) | (i + 1 < sizeof digest ? digest[i + 1] << 8 : 0);
    text += alphabet[(n >> 18) & 63];
    text += alphabet[(n >> 12) & 63];
    text += i + 1 < sizeof digest ? alphabet[(n >> 6) & 63] : '=';
    text += '=';
    return text;
}

// --- the certificate's check ------------------------------------------------------------------

using CertPtr = std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)>;
using StorePtr = std::unique_ptr<void, void (*)(HCERTSTORE)>;
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)>;

void CloseStore(HCERTSTORE store)
{
    if (store) {
        CertCloseStore(store, 0);
    }
}

// The certificates of a PEM file in a store of their own; false when none could be read.
bool LoadPemFile(const std::string& path, HCERTSTORE store)
{
    std::FILE* file = platform::OpenStream(path, "rb");
    if (!file) {
        return false;
    }
    std::string pem;
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        pem.append(chunk, got);
    }
    std::fclose(file);
    static const std::string begin = "-----BEGIN CERTIFICATE-----";
    static const std::string end = "-----END CERTIFICATE-----";
    int loaded = 0;
    for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at + 1)) {
        const std::size_t stop = pem.find(end, at);
        if (stop == std::string::npos) {
            break;
        }
        const std::string block = pem.substr(at, stop + end.size() - at);
        DWORD size = 0;
        if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr)) {
            continue;
        }
        std::vector<BYTE> der(size);
        if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                 &size, nullptr, nullptr)
            && CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS,
                                                nullptr)) {
            ++loaded;
        }
    }
    return loaded > 0;
}

// The DER bytes of a PEM certificate; empty when it cannot be read.
std::vector<BYTE> DerOfPem(const std::string& pem)
{
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
        return {};
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                              nullptr, nullptr)) {
        return {};
    }
    der.resize(size);
    return der;
}

bool LowerEquals(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// A DNS name of the certificate against the host: a wildcard only as the whole left-most label.
bool DnsNameMatches(const std::string& pattern, const std::string& host)
{
    if (pattern.size() > 2 && pattern[0] == '*' && pattern[1] == '.') {
        const std::size_t dot = host.find('.');
        return dot != std::string::npos && dot > 0 && LowerEquals(pattern.substr(1), host.substr(dot));
    }
    return LowerEquals(pattern, host);
}

// Whether the certificate names the host: its subject alternative names (DNS names, or IP
// addresses for an address), else for a name without any DNS entry the subject's common name.
bool NamesHost(PCCERT_CONTEXT cert, const std::string& host)
{
    const bool isAddress = platform::IsIpAddress(host);
    std::vector<std::uint8_t> address;
    if (isAddress) {
        unsigned char buffer[16];
        if (InetPtonA(AF_INET, host.c_str(), buffer) == 1) {
            address.assign(buffer, buffer + 4);
        } else if (InetPtonA(AF_INET6, host.c_str(), buffer) == 1) {
            address.assign(buffer, buffer + 16);
        }
    }
    bool sawDnsName = false;
    PCERT_EXTENSION extension
        = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    if (extension) {
        CERT_ALT_NAME_INFO* names = nullptr;
        DWORD size = 0;
        if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                                extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
            bool matched = false;
            for (DWORD i = 0; i < names->cAltEntry && !matched; ++i) {
                const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
                if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
                    sawDnsName = true;
                    matched = !isAddress && DnsNameMatches(platform::windows::Utf8(entry.pwszDNSName), host);
                } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && isAddress) {
                    matched = entry.IPAddress.cbData == address.size()
                        && std::equal(address.begin(), address.end(), entry.IPAddress.pbData);
                }
            }
            LocalFree(names);
            if (matched) {
                return true;
            }
        }
    }
    if (isAddress || sawDnsName) {
        return false;
    }
    wchar_t common[256] = {};
    CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), common, 256);
    return DnsNameMatches(platform::windows::Utf8(common), host);
}

// Empty text when the certificate verifies for the host, else the reason in OpenSSL's words (the
// words the Linux build's messages use).
std::string VerifyError(PCCERT_CONTEXT cert, const TlsCheck& check)
{
    StorePtr extra(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr), &CloseStore);
    StorePtr authorities(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr), &CloseStore);
    if (!extra || !authorities) {
        return "the certificate store could not be opened";
    }
    // The intermediates the server sent, and the authorities of the CA file, for building the chain.
    for (PCCERT_CONTEXT sent = nullptr; (sent = CertEnumCertificatesInStore(cert->hCertStore, sent)) != nullptr;) {
        CertAddCertificateContextToStore(extra.get(), sent, CERT_STORE_ADD_ALWAYS, nullptr);
    }
    const bool ownAuthorities = !check.trust->caFile.empty();
    if (ownAuthorities) {
        LoadPemFile(check.trust->caFile, authorities.get());
        for (PCCERT_CONTEXT ca = nullptr; (ca = CertEnumCertificatesInStore(authorities.get(), ca)) != nullptr;) {
            CertAddCertificateContextToStore(extra.get(), ca, CERT_STORE_ADD_ALWAYS, nullptr);
        }
    }
    CERT_CHAIN_PARA para = {};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT rawChain = nullptr;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, extra.get(), &para, 0, nullptr, &rawChain)) {
        return "the certificate chain could not be built";
    }
    ChainPtr chain(rawChain, &CertFreeCertificateChain);
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    const PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    DWORD errors = chain->TrustStatus.dwErrorStatus
        & ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (ownAuthorities) {
        // With a CA file only its authorities count: the chain must end in one of them.
        bool rootListed = false;
        for (PCCERT_CONTEXT ca = nullptr; (ca = CertEnumCertificatesInStore(authorities.get(), ca)) != nullptr;) {
            if (CertCompareCertificate(X509_ASN_ENCODING, ca->pCertInfo, root->pCertInfo)) {
                rootListed = true;
            }
        }
        errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
        if (!rootListed) {
            errors |= CERT_TRUST_IS_UNTRUSTED_ROOT;
        }
    }
    if (errors & CERT_TRUST_IS_NOT_TIME_VALID) {
        return "certificate has expired";
    }
    if (errors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
        if (simple->cElement == 1) {
            return "self-signed certificate";
        }
        return (errors & CERT_TRUST_IS_PARTIAL_CHAIN) ? "unable to get local issuer certificate"
                                                      : "self-signed certificate in certificate chain";
    }
    if (errors != CERT_TRUST_NO_ERROR) {
        return "certificate verify failed";
    }
    if (!NamesHost(cert, check.host)) {
        return platform::IsIpAddress(check.host) ? "IP address mismatch" : "hostname mismatch";
    }
    return {};
}

bool IsHttps(const std::string& url)
{
    std::string scheme;
    CURLU* parsed = curl_url();
    if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
            scheme = part;
            curl_free(part);
        }
    }
    curl_url_cleanup(parsed);
    return LowerEquals(scheme, "https");
}

// A pin no key has: the request then fails its handshake rather than go out unchecked.
constexpr const char* kNoKeyPin = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

} // namespace

bool InstallTlsCheck(CURL* handle, TlsCheck& check)
{
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    if (!IsHttps(check.url)) {
        return true; // no handshake to check
    }
    curl_easy_setopt(handle, CURLOPT_PINNEDPUBLICKEY, kNoKeyPin);

    // A handshake of its own: connect, look, send nothing.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(), &curl_easy_cleanup);
    if (!probe) {
        return true;
    }
    CURL* p = probe.get();
    curl_easy_setopt(p, CURLOPT_URL, check.url.c_str());
    curl_easy_setopt(p, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(p, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(p, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(p, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(p, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(p, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1);
    curl_easy_setopt(p, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(p, CURLOPT_CERTINFO, 1L);
    curl_easy_setopt(p, CURLOPT_PROTOCOLS_STR, "https");
    if (curl_easy_perform(p) != CURLE_OK) {
        // Unreachable: the request meets the same and says so in its own words; it stays pinned
        // to no key, so a server that comes back in between is not taken unchecked.
        return true;
    }
    // The certificates the server showed, as curl gives them; the leaf is the one that issued none
    // of the others.
    StorePtr shown(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr), &CloseStore);
    curl_certinfo* certificates = nullptr;
    std::vector<PCCERT_CONTEXT> added;
    if (shown && curl_easy_getinfo(p, CURLINFO_CERTINFO, &certificates) == CURLE_OK && certificates) {
        for (int i = 0; i < certificates->num_of_certs; ++i) {
            for (curl_slist* field = certificates->certinfo[i]; field; field = field->next) {
                const std::string text = field->data;
                if (text.rfind("Cert:", 0) != 0) {
                    continue;
                }
                const std::vector<BYTE> der = DerOfPem(text.substr(5));
                PCCERT_CONTEXT made = nullptr;
                if (!der.empty()
                    && CertAddEncodedCertificateToStore(shown.get(), X509_ASN_ENCODING, der.data(),
                                                        static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, &made)) {
                    added.push_back(made);
                }
            }
        }
    }
    PCCERT_CONTEXT rawCert = nullptr;
    for (PCCERT_CONTEXT candidate : added) {
        const bool issuedAnother = std::any_of(added.begin(), added.end(), [&](PCCERT_CONTEXT other) {
            return other != candidate
                && CertCompareCertificateName(X509_ASN_ENCODING, &candidate->pCertInfo->Subject,
                                              &other->pCertInfo->Issuer);
        });
        if (!rawCert && !issuedAnother) {
            rawCert = CertDuplicateCertificateContext(candidate);
        }
    }
    for (PCCERT_CONTEXT made : added) {
        CertFreeCertificateContext(made);
    }
    if (!rawCert) {
        check.refusal = "The server at " + check.host + " showed no certificate.";
        return false;
    }
    CertPtr cert(rawCert, &CertFreeCertificateContext);

    const std::vector<std::uint8_t> keyInfo = SubjectPublicKeyInfo(cert->pbCertEncoded, cert->cbCertEncoded);
    std::uint8_t digest[32];
    if (keyInfo.empty() || !Sha256(keyInfo, digest)) {
        check.refusal = "The certificate of the server at " + check.host + " cannot be read.";
        return false;
    }
    check.serverKey = Hex(digest);

    if (!check.trust->caFile.empty()) {
        StorePtr test(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr), &CloseStore);
        if (!test || !LoadPemFile(check.trust->caFile, test.get())) {
            check.refusal = "The certificate authority file \"" + check.trust->caFile
                + "\" cannot be read as PEM certificates. Nothing was sent.";
            return false;
        }
    }
    const std::string verifyError = VerifyError(cert.get(), check);
    if (verifyError.empty()) {
        check.serverVerified = true;
    } else if (check.trust->judgeUnverified) {
        try {
            check.refusal = check.trust->judgeUnverified(check.serverKey, verifyError);
        } catch (const std::exception& e) {
            check.refusal = e.what();
        } catch (...) {
            check.refusal = "The server's certificate could not be checked.";
        }
        if (!check.refusal.empty()) {
            return false;
        }
        check.note("The certificate of " + check.host + " does not verify (" + verifyError
                   + "); the server is accepted by its key " + check.serverKey);
    } else {
        check.refusal = "The certificate of the server at " + check.host + " does not verify: " + verifyError
            + ". Its key's SHA-256 is " + check.serverKey + ".";
        return false;
    }
    // The request's own handshake must show the key that was checked.
    const std::string pin = "sha256//" + Base64(digest);
    curl_easy_setopt(handle, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
    return true;
}

} // namespace detail

std::string KeyFingerprintOfPem(const std::string& pemCertificate)
{
    const std::vector<BYTE> der = detail::DerOfPem(pemCertificate);
    const std::vector<std::uint8_t> keyInfo = detail::SubjectPublicKeyInfo(der.data(), der.size());
    std::uint8_t digest[32];
    return !keyInfo.empty() && detail::Sha256(keyInfo, digest) ? detail::Hex(digest) : std::string();
}

} // namespace wh::http
