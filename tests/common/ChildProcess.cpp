/*
 * Test helpers for starting and watching child processes on Linux. Spawn forks and execs a program
 * with its standard output, and optionally its standard error, on a pipe. WaitExit polls for the
 * exit status until a deadline. ChildProcess owns a running child and the read end of its pipe,
 * reads output up to a line with a marker, and stops the child when destroyed. RunCommand instead
 * runs a program to the end and collects its output. Exit codes follow one rule: the exit status
 * if the child exited, 128 plus the signal number if a signal ended it, and -1 on timeout or wait
 * failure.
 */
#include "common/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace wh::test {
namespace {

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int& stdoutFd,
            bool joinErrors = false)
{
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the executed program. The copies made by dup2 do not
    // carry the flag, so the redirected output survives exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // A child must not outlive a test that died: it would keep the test runner's output open.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        // With joinErrors set, standard error shares the pipe, so the output read back interleaves
        // both streams.
        if (joinErrors) {
            ::dup2(pipeFds[1], STDERR_FILENO);
        }
        // putenv runs after fork, so it changes only the child's environment, which execvp then
        // passes to the program.
        for (const std::string& entry : extraEnv) {
            ::putenv(const_cast<char*>(entry.c_str()));
        }
        // The argument array must end with a null pointer. args[0] is searched on PATH, and if
        // exec fails the child leaves with 127 through _exit.
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent closes its write end, so reading sees end of file once the child and anything it
    // started have closed the pipe.
    stdoutFd = pipeFds[0];
    return pid;
}

int WaitExit(pid_t pid, int timeoutMs)
{
    // The child is checked without blocking every 20 ms until the deadline. For example, a child
    // killed by SIGKILL (9) yields 137.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // waitpid fails when there is no such child, for instance one already reaped, and that
        // case returns -1 just as a timeout does.
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv)
{
    // The child's output pipe is kept in m_stdout for WaitForLine and for the destructor to close.
    m_pid = Spawn(argv, extraEnv, m_stdout);
}

ChildProcess::~ChildProcess()
{
    // The destructor first asks with SIGTERM and waits up to 5 s, then uses SIGKILL only if the
    // child has still not been reaped.
    if (m_pid > 0) {
        if (Stop(SIGTERM, 5000) < 0) {
            Stop(SIGKILL, 5000);
        }
    }
    if (m_stdout >= 0) {
        ::close(m_stdout);
    }
}

std::string ChildProcess::WaitForLine(const std::string& marker, int timeoutMs)
{
    // Complete lines already buffered are checked first, and lines without the marker are thrown
    // away. A partial line stays in m_buffer until its newline arrives. The result is empty on
    // timeout or at end of output, so a last line with no newline is never returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        std::size_t newline;
        while ((newline = m_buffer.find('\n')) != std::string::npos) {
            std::string line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            if (line.find(marker) != std::string::npos) {
                return line;
            }
        }
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return {};
        }
        pollfd pfd { m_stdout, POLLIN, 0 };
        // A poll that times out or is interrupted simply loops, and the deadline check above then
        // ends the wait.
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::read(m_stdout, chunk, sizeof chunk);
        if (n <= 0) {
            return {};
        }
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

int ChildProcess::Stop(int signal, int timeoutMs)
{
    // Without a live child, Stop does nothing and returns -1.
    if (m_pid <= 0) {
        return -1;
    }
    ::kill(m_pid, signal);
    const int code = WaitExit(m_pid, timeoutMs);
    // m_pid is cleared only once the child has been reaped. After a timeout it is kept, so a
    // second call can send a stronger signal.
    if (code >= 0) {
        m_pid = -1;
    }
    return code;
}

int RunCommand(const std::vector<std::string>& argv, std::string* output, const std::vector<std::string>& extraEnv,
               int timeoutMs, Collect collect)
{
    int fd = -1;
    // Output is read until end of file, with interrupted reads retried, before the wait begins.
    // timeoutMs therefore counts only from the moment the output is closed.
    const pid_t pid = Spawn(argv, extraEnv, fd, collect == Collect::OutputAndErrors);
    std::string collected;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            collected.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const int code = WaitExit(pid, timeoutMs);
    // On timeout the child is killed and reaped so it is not left behind, and -1 is still
    // returned.
    if (code < 0) {
        ::kill(pid, SIGKILL);
        WaitExit(pid, 5000);
    }
    // Output may be passed as null when only the exit code is wanted; it is filled even when the
    // run timed out.
    if (output) {
        *output = collected;
    }
    return code;
}

// In this build every program runs on the host directly, and the next function returns host paths
// unchanged.
bool IsHostProgram(const std::string&)
{
    return true;
}

std::string HostPath(const std::string& path)
{
    return path;
}

bool SignalProcess(pid_t pid, int signal)
{
    // The result is true only when kill succeeded in sending the signal.
    return ::kill(pid, signal) == 0;
}

long PeakMemoryKiB(pid_t pid)
{
    // VmHWM in the process's status file is its peak resident memory, in kB. atol skips the spaces
    // after the label and stops at the unit. The result is -1 when the line is missing or the
    // process has gone.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

} // namespace wh::test
