#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "server/http/HttpExchange.h"
#include "server/http/RequestError.h"

namespace wh::server {

// The answers of the server: JSON, plain text, a stored file, and refusals with "msg".

// Stored texts came in as JSON, but a stray byte never turns an answer into a crash.
std::string DumpJson(const nlohmann::json& value);
void SendJson(HttpResponse& response, int status, const nlohmann::json& body);
void SendMessage(HttpResponse& response, int status, const std::string& message);
void SendText(HttpResponse& response, const std::string& text);
// Answers with a stored file, sent in pieces; the file is never read whole into memory.
void SendFile(HttpResponse& response, const std::string& path, const std::string& contentType);

// The answer that carries a refusal: its status, "msg", and the headers it calls for.
HttpResponse RefusalAnswer(const RequestError& error);

} // namespace wh::server
