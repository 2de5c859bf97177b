/*
 * Reads the system clock once and splits that single instant into local calendar fields and the
 * milliseconds within its second, so both agree. It then encodes them as a DateTime.
 */
#include "support/text/Clock.h"

#include "support/platform/Files.h"
#include <chrono>
#include <ctime>

namespace wh::text {

DateTime SystemClock::Now() const
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local {};
    platform::LocalTime(seconds, local);
    DateParts parts;
    // std::tm counts years from 1900 and months from 0, which is why the offsets are added.
    parts.year = local.tm_year + 1900;
    parts.month = local.tm_mon + 1;
    parts.day = local.tm_mday;
    parts.hour = local.tm_hour;
    parts.minute = local.tm_min;
    parts.second = local.tm_sec;
    parts.millisecond = static_cast<int>(ms);
    return EncodeDateTime(parts);
}

} // namespace wh::text
