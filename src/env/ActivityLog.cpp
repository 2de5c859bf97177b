/*
 * Appends lines ending in CR LF to a log file, opened in binary append mode when the object is
 * built and closed by fclose when it goes. Each line is flushed as it is written, and an open,
 * write or flush failure raises a FileError carrying the system's reason.
 */
#include "env/ActivityLog.h"
#include "support/platform/Files.h"

#include <cerrno>

#include "env/WarehouseEnv.h"
#include "support/Errors.h"

namespace wh::env {
namespace {

std::FILE* OpenForAppend(const std::string& path)
{
    std::FILE* file = platform::OpenStream(path, "ab");
    if (!file) {
        // Throwing from the constructor means no ActivityLog exists without an open file.
        throw FileError("Cannot open file \"" + path + "\". " + SystemErrorText(errno));
    }
    return file;
}

} // namespace

ActivityLog::ActivityLog(const std::string& path, const text::Clock& clock)
    : m_path(path)
    , m_clock(clock)
    , m_file(OpenForAppend(path), &std::fclose)
{
}

ActivityLog::ActivityLog(WarehouseEnv& env)
    : ActivityLog(env.ActivityLogPath(), env.Clock())
{
}

void ActivityLog::WriteLine(const std::string& line)
{
    const std::string bytes = line + "\r\n";
    // A short write or a failed flush both raise, so a line that did not reach the file is never
    // passed over silently.
    if (std::fwrite(bytes.data(), 1, bytes.size(), m_file.get()) != bytes.size() || std::fflush(m_file.get()) != 0) {
        throw FileError("Cannot write to \"" + m_path + "\". " + SystemErrorText(errno));
    }
}

void ActivityLog::WriteStamped(const std::string& text)
{
    // Produces "text @ <LogTimestamp>" as one line.
    WriteLine(text + " @ " + LogTimestamp(m_clock));
}

void AppendActivityLog(WarehouseEnv& env, std::initializer_list<std::string> lines)
{
    // One open for all the lines; the file closes when `log` leaves scope.
    ActivityLog log(env);
    for (const std::string& line : lines) {
        log.WriteLine(line);
    }
}

void AppendFailureLog(const std::string& path, const std::string& heading, const std::string& message,
                      const text::Clock& clock)
{
    ActivityLog log(path, clock);
    log.WriteStamped(heading);
    log.WriteLine(message);
}

} // namespace wh::env
