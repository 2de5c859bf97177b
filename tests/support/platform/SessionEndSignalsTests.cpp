// The signals that end the tray program reach its event loop as a readable descriptor, and once
// the program is on its way out they end nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>

#include "support/platform/SessionEndSignals.h"

using namespace wh;

namespace {

// Whether a byte waits on the descriptor now (no waiting: raise() runs the handler before it
// returns).
bool Readable(int fd)
{
    pollfd watched = { fd, POLLIN, 0 };
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN) != 0;
}

} // namespace

TEST(SessionEndSignals, EachEndSignalMakesTheDescriptorReadableUntilDrained)
{
    {
        platform::SessionEndSignals signals;
        EXPECT_EQ(signals.Descriptor(), -1);
        ASSERT_TRUE(signals.Catch());
        ASSERT_GE(signals.Descriptor(), 0);
        EXPECT_FALSE(Readable(signals.Descriptor()));
        for (int signal : { SIGTERM, SIGHUP, SIGINT }) {
            ASSERT_EQ(std::raise(signal), 0);
            EXPECT_TRUE(Readable(signals.Descriptor())) << "signal " << signal;
            signals.Drain();
            EXPECT_FALSE(Readable(signals.Descriptor())) << "signal " << signal;
        }
    }
    // Gone: the signals are ignored, so this process lives on to check it.
    for (int signal : { SIGTERM, SIGHUP, SIGINT }) {
        ASSERT_EQ(std::raise(signal), 0);
        EXPECT_EQ(std::signal(signal, SIG_DFL), SIG_IGN) << "signal " << signal;
    }
}
