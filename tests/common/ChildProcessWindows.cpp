// The Windows half of ChildProcess and RunCommand: CreateProcessW with standard output on a pipe.
#include "common/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <windows.h>

#include "support/platform/WindowsText.h"

namespace wh::test {
namespace {

using platform::windows::Wide;

// One argument as the C runtime's command-line parser reads it back.
std::wstring Quoted(const std::wstring& arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
        } else if (c == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
            quoted.push_back(c);
            backslashes = 0;
        } else {
            quoted.append(backslashes, L'\\');
            quoted.push_back(c);
            backslashes = 0;
        }
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

// The environment of this process with `extraEnv` ("NAME=value") set on top.
std::wstring EnvironmentBlock(const std::vector<std::string>& extraEnv)
{
    std::vector<std::wstring> entries;
    if (wchar_t* current = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = current; *p; p += wcslen(p) + 1) {
            entries.emplace_back(p);
        }
        ::FreeEnvironmentStringsW(current);
    }
    for (const std::string& extra : extraEnv) {
        const std::wstring entry = Wide(extra);
        const std::wstring name = entry.substr(0, entry.find(L'=') + 1);
        std::erase_if(entries, [&](const std::wstring& e) {
            return e.size() >= name.size() && _wcsnicmp(e.c_str(), name.c_str(), name.size()) == 0;
        });
        entries.push_back(entry);
    }
    std::wstring block;
    for (const std::wstring& e : entries) {
        block += e;
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

// Every child goes into one job that ends with the test process: a child must not outlive a test
// that died, as it would keep the test runner's output open.
HANDLE ChildrenJob()
{
    static HANDLE job = [] {
        HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        return made;
    }();
    return job;
}

struct Spawned
{
    HANDLE process;
    DWORD pid;
    HANDLE output;
};

Spawned Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, bool joinErrors)
{
    SECURITY_ATTRIBUTES inherit = { sizeof inherit, nullptr, TRUE };
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        throw std::runtime_error("CreatePipe failed");
    }
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nothing
        = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing;
    startup.hStdOutput = writeEnd;
    startup.hStdError = joinErrors ? writeEnd : ::GetStdHandle(STD_ERROR_HANDLE);
    std::wstring commandLine;
    for (const std::string& arg : argv) {
        commandLine += (commandLine.empty() ? L"" : L" ") + Quoted(Wide(arg));
    }
    std::wstring environment = EnvironmentBlock(extraEnv);
    PROCESS_INFORMATION made = {};
    const BOOL started
        = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr, &startup, &made);
    ::CloseHandle(writeEnd);
    ::CloseHandle(nothing);
    if (!started) {
        ::CloseHandle(readEnd);
        throw std::runtime_error("cannot start " + argv.front() + " (error " + std::to_string(::GetLastError()) + ")");
    }
    ::AssignProcessToJobObject(ChildrenJob(), made.hProcess);
    ::CloseHandle(made.hThread);
    return { made.hProcess, made.dwProcessId, readEnd };
}

// The exit code, or -1 when the process is still running after `timeoutMs`.
int WaitExit(HANDLE process, int timeoutMs)
{
    if (::WaitForSingleObject(process, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
        return -1;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    return static_cast<int>(code);
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv)
{
    const Spawned child = Spawn(argv, extraEnv, false);
    m_process = child.process;
    m_pid = static_cast<pid_t>(child.pid);
    m_stdout = static_cast<int>(reinterpret_cast<intptr_t>(child.output)); // the pipe's handle value
}

ChildProcess::~ChildProcess()
{
    if (m_process) {
        Stop(SIGTERM, 5000);
        ::CloseHandle(static_cast<HANDLE>(m_process));
    }
    if (m_stdout >= 0) {
        ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(m_stdout)));
    }
}

std::string ChildProcess::WaitForLine(const std::string& marker, int timeoutMs)
{
    const HANDLE output = reinterpret_cast<HANDLE>(static_cast<intptr_t>(m_stdout));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        std::size_t newline;
        while ((newline = m_buffer.find('\n')) != std::string::npos) {
            std::string line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.find(marker) != std::string::npos) {
                return line;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return {};
        }
        DWORD waiting = 0;
        if (!::PeekNamedPipe(output, nullptr, 0, nullptr, &waiting, nullptr)) {
            return {}; // the process ended and its end of the pipe is closed
        }
        if (waiting == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        char chunk[4096];
        DWORD got = 0;
        if (!::ReadFile(output, chunk, sizeof chunk < waiting ? sizeof chunk : waiting, &got, nullptr) || got == 0) {
            return {};
        }
        m_buffer.append(chunk, got);
    }
}

int ChildProcess::Stop(int signal, int timeoutMs)
{
    if (!m_process) {
        return -1;
    }
    const HANDLE process = static_cast<HANDLE>(m_process);
    if (WaitExit(process, 0) < 0) {
        ::TerminateProcess(process, static_cast<UINT>(128 + signal));
    }
    const int code = WaitExit(process, timeoutMs);
    if (code >= 0) {
        ::CloseHandle(process);
        m_process = nullptr;
        m_pid = -1;
    }
    return code;
}

int RunCommand(const std::vector<std::string>& argv, std::string* output, const std::vector<std::string>& extraEnv,
               int timeoutMs, Collect collect)
{
    const Spawned child = Spawn(argv, extraEnv, collect == Collect::OutputAndErrors);
    std::string collected;
    // Read on a thread of its own, so that a child that never closes its output still times out.
    std::thread reader([&] {
        char chunk[4096];
        DWORD got = 0;
        while (::ReadFile(child.output, chunk, sizeof chunk, &got, nullptr) && got > 0) {
            collected.append(chunk, got);
        }
    });
    int code = WaitExit(child.process, timeoutMs);
    if (code < 0) {
        ::TerminateProcess(child.process, 128 + 9); // as SIGKILL reads on Linux
        WaitExit(child.process, 5000);
    }
    reader.join();
    ::CloseHandle(child.output);
    ::CloseHandle(child.process);
    if (output) {
        *output = collected;
    }
    return code;
}

long PeakMemoryKiB(pid_t)
{
    return -1; // not read on Windows
}

} // namespace wh::test
