#include "app/SessionEnd.h"

#include <QCoreApplication>
#include <QEvent>

#include "app/MainWindow.h"

namespace wh::app {

SessionEnd::SessionEnd(MainWindow& form)
    : m_form(form)
{
    if (m_signals.Catch()) {
        m_notifier = std::make_unique<QSocketNotifier>(m_signals.Descriptor(), QSocketNotifier::Read);
        connect(m_notifier.get(), &QSocketNotifier::activated, this, m_form.Guarded([this] {
            m_signals.Drain();
            m_form.SessionEnding();
        }));
    }
    QCoreApplication::instance()->installEventFilter(this);
    // The tool's own quit passes the filter, as the form is closed by then.
    connect(&form, &MainWindow::FormClosed, this, [] { QCoreApplication::quit(); });
}

SessionEnd::~SessionEnd()
{
    // The notifier lets go of the descriptor before the signals' pair closes it.
    m_notifier.reset();
}

bool SessionEnd::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance() && !m_form.Closed()) {
        m_form.RunHandler([this] { m_form.SessionEnding(); });
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace wh::app
