/*
 * Performs one HTTP request with libcurl for HttpClient and sorts its result into Success,
 * HttpFailure (a code and a text) or OtherFailure (a message). Perform opens the wire log, the
 * body file and the download file, sets up one easy handle on a multi handle and drives it in a
 * polling loop. The loop ends when the transfer completes or when no traffic has been seen for
 * m_timeout. The callbacks share one Transfer: OnDebug logs the library's text and notes activity,
 * OnHeader keeps the reason phrase, OnWrite and OnRead move the response and the body. Under
 * ServerTrust::Mode::Verify the certificate check of TlsCheck is installed, and its refusal
 * outranks every other failure of the transfer.
 */
#include "support/http/HttpClient.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <memory>
#include <mutex>

#include "support/Errors.h"
#include "support/http/TlsCheck.h"
#include "support/platform/Files.h"

namespace wh::http {
namespace {

using Clock = std::chrono::steady_clock;
using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The FilePtr closes the stream on every return or throw of Perform; a failed open raises
// FileError naming `what`, the path and the system's reason.
FilePtr OpenFile(const std::string& path, const char* mode, const std::string& what)
{
    std::FILE* file = platform::OpenStream(path, mode);
    if (!file) {
        throw FileError("Cannot open " + what + " \"" + path + "\". " + SystemErrorText(errno));
    }
    return FilePtr(file, &std::fclose);
}

// curl_global_init runs once per process, on the first HttpClient built; call_once keeps this so
// when clients are built on several threads at once.
void InitCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Local wall-clock time as HH:MM:SS:mmm; the milliseconds are the epoch count modulo 1000, so a
// count ending in 123456 gives "456".
std::string WireTime()
{
    const auto now = std::chrono::system_clock::now();
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::tm local {};
    platform::LocalTime(std::chrono::system_clock::to_time_t(now), local);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d:%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(sinceEpoch % 1000));
    return buffer;
}

// Everything the callbacks of one transfer share.
struct Transfer
{
    // Null when no wire log path is set; WriteWireLine then writes nothing.
    std::FILE* wireLog = nullptr;
    // When both bodyFile and bodyText are set, OnRead uses bodyFile alone.
    std::FILE* bodyFile = nullptr;
    const std::string* bodyText = nullptr;
    std::size_t bodyOffset = 0;
    std::FILE* downloadFile = nullptr;
    std::string downloadPath;
    // The callbacks keep errno here because curl reports only a write or read error; Perform turns
    // these into messages with the system's reason.
    int downloadErrno = 0;
    int bodyErrno = 0;
    std::string received;
    std::string reasonPhrase;
    // The idle timeout of Perform is measured from this moment, which every callback with traffic
    // moves forward.
    Clock::time_point lastActivity = Clock::now();
    detail::TlsCheck tls; // the certificate check of the handshake
};

void WriteWireLine(Transfer& t, const std::string& text);

// The host part of the address, as the certificate must name it.
std::string HostOf(const std::string& url)
{
    std::string host;
    CURLU* parsed = curl_url();
    if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
            host = part;
            curl_free(part);
        }
    }
    curl_url_cleanup(parsed);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return host;
}

// One message per time-stamped line: line breaks inside a message (a failure's code and text are
// joined by CR LF) become blanks.
std::string OneLine(const std::string& text)
{
    // Each CR LF pair, lone CR or lone LF becomes one blank and trailing blanks are dropped:
    // "404\r\nNot Found\n" gives "404 Not Found".
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            line.push_back(' ');
        } else {
            line.push_back(text[i]);
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

void WriteWireLine(Transfer& t, const std::string& text)
{
    if (!t.wireLog) {
        return;
    }
    std::fprintf(t.wireLog, "%s %s\n", WireTime().c_str(), OneLine(text).c_str());
}

bool IsPlainHttp(const std::string& url)
{
    static const std::string scheme = "http://";
    if (url.size() < scheme.size()) {
        return false;
    }
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) {
            return false;
        }
    }
    return true;
}

