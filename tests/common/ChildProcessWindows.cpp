// The Windows half of ChildProcess and RunCommand: CreateProcessW with standard output on a pipe,
// and the machine's own Linux programs under Wine through a shell and files (see ChildProcess.h).
#include "common/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <windows.h>

#include "support/platform/Files.h"
#include "support/platform/Paths.h"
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
    for (std::string extra : extraEnv) {
        // The tests name the temporary folder as on Linux; a Windows program reads TMP, and under
        // Wine TMPDIR must stay a Unix folder, since Wine itself reads it.
        if (extra.rfind("TMPDIR=", 0) == 0) {
            extra = "TMP=" + extra.substr(7);
        }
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

constexpr int kSigKill = 9; // Linux's number; Windows has no such signal

// ---- Linux programs under Wine ----------------------------------------------------------------

// The shell that runs a Linux program for us: $1 the folder for its files, $2 the Unix process id
// of the test program (the program is killed when that ends, so that a test that dies leaves no
// server behind), $3 "join" to send standard error with the output; then the program and its
// arguments. The files appear whole (written aside, then renamed): "pid" once it runs, "status"
// with its exit status (128 + the signal's number when a signal ended it) once it has ended.
constexpr const char* kHostRunner = R"(dir=$1; owner=$2; join=$3; shift 3
if [ "$join" = join ]; then "$@" >"$dir/out" 2>&1 </dev/null & else "$@" >"$dir/out" 2>"$dir/err" </dev/null & fi
child=$!
exec 2>/dev/null # the shell's own word on how the program ended is not the program's output
echo "$child" >"$dir/pid.new"; mv "$dir/pid.new" "$dir/pid"
(while kill -0 "$child" 2>/dev/null; do
    kill -0 "$owner" 2>/dev/null || { kill -KILL "$child"; break; }
    sleep 1
done) >/dev/null 2>&1 &
wait "$child"
echo "$?" >"$dir/status.new"; mv "$dir/status.new" "$dir/status"
)";

// The Unix process id of this (Wine) process: /proc/self is read by the process itself.
std::string OwnUnixPid()
{
    std::ifstream stat(platform::FsPath("Z:\\proc\\self\\stat"));
    std::string pid;
    stat >> pid;
    return pid.empty() ? "1" : pid;
}

// Starts a Linux program; Wine gives no handle, so nothing is kept but what the files will say.
void StartHost(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
               const std::string& folder, bool joinErrors)
{
    std::vector<std::string> args {
        "Z:\\bin\\sh", "-c", kHostRunner, "sh", HostPath(folder), OwnUnixPid(), joinErrors ? "join" : "split"
    };
    if (!extraEnv.empty()) {
        args.push_back("/usr/bin/env");
        args.insert(args.end(), extraEnv.begin(), extraEnv.end());
    }
    args.insert(args.end(), argv.begin(), argv.end());
    std::wstring commandLine;
    for (const std::string& arg : args) {
        commandLine += (commandLine.empty() ? L"" : L" ") + Quoted(Wide(arg));
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION made = {};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &made)) {
        throw std::runtime_error("cannot start " + argv.front() + " (error " + std::to_string(::GetLastError()) + ")");
    }
    if (made.hProcess) { // not under Wine's Unix start after all
        ::CloseHandle(made.hThread);
        ::CloseHandle(made.hProcess);
    }
}

