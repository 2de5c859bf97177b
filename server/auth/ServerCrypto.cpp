/*
 * Hashes and verifies passwords and computes SHA-256 digests and certificate key fingerprints, all
 * on OpenSSL. It also decodes base64 and writes a self-signed server certificate. HashPassword and
 * VerifyPassword share one text form. Verification reads the iteration count back from that text,
 * so hashes made with another count still verify. The certificate and its key are built in memory
 * and encoded as PEM through memory BIOs. Each is then written to disk through its own temporary
 * file.
 */
#include "server/auth/ServerCrypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace wh::server {
namespace {

// Applies to new hashes only; VerifyPassword uses whatever count the stored text holds.
constexpr int kIterations = 100000;
constexpr int kSaltBytes = 16;
// VerifyPassword requires a stored hash of exactly this many bytes.
constexpr int kHashBytes = 32;

// These deleters let unique_ptr free each OpenSSL object below on every exit, throws included.
struct PkeyDeleter
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Deleter
{
    void operator()(X509* p) const { X509_free(p); }
};
struct ExtDeleter
{
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct BioDeleter
{
    void operator()(BIO* p) const { BIO_free_all(p); }
};

// Writes two lower-case digits per byte, high nibble first: byte 0x3c gives "3c".
std::string ToHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The inverse of ToHex accepts only lower-case digits. An odd length or any other character gives
// nothing rather than part of the bytes.
std::optional<std::string> FromHex(const std::string& text)
{
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// Sizes are cast to int because the OpenSSL call takes int lengths.
std::string Pbkdf2(const std::string& password, const std::string& salt, int iterations)
{
    std::string out(kHashBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), kHashBytes, reinterpret_cast<unsigned char*>(out.data()))
        != 1) {
        throw std::runtime_error("password hashing failed");
    }
    return out;
}

// Writes `text` to `path` through a temporary file in the same folder, so that a reader never
// sees half a file; `mode` applies from the start (the key must never be readable by others).
void WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode)
{
    // The temporary file sits next to the target, so the rename below stays within one file system
    // and replaces the target in one step.
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + temp);
    }
    std::size_t done = 0;
    // write may take fewer bytes than asked. The loop goes on from where it stopped, and a return
    // of zero or less ends in an error.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + temp);
        }
        done += static_cast<std::size_t>(n);
    }
    // The bytes reach the disk before the rename makes them visible under the final name.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        throw std::runtime_error("cannot write " + temp);
    }
    std::filesystem::rename(temp, path);
}

std::string BioText(BIO* bio)
{
    char* data = nullptr;
    // The pointer that BIO_get_mem_data gives stays owned by the BIO, so its bytes are copied out.
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

std::string HashPassword(const std::string& password)
{
    // Each hash gets a fresh random salt, so hashing one password twice gives two different texts.
    std::string salt(kSaltBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), kSaltBytes) != 1) {
        throw std::runtime_error("no random bytes for the password salt");
    }
    // With the constants above the text reads "pbkdf2-sha256$100000$", then 32 hex digits of salt,
    // a "$" and 64 hex digits of hash.
    return "pbkdf2-sha256$" + std::to_string(kIterations) + "$" + ToHex(salt) + "$"
        + ToHex(Pbkdf2(password, salt, kIterations));
}

bool VerifyPassword(const std::string& password, const std::string& stored)
{
    const std::string prefix = "pbkdf2-sha256$";
    if (stored.rfind(prefix, 0) != 0) {
        return false;
    }
    // a ends the iteration count and b ends the salt; the hash runs from b + 1 to the end. A text
    // lacking either "$" is refused.
    const std::size_t a = stored.find('$', prefix.size());
    const std::size_t b = a == std::string::npos ? a : stored.find('$', a + 1);
    if (b == std::string::npos) {
        return false;
    }
    int iterations = 0;
    try {
        // std::stoi throws when the count has no leading digits or overflows int; either case
        // refuses.
        iterations = std::stoi(stored.substr(prefix.size(), a - prefix.size()));
    } catch (const std::exception&) {
        return false;
    }
    const auto salt = FromHex(stored.substr(a + 1, b - a - 1));
    const auto expected = FromHex(stored.substr(b + 1));
    // The salt may have any even length. The hash must decode to exactly 32 bytes, since the
    // comparison below reads that many.
    if (iterations <= 0 || !salt || !expected || expected->size() != kHashBytes) {
        return false;
    }
    const std::string actual = Pbkdf2(password, *salt, iterations);
    // The time CRYPTO_memcmp takes does not depend on where the bytes first differ.
    return CRYPTO_memcmp(actual.data(), expected->data(), kHashBytes) == 0;
}

std::string Sha256(const std::string& bytes)
{
    std::string out(32, '\0');
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &length, EVP_sha256(),
                   nullptr)
        != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return out;
}

