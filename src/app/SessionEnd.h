#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

#include "support/platform/SessionEndSignals.h"

namespace wh::app {

class MainWindow;

// Turns the end of the desktop session into the main window's end-of-session handler: SIGTERM,
// SIGHUP and SIGINT (through the platform's SessionEndSignals, whose handler does nothing unsafe) and
// the application's quit event, which is how the session manager ends a Qt program. The session
// manager's save request is no end: it also comes for checkpoints and for logouts that are later
// cancelled. Once the form has closed, the event loop ends.
class SessionEnd : public QObject
{
    Q_OBJECT

public:
    explicit SessionEnd(MainWindow& form);
    ~SessionEnd() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    MainWindow& m_form;
    platform::SessionEndSignals m_signals; // declared before the notifier that watches it
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace wh::app