// Only curl's informational text goes to the wire log; headers and data are not logged and only
// refresh lastActivity. curl requires the return value 0.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    switch (type) {
    case CURLINFO_TEXT:
        WriteWireLine(t, std::string(data, size));
        break;
    case CURLINFO_HEADER_IN:
    case CURLINFO_HEADER_OUT:
    case CURLINFO_DATA_IN:
    case CURLINFO_DATA_OUT:
    case CURLINFO_SSL_DATA_IN:
    case CURLINFO_SSL_DATA_OUT:
        t.lastActivity = Clock::now(); // traffic of any kind, handshakes included
        break;
    default:
        break;
    }
    return 0;
}

// "HTTP/1.1 404 Not Found\r\n" leaves "Not Found"; a status line with no second blank leaves empty
// text. Returning anything other than size * count would make curl abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    const std::string line(data, size * count);
    // Keep the reason phrase of the last status line (an interim 100 Continue comes first).
    if (line.rfind("HTTP/", 0) == 0) {
        const auto firstBlank = line.find(' ');
        const auto secondBlank = firstBlank == std::string::npos ? std::string::npos : line.find(' ', firstBlank + 1);
        t.reasonPhrase = secondBlank == std::string::npos ? std::string() : line.substr(secondBlank + 1);
        while (!t.reasonPhrase.empty() && (t.reasonPhrase.back() == '\n' || t.reasonPhrase.back() == '\r')) {
            t.reasonPhrase.pop_back();
        }
    }
    return size * count;
}

// Returning fewer bytes than given makes curl stop with CURLE_WRITE_ERROR; EIO stands in when
// fwrite left errno at zero, so downloadErrno is never zero after a failed write.
size_t OnWrite(char* data, size_t size, size_t count, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    t.lastActivity = Clock::now();
    if (t.downloadFile) {
        if (std::fwrite(data, 1, bytes, t.downloadFile) != bytes) {
            t.downloadErrno = errno ? errno : EIO;
            return 0;
        }
        return bytes;
    }
    t.received.append(data, bytes);
    return bytes;
}

// A memory body is handed out in pieces of at most `room` bytes: 10000 bytes with room 16384 give
// 10000, then 0, which ends the upload. A read error aborts with CURL_READFUNC_ABORT; a read of 0
// without error is the end of the file.
size_t OnRead(char* buffer, size_t size, size_t count, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    const size_t room = size * count;
    t.lastActivity = Clock::now();
    if (t.bodyFile) {
        const size_t n = std::fread(buffer, 1, room, t.bodyFile);
        if (n == 0 && std::ferror(t.bodyFile)) {
            t.bodyErrno = errno ? errno : EIO;
            return CURL_READFUNC_ABORT;
        }
        return n;
    }
    if (t.bodyText) {
        const size_t n = std::min(room, t.bodyText->size() - t.bodyOffset);
        std::memcpy(buffer, t.bodyText->data() + t.bodyOffset, n);
        t.bodyOffset += n;
        return n;
    }
    // Neither body source set: curl is told the body is empty.
    return 0;
}

// Errors made on this side of the wire rather than by the transfer itself.
bool IsLocalError(CURLcode code)
{
    // These codes become OtherFailure with a plain message; any other curl code becomes
    // HttpFailure with the code as failureCode.
    switch (code) {
    case CURLE_FAILED_INIT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FUNCTION_NOT_FOUND:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_FILESIZE_EXCEEDED:
        return true;
    default:
        return false;
    }
}

