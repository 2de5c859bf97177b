#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace wh::test {

// A real child process with its standard output readable line by line; killed (SIGTERM, then
// SIGKILL) when the object goes away. On Windows (ChildProcessWindows.cpp) there are no signals:
// Stop ends the process and returns 128 + the signal's number, as a death by signal reads on Linux.
// Under Wine a program named by an absolute Unix path ("/...", see IsHostProgram) is a Linux
// program of the machine (the warehouse-server, a shell): Wine starts those without a process
// handle or our pipes, so they run under a shell that writes their process id, output and exit
// status to files that these helpers read, and signals go through kill(1).
class ChildProcess
{
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard output until a line containing `marker` arrives; returns that line, or empty
    // text when the process ended or the time ran out first.
    std::string WaitForLine(const std::string& marker, int timeoutMs);

    // Sends a signal and waits for the exit status (-1 if it did not end in time).
    int Stop(int signal, int timeoutMs);

    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_stdout = -1;
#ifdef _WIN32
    void* m_process = nullptr;
    std::string m_hostFolder; // a Linux program's pid, output and status files (empty otherwise)
    std::size_t m_hostRead = 0; // how much of its output WaitForLine has read
#endif
    std::string m_buffer;
};

// What RunCommand collects of the child's output.
enum class Collect { StandardOutput, OutputAndErrors };

// Runs a command to its end and returns its exit code (-1 when it was killed for running past
// `timeoutMs`); standard output, with `OutputAndErrors` standard error too, goes to `output`.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               const std::vector<std::string>& extraEnv = {}, int timeoutMs = 60000,
               Collect collect = Collect::StandardOutput);

// Whether `program` names a program of the machine's own system rather than one of this build:
// on Linux every program; on Windows (under Wine) one named by an absolute Unix path.
bool IsHostProgram(const std::string& program);

// A path as a program of the machine's own system sees it: on Linux the path itself; under Wine the
// Unix path of a Windows path (C:\users\... or Z:\tmp\...), for the arguments of such programs.
std::string HostPath(const std::string& path);

// Sends a signal to a process of IsHostProgram kind (under Wine through kill(1)); false when it
// could not be sent.
bool SignalProcess(pid_t pid, int signal);

// Peak resident memory of a process, from its status file, in KiB; -1 when it cannot be read.
long PeakMemoryKiB(pid_t pid);

} // namespace wh::test