std::string HostFolder()
{
    std::string pattern = platform::JoinPath(platform::TempDirPath(), "whhost-XXXXXX");
    if (!platform::MakeUniqueFolder(pattern)) {
        throw std::runtime_error("cannot create a folder for a child process's files in " + platform::TempDirPath());
    }
    return pattern;
}

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(platform::FsPath(path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The number a file of the runner holds, or -1 while it is not there (or after `timeoutMs`).
int WaitForNumber(const std::string& path, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        if (platform::FileExists(path)) {
            const std::string text = ReadWhole(path);
            if (!text.empty()) {
                return std::atoi(text.c_str());
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void RemoveHostFolder(const std::string& folder)
{
    std::error_code ignored;
    std::filesystem::remove_all(platform::FsPath(folder), ignored);
}

} // namespace

bool IsHostProgram(const std::string& program)
{
    return !program.empty() && program.front() == '/';
}

std::string HostPath(const std::string& path)
{
    using UnixName = char*(__cdecl*)(const wchar_t*);
    static const auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixName || IsHostProgram(path)) {
        return path; // not under Wine, or a Unix path already
    }
    char* converted = unixName(Wide(path).c_str());
    if (!converted) {
        throw std::runtime_error("no Unix path for " + path);
    }
    std::string result(converted);
    ::HeapFree(::GetProcessHeap(), 0, converted);
    return result;
}

bool SignalProcess(pid_t pid, int signal)
{
    // kill(1) cannot be waited for (see ChildProcess.h): a little shell that sends the signal and
    // then leaves a file is.
    const std::string folder = HostFolder();
    StartHost({ "/bin/kill", "-" + std::to_string(signal), std::to_string(pid) }, {}, folder, true);
    const int code = WaitForNumber(platform::JoinPath(folder, "status"), 30000);
    RemoveHostFolder(folder);
    return code == 0;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv)
{
    if (IsHostProgram(argv.front())) {
        m_hostFolder = HostFolder();
        StartHost(argv, extraEnv, m_hostFolder, false);
        m_pid = WaitForNumber(platform::JoinPath(m_hostFolder, "pid"), 30000);
        if (m_pid <= 0) {
            RemoveHostFolder(m_hostFolder);
            throw std::runtime_error("cannot start " + argv.front() + " under the shell");
        }
        return;
    }
    const Spawned child = Spawn(argv, extraEnv, false);
    m_process = child.process;
    m_pid = static_cast<pid_t>(child.pid);
    m_stdout = static_cast<int>(reinterpret_cast<intptr_t>(child.output)); // the pipe's handle value
}

ChildProcess::~ChildProcess()
{
    if (!m_hostFolder.empty()) {
        if (m_pid > 0 && Stop(SIGTERM, 5000) < 0) {
            Stop(kSigKill, 5000);
        }
        // What the program said on standard error, for the test's log.
        const std::string errors = ReadWhole(platform::JoinPath(m_hostFolder, "err"));
        std::fwrite(errors.data(), 1, errors.size(), stderr);
        RemoveHostFolder(m_hostFolder);
        return;
    }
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
    if (!m_hostFolder.empty()) {
        const std::string output = platform::JoinPath(m_hostFolder, "out");
        const std::string status = platform::JoinPath(m_hostFolder, "status");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            const bool ended = platform::FileExists(status); // asked first: the output is complete then
            const std::string text = ReadWhole(output);
            std::size_t newline;
            while ((newline = text.find('\n', m_hostRead)) != std::string::npos) {
                const std::string line = text.substr(m_hostRead, newline - m_hostRead);
                m_hostRead = newline + 1;
                if (line.find(marker) != std::string::npos) {
                    return line;
                }
            }
            if (ended || std::chrono::steady_clock::now() > deadline) {
                return {};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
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
    if (!m_hostFolder.empty()) {
        if (m_pid <= 0) {
            return -1;
        }
        const std::string status = platform::JoinPath(m_hostFolder, "status");
        if (!platform::FileExists(status)) {
            SignalProcess(m_pid, signal);
        }
        const int code = WaitForNumber(status, timeoutMs);
        if (code >= 0) {
            m_pid = -1;
        }
        return code;
    }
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
    if (IsHostProgram(argv.front())) {
        const std::string folder = HostFolder();
        StartHost(argv, extraEnv, folder, collect == Collect::OutputAndErrors);
        const int pid = WaitForNumber(platform::JoinPath(folder, "pid"), 30000);
        const std::string status = platform::JoinPath(folder, "status");
        int code = WaitForNumber(status, timeoutMs);
        if (code < 0 && pid > 0) {
            SignalProcess(pid, kSigKill);
            WaitForNumber(status, 5000);
        }
        if (output) {
            *output = ReadWhole(platform::JoinPath(folder, "out"));
        }
        const std::string errors = ReadWhole(platform::JoinPath(folder, "err"));
        std::fwrite(errors.data(), 1, errors.size(), stderr);
        RemoveHostFolder(folder);
        return code;
    }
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
        ::TerminateProcess(child.process, 128 + kSigKill); // as SIGKILL reads on Linux
        WaitExit(child.process, 5000);
    }
    reader.join();
    ::CloseHandle(child.output);
    ::CloseHandle(child.process);
    if (output) {
        // A Windows program's standard output is in text mode, which writes "\n" as CR LF: read
        // back as the program wrote it.
        std::string text;
        for (std::size_t i = 0; i < collected.size(); ++i) {
            if (!(collected[i] == '\r' && i + 1 < collected.size() && collected[i + 1] == '\n')) {
                text.push_back(collected[i]);
            }
        }
        *output = text;
    }
    return code;
}

long PeakMemoryKiB(pid_t)
{
    return -1; // not read on Windows
}

} // namespace wh::test