// These deleters let unique_ptr release the curl handles and the header list on every return of
// Perform, the early ones included.
struct CurlEasyDeleter
{
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlMultiDeleter
{
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlListDeleter
{
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

std::string Outcome::FailureMessage() const
{
    // An HTTP failure gives its code and text joined by CR LF, such as "404\r\nNot Found"; other
    // kinds give the message.
    if (kind == Kind::HttpFailure) {
        return std::to_string(failureCode) + "\r\n" + failureText;
    }
    return message;
}

HttpClient::HttpClient()
{
    InitCurlOnce();
}

HttpClient::~HttpClient() = default;

Outcome HttpClient::Perform(const Request& request)
{
    Transfer t;
    FilePtr wireLog(nullptr, &std::fclose);
    if (!m_wireLogPath.empty()) {
        // Opened for appending on each call and closed when Perform returns.
        wireLog = OpenFile(m_wireLogPath, "ab", "the wire log");
        t.wireLog = wireLog.get();
    }
    if (IsPlainHttp(request.url)) {
        WriteWireLine(t,
                      "Warning: the server address is plain http: the password and every document travel "
                      "unencrypted");
    }
    if (!request.wireWarning.empty()) {
        WriteWireLine(t, "Warning: " + request.wireWarning);
    }
    // beforeSend runs after the warnings are logged and before the body or download file is
    // opened.
    if (request.beforeSend) {
        request.beforeSend();
    }

    FilePtr bodyFile(nullptr, &std::fclose);
    curl_off_t bodySize = 0;
    if (request.body.kind == RequestBody::Kind::File) {
        bodyFile = OpenFile(request.body.filePath, "rb", "file");
        platform::EntryInfo info;
        // The size is read from the open stream, so the declared length is that of the file
        // actually being read.
        platform::StatOpen(platform::StreamDescriptor(bodyFile.get()), info);
        bodySize = info.size;
        t.bodyFile = bodyFile.get();
    } else if (request.body.kind == RequestBody::Kind::Memory) {
        t.bodyText = &request.body.text;
        bodySize = static_cast<curl_off_t>(request.body.text.size());
    }

    FilePtr downloadFile(nullptr, &std::fclose);
    if (!request.downloadPath.empty()) {
        // "wb" empties the download file at once, before any connection is made.
        downloadFile = OpenFile(request.downloadPath, "wb", "file");
        t.downloadFile = downloadFile.get();
        t.downloadPath = request.downloadPath;
    }

    Outcome outcome;
    std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
    // The files opened so far are closed by their FilePtr on this return.
    if (!easy || !multi) {
        outcome.kind = Outcome::Kind::OtherFailure;
        outcome.message = "The HTTP client could not be set up.";
        WriteWireLine(t, "Error: " + outcome.message);
        return outcome;
    }
    CURL* h = easy.get();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A server address is a web address: a file:// or other scheme must not read or write local
    // files or reach other services, not even through a redirection.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // Every request connects anew: no connection is left for a later one.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    // SSL 2 and 3 are never spoken. Under AcceptAny the server's certificate is taken as
    // presented; under Verify the handshake's own check is replaced by OnVerifyCertificate, which
    // also checks the host name (so the library's later name check is off).
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (request.trust.mode == ServerTrust::Mode::Verify) {
        t.tls.trust = &request.trust;
        t.tls.url = request.url;
        t.tls.host = HostOf(request.url);
        // The lambda holds `t` by reference; `t` lives until Perform returns.
        t.tls.note = [&t](const std::string& line) { WriteWireLine(t, line); };
        // A false return means the request was refused before it was sent; serverKey carries
        // whatever key the check had already seen.
        if (!detail::InstallTlsCheck(h, t.tls)) {
            outcome.kind = Outcome::Kind::OtherFailure;
            outcome.message = t.tls.refusal;
            outcome.serverRefused = true;
            outcome.serverKey = t.tls.serverKey;
            WriteWireLine(t, "Error: " + outcome.message);
            return outcome;
        }
    } else {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    }
    curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Basic authentication is set only when both the user and the password are non-empty.
    if (!request.user.empty() && !request.password.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(h, CURLOPT_USERNAME, request.user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, request.password.c_str());
    }

    std::unique_ptr<curl_slist, CurlListDeleter> headers;
    auto addHeader
        = [&](const std::string& header) { headers.reset(curl_slist_append(headers.release(), header.c_str())); };
    // Only POST and PUT send request.body; for any other method the body is ignored.
    const bool sendsBody = request.method == "POST" || request.method == "PUT";
    if (sendsBody) {
        addHeader("Content-Type: " + request.contentType);
        addHeader("Expect:"); // send the body at once instead of waiting for a 100 Continue
        curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        // PUT goes out as an upload of bodySize bytes, POST as form data of bodySize bytes; both
        // draw their bytes from OnRead.
        if (request.method == "PUT") {
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, bodySize);
        } else {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
        }
    } else if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        // Any method besides GET, POST and PUT is sent as a custom verb without a body.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (headers) {
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    }
    if (request.handshakeOnly) {
        // With CONNECT_ONLY curl stops once the connection and its handshake stand, and no request
        // is sent.
        curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    }

    curl_multi_add_handle(multi.get(), h);
    bool timedOut = false;
    CURLcode result = CURLE_OK;
    // Restarted here so the time spent opening files and in InstallTlsCheck does not count toward
    // the idle timeout.
    t.lastActivity = Clock::now();
    while (true) {
        int running = 0;
        curl_multi_perform(multi.get(), &running);
        int queued = 0;
        bool done = false;
        // Every queued message is drained; with one handle on the multi handle, a DONE message is
        // this transfer's.
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done || running == 0) {
            break;
        }
        // The timeout counts only the time since the last traffic, so a slow but steady transfer
        // is never timed out.
        if (Clock::now() - t.lastActivity >= m_timeout) {
            timedOut = true;
            break;
        }
        // The poll waits at most 30 ms, so the idle hook runs at least that often while the
        // transfer lasts.
        curl_multi_poll(multi.get(), nullptr, 0, 30, nullptr);
        if (m_idleHook) {
            m_idleHook();
        }
    }
    curl_multi_remove_handle(multi.get(), h);