std::string CertificateKeyFingerprint(const std::string& pemCertificate)
{
    // The BIO reads the PEM text in place; only the first certificate in it is used.
    std::unique_ptr<BIO, int (*)(BIO*)> bio(
        BIO_new_mem_buf(pemCertificate.data(), static_cast<int>(pemCertificate.size())), &BIO_free);
    std::unique_ptr<X509, void (*)(X509*)> certificate(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
    if (!certificate) {
        throw std::runtime_error("the certificate file holds no PEM certificate");
    }
    unsigned char* der = nullptr;
    // Given a null pointer, i2d allocates der itself; it is freed after hashing.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate.get()), &der);
    if (length <= 0) {
        throw std::runtime_error("the certificate's public key cannot be read");
    }
    const std::string digest
        = Sha256(std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)));
    OPENSSL_free(der);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (const char byte : digest) {
        hex.push_back(digits[static_cast<unsigned char>(byte) >> 4]);
        hex.push_back(digits[static_cast<unsigned char>(byte) & 0xf]);
    }
    return hex;
}

std::optional<std::string> DecodeBase64(const std::string& text)
{
    std::string padded = text;
    // Empty text decodes to an empty string, not to nothing.
    if (padded.empty()) {
        return std::string();
    }
    // Missing padding is added, so two characters are decoded as four.
    while (padded.size() % 4 != 0) {
        padded.push_back('=');
    }
    // Allows three bytes per four characters. EVP_DecodeBlock returns -1 on a character outside
    // the alphabet.
    std::vector<unsigned char> out(padded.size() / 4 * 3 + 1);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                                  static_cast<int>(padded.size()));
    if (n < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes; take them off again.
    std::size_t length = static_cast<std::size_t>(n);
    // Four characters ending in "==" decode to 3 bytes, of which 1 is kept.
    for (std::size_t i = padded.size(); i > 0 && padded[i - 1] == '=' && length > 0; --i) {
        --length;
    }
    return std::string(reinterpret_cast<const char*>(out.data()), length);
}

void WriteSelfSignedCertificate(const std::string& certPath, const std::string& keyPath, const std::string& hosts)
{
    // The certificate below carries the public half of this P-256 key pair and is signed with its
    // private half.
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, X509Deleter> cert(X509_new());
    if (!key || !cert) {
        throw std::runtime_error("cannot create a key pair for the server certificate");
    }
    // Version value 2 means X.509 v3, which the extensions added below require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, the 16 random bytes form a positive integer whose DER form needs no
    // extra leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* serialNumber = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(cert.get()));
    BN_free(serialNumber);
    // The certificate is valid from an hour back, so a client whose clock runs slightly behind
    // still accepts it. It stays valid for 3650 days on.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Warehouse Server"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // Issuer equals subject because the certificate signs itself.
    X509_set_issuer_name(cert.get(), name);

    std::string altNames;
    std::size_t start = 0;
    while (start <= hosts.size()) {
        const std::size_t end = std::min(hosts.find(',', start), hosts.size());
        const std::string host = hosts.substr(start, end - start);
        start = end + 1;
        if (host.empty()) {
            continue;
        }
        unsigned char address[16];
        // The 16-byte buffer fits either family. Text that parses as IPv4 or IPv6 becomes an IP
        // entry, and anything else becomes a DNS name.
        const bool isIp
            = inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
        altNames += (altNames.empty() ? "" : ",") + std::string(isIp ? "IP:" : "DNS:") + host;
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : { std::pair<int, std::string> { NID_subject_alt_name, altNames },
                                      std::pair<int, std::string> { NID_basic_constraints, "critical,CA:FALSE" } }) {
        // When hosts names nothing, altNames stays empty and no alternative-name extension is
        // added. Basic constraints are added in every case.
        if (value.empty()) {
            continue;
        }
        std::unique_ptr<X509_EXTENSION, ExtDeleter> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
        if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) {
            throw std::runtime_error("cannot add the certificate extension " + value);
        }
    }
    // Signing comes after all extensions are in place, so the signature covers them.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        throw std::runtime_error("cannot sign the server certificate");
    }

    std::unique_ptr<BIO, BioDeleter> keyBio(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, BioDeleter> certBio(BIO_new(BIO_s_mem()));
    if (!keyBio || !certBio
        || PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1
        || PEM_write_bio_X509(certBio.get(), cert.get()) != 1) {
        throw std::runtime_error("cannot encode the server certificate");
    }
    // The key is written first and readable by its owner only. If it cannot be written, no new
    // certificate is written either.
    WriteFileAtomically(keyPath, BioText(keyBio.get()), 0600);
    WriteFileAtomically(certPath, BioText(certBio.get()), 0644);
}

} // namespace wh::server
