/*
 * Fills an HttpResponse for each kind of answer: JSON bodies go through DumpJson, text and stored
 * files set status 200, and a RequestError becomes a fresh refusal response.
 */
#include "server/http/Answers.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace wh::server {

using json = nlohmann::json;

std::string DumpJson(const json& value)
{
    // Compact output, non-ASCII kept as is, and invalid UTF-8 replaced instead of throwing.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void SendJson(HttpResponse& response, int status, const json& body)
{
    response.status = status;
    response.contentType = "application/json";
    response.body = DumpJson(body);
}

void SendMessage(HttpResponse& response, int status, const std::string& message)
{
    SendJson(response, status, json { { "msg", message } });
}

void SendText(HttpResponse& response, const std::string& text)
{
    response.status = 200;
    response.contentType = "text/plain";
    response.body = text;
}

void SendFile(HttpResponse& response, const std::string& path, const std::string& contentType)
{
    // Only readability is checked here; the file is opened when the answer is sent, where a
    // failure becomes a 500.
    if (::access(path.c_str(), R_OK) != 0) {
        throw std::runtime_error("cannot read the stored file " + path + ": " + std::strerror(errno));
    }
    response.status = 200;
    response.contentType = contentType;
    response.filePath = path;
}

HttpResponse RefusalAnswer(const RequestError& error)
{
    HttpResponse response;
    // 401 asks for Basic credentials; Retry-After goes out only when positive, so 1 gives
    // "Retry-After: 1".
    if (error.Status() == 401) {
        response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Warehouse\"");
    }
    if (error.RetryAfter() > 0) {
        response.headers.emplace_back("Retry-After", std::to_string(error.RetryAfter()));
    }
    SendMessage(response, error.Status(), error.what());
    return response;
}

} // namespace wh::server
