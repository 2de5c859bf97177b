#pragma once

// The signals that end the program, turned into a descriptor that an event loop watches.
namespace wh::platform {

#ifndef _WIN32
// SIGTERM, SIGHUP and SIGINT (the session's end, the terminal's hang-up, Ctrl+C) through a socket
// pair: the handler only writes a byte, which is all a signal handler may safely do, and the event
// loop reads the other end. One object at a time in a process, as a signal has one handler. Once
// Catch was called, the object's end ignores the signals from then on (the program is on its way
// out: a late one must not turn an orderly end into death by signal) and closes the pair.
// Linux only: Windows ends a session with a window message (WM_QUERYENDSESSION), not a signal; its
// half is still to come, and the Windows build does not build the tray program that uses this.
class SessionEndSignals
{
public:
    SessionEndSignals() = default;
    ~SessionEndSignals();
    SessionEndSignals(const SessionEndSignals&) = delete;
    SessionEndSignals& operator=(const SessionEndSignals&) = delete;

    // Makes the pair and installs the handlers; false with errno when the pair cannot be made, and
    // the signals keep what they did.
    bool Catch();
    // Readable when an end signal came; -1 until Catch succeeds.
    int Descriptor() const { return m_fds[1]; }
    // Takes what the signals wrote (as much as one read gives), so that the descriptor waits for
    // the next one.
    void Drain();

private:
    int m_fds[2] = { -1, -1 };
    bool m_caught = false; // Catch was called: the signals are ignored at the end, pair or not
};
#endif

} // namespace wh::platform