    // The status stays 0 when no response arrived.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
    outcome.reason = t.reasonPhrase;
    outcome.serverKey = t.tls.serverKey;
    outcome.serverVerified = t.tls.serverVerified;
    // Order of precedence: a TLS refusal, then the idle timeout, then a curl error, then an HTTP
    // status of 400 or more.
    if (!t.tls.refusal.empty() && result != CURLE_OK) {
        outcome.kind = Outcome::Kind::OtherFailure;
        outcome.message = t.tls.refusal;
        outcome.serverRefused = true;
    } else if (timedOut) {
        outcome.kind = Outcome::Kind::HttpFailure;
        outcome.failureCode = kTimeoutCode;
        outcome.failureText = kTimeoutText;
    } else if (result != CURLE_OK) {
        // curl's error buffer is used when filled, as it is more specific than the generic text of
        // the code.
        std::string text = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(result));
        if (result == CURLE_WRITE_ERROR && t.downloadErrno) {
            text = "Cannot write to \"" + t.downloadPath + "\". " + SystemErrorText(t.downloadErrno);
        } else if ((result == CURLE_READ_ERROR || result == CURLE_ABORTED_BY_CALLBACK) && t.bodyErrno) {
            text = "Cannot read \"" + request.body.filePath + "\". " + SystemErrorText(t.bodyErrno);
        }
        if (IsLocalError(result) || t.downloadErrno || t.bodyErrno) {
            outcome.kind = Outcome::Kind::OtherFailure;
            outcome.message = text;
        } else {
            outcome.kind = Outcome::Kind::HttpFailure;
            outcome.failureCode = static_cast<int>(result);
            outcome.failureText = text;
        }
    } else if (outcome.status >= 400 && outcome.status != 401 && outcome.status != 407) {
        outcome.kind = Outcome::Kind::HttpFailure;
        outcome.failureCode = static_cast<int>(outcome.status);
        outcome.failureText = t.reasonPhrase;
    } else {
        outcome.kind = Outcome::Kind::Success;
    }
    if (!outcome.IsSuccess()) {
        // The logged failure is cut to its first 500 characters.
        WriteWireLine(t, "Error: " + outcome.FailureMessage().substr(0, 500));
    }
    // A failed flush turns only a success into OtherFailure, and that failure is not written to
    // the wire log.
    if (t.downloadFile && std::fflush(t.downloadFile) != 0 && outcome.IsSuccess()) {
        outcome.kind = Outcome::Kind::OtherFailure;
        outcome.message = "Cannot write to \"" + t.downloadPath + "\". " + SystemErrorText(errno);
    }
    // Empty when the response went to a download file.
    outcome.body = std::move(t.received);
    return outcome;
}

} // namespace wh::http
