#include "support/Errors.h"

#include <cstring>

namespace wh {

Error::Error(const std::string& message)
    : std::runtime_error(message)
{
}

AssertionError::AssertionError(const std::string& unit, int line)
    : Error("Assertion failure (" + unit + ", line " + std::to_string(line) + ")")
{
}

std::string SystemErrorText(int errorNumber)
{
    char buffer[256];
#ifdef _WIN32
    // The C runtime's texts; the platform layer turns the system's error codes into errno values.
    if (strerror_s(buffer, sizeof buffer, errorNumber) != 0) {
        return "Unknown error " + std::to_string(errorNumber);
    }
    return buffer;
#else
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    return text ? text : "Unknown error " + std::to_string(errorNumber);
#endif
}

} // namespace wh
