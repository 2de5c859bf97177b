/*
 * Installs handlers for SIGTERM, SIGHUP and SIGINT that write one byte into one end of a socket
 * pair. The owner's event loop watches the other end through Descriptor and empties it with Drain.
 * The handler reaches its end of the pair through a global descriptor. The destructor ignores the
 * signals first, then clears that global and closes both ends.
 */
#include "support/platform/SessionEndSignals.h"

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace wh::platform {
namespace {

volatile std::sig_atomic_t g_signalWriteFd = -1; // read only by the signal handler

void OnEndSignal(int)
{
    // The interrupted code may be about to read errno.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalWriteFd, &byte, 1);
    errno = savedErrno;
}

constexpr int kEndSignals[] = { SIGTERM, SIGHUP, SIGINT };

} // namespace

bool SessionEndSignals::Catch()
{
    m_caught = true;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds) != 0) {
        m_fds[0] = m_fds[1] = -1;
        return false;
    }
    g_signalWriteFd = m_fds[0];
    struct sigaction action = {};
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kEndSignals) {
        ::sigaction(signal, &action, nullptr);
    }
    return true;
}

void SessionEndSignals::Drain()
{
    char buffer[16];
    [[maybe_unused]] const ssize_t got = ::read(m_fds[1], buffer, sizeof buffer);
}

SessionEndSignals::~SessionEndSignals()
{
    if (!m_caught) {
        return;
    }
    // Ignoring first means no handler can run on a descriptor that is about to be closed and
    // possibly reused.
    for (int signal : kEndSignals) {
        ::signal(signal, SIG_IGN);
    }
    g_signalWriteFd = -1;
    for (int fd : m_fds) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

} // namespace wh::platform
