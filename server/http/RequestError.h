#pragma once

#include <stdexcept>
#include <string>

namespace wh::server {

// A refusal the server answers with a 4xx or 5xx status and the message in "msg". Raised by the
// http and api layers only: the store raises StoreError, which the api layer turns into one.
class RequestError : public std::runtime_error
{
public:
    // `retryAfter`: seconds the client should wait before asking again (a Retry-After header), 0 for none.
    RequestError(int status, const std::string& message, int retryAfter = 0)
        : std::runtime_error(message)
        , m_status(status)
        , m_retryAfter(retryAfter)
    {
    }
    int Status() const { return m_status; }
    int RetryAfter() const { return m_retryAfter; }

private:
    int m_status;
    int m_retryAfter;
};

} // namespace wh::server
