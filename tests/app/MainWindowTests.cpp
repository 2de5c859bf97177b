/*
 * Tests of the main window's start-up, timers, debug switch, install checks, shutdown and end of
 * session, each starting a fresh MainWindow on a temporary claims tree. The fixture fixes the
 * clock, writes the ARCS table and warehouse.ini, and reads log.txt back. The tests drive the form
 * through its click handlers, InstanceMessage and SessionEnding while a RecordingUserNotice
 * collects balloons, messages and tray state. Busy is set by hand to stand for a command in
 * progress. Tests that need the event loop to move use ProcessEventsUntil, or QApplication::exec
 * with a 30-second guard that exits with 2, so a hang fails the exec check instead of blocking.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QTimer>
#include <algorithm>
#include <filesystem>

#include "app/MainWindow.h"
#include "app/ProcessEventsUntil.h"
#include "app/SessionEnd.h"
#include "common/RecordingUserNotice.h"
#include "common/TempTree.h"
#include "common/Workstation.h"
#include "env/WarehouseEnv.h"

using namespace wh;
using app::MainWindow;
using test::ReadFile;

namespace {

// An installed claims directory and local tree; each test starts the main window on it.
class MainWindowTest : public ::testing::Test, protected test::Workstation
{
protected:
    MainWindowTest()
    {
        // The fixed time is what the launch and shutdown lines print, so the expected log text can
        // be exact.
        clock.Set(text::EncodeDateTime({ 2026, 3, 4, 9, 30, 0 }));
        // The ARCS table's presence is what makes Installed() true;
        // MissingArcsTableLeavesTheToolNotInstalled removes it.
        tree.Write("claims/Warehouse/TempArcs/ARCS.DB", "arcs");
        SetWarehouseIni("WServer= https://127.0.0.1:9/ \r\n[Check]\r\nInterval=900000\r\n");
    }

    void SetWarehouseIni(const std::string& content) { tree.Write("claims/Warehouse/warehouse.ini", content); }

    // The form on an environment of its own, as the program makes one at each start.
    std::unique_ptr<MainWindow> Start(const QStringList& arguments = {})
    {
        // A new environment at each start, so the ini is read as it stands now; startEnv keeps it
        // alive after Start returns, since the form only gets a reference to it.
        startEnv = std::make_unique<env::WarehouseEnv>(notice, clock, [] {});
        return std::make_unique<MainWindow>(notice, clock, nullptr, arguments, env::EngineFolders {}, *startEnv);
    }

    long BalloonCount(const std::string& text) const
    {
        // Counts whole balloons equal to text, not balloons that merely contain it.
        return std::count(notice.balloons.begin(), notice.balloons.end(), text);
    }

    long LogCount(const std::string& text) const { return static_cast<long>(test::CountOf(Log(), text)); }

    std::string Log() const
    {
        // A missing log reads as empty, so tests that expect nothing written compare with "".
        const std::string path = tree.Path("claims/Warehouse/log.txt");
        return std::filesystem::exists(path) ? ReadFile(path) : std::string();
    }

    std::unique_ptr<env::WarehouseEnv> startEnv;
};

} // namespace

TEST_F(MainWindowTest, StartupWritesTheLaunchLineAndArmsTheTimers)
{
    auto form = Start();
    EXPECT_TRUE(form->Installed());
    EXPECT_EQ(form->Session()->ServerBase(), "https://127.0.0.1:9");
    // The line opens with CRLF and prints the fixed clock as month/day/year with a 12-hour time.
    EXPECT_EQ(Log(), "\r\n~~~~~WHT launch warehouse tool @ 03/04/2026 9:30:00 AM\r\n");
    EXPECT_EQ(notice.trayState, TrayState::Idle);
    EXPECT_EQ(notice.trayHint, "Warehouse Upload Tool");
    ASSERT_NE(form->UploadTimer(), nullptr);
    // The interval timer is set up but left stopped; the first run, not start-up, starts it.
    EXPECT_FALSE(form->UploadTimer()->isActive());
    EXPECT_EQ(form->UploadTimer()->interval(), 900000);
    ASSERT_NE(form->FirstRunTimer(), nullptr);
    EXPECT_TRUE(form->FirstRunTimer()->isActive());
    // With an interval of 900000, which is above one minute, a single first run is set for 60000
    // ms.
    EXPECT_EQ(form->FirstRunTimer()->interval(), 60000);
    // Start-up also makes the upload staging folder below the data tree.
    EXPECT_TRUE(std::filesystem::is_directory(tree.Path("data/Korvan/Warehouse/Upload")));
}

TEST_F(MainWindowTest, IntervalDecidesWhetherTheFirstRunComesAfterOneMinute)
{
    struct Case
    {
        std::string ini;
        int interval;
        bool firstRunTimer;
    };
    // The first-run timer exists only when the interval exceeds 60000: 60000 gives none, 60001
    // gives one. Section and key names match in any case, and a non-numeric, zero, negative or
    // missing Interval falls back to 900000.
    const Case cases[] = {
        { "WServer=https://h\r\n[Check]\r\nInterval=60000\r\n", 60000, false },
        { "WServer=https://h\r\n[Check]\r\nInterval=60001\r\n", 60001, true },
        { "WServer=https://h\r\n[check]\r\ninterval=120000\r\n", 120000, true },
        { "WServer=https://h\r\n[Check]\r\nInterval=fast\r\n", 900000, true },
        { "WServer=https://h\r\n[Check]\r\nInterval=0\r\n", 900000, true },
        { "WServer=https://h\r\n[Check]\r\nInterval=-5000\r\n", 900000, true },
        { "WServer=https://h\r\n", 900000, true },
    };
    for (const Case& c : cases) {
        SetWarehouseIni(c.ini);
        auto form = Start();
        EXPECT_EQ(form->UploadInterval, c.interval) << c.ini;
        EXPECT_EQ(form->FirstRunTimer() != nullptr, c.firstRunTimer) << c.ini;
        ASSERT_NE(form->UploadTimer(), nullptr);
        EXPECT_FALSE(form->UploadTimer()->isActive());
    }
}

TEST_F(MainWindowTest, OnlyTheFirstArgumentTurnsOnDebugMode)
{
    // DEBUG counts in any case, but only as the whole first argument: "/DEBUG", "-debug" and a
    // DEBUG in second place do not.
    const std::pair<QStringList, bool> cases[] = {
        { {}, false },           { { "DEBUG" }, true },   { { "debug" }, true },
        { { "/DEBUG" }, false }, { { "-debug" }, false }, { { "other", "DEBUG" }, false },
    };
    for (const auto& [arguments, debug] : cases) {
        EXPECT_EQ(Start(arguments)->DebugMode, debug) << arguments.join(' ').toStdString();
    }
}

TEST_F(MainWindowTest, MissingArcsTableLeavesTheToolNotInstalled)
{
    // Without the table the tool shows attention and one balloon, arms no timer and writes no
    // launch line.
    std::filesystem::remove(tree.Path("claims/Warehouse/TempArcs/ARCS.DB"));
    auto form = Start();
    EXPECT_FALSE(form->Installed());
    EXPECT_EQ(notice.trayState, TrayState::Attention);
    ASSERT_EQ(notice.balloons.size(), 1u);
    EXPECT_EQ(notice.balloons[0], "Warehouse Upload Tool is not installed properly.");
    EXPECT_EQ(form->UploadTimer(), nullptr);
    EXPECT_EQ(form->FirstRunTimer(), nullptr);
    EXPECT_EQ(Log(), "");
    form->UploadClaims1Click(); // a run from the menu arms no timer either
    EXPECT_EQ(form->UploadTimer(), nullptr);
}

TEST_F(MainWindowTest, MissingWarehouseIniIsReportedAndNothingIsArmed)
{
    // A missing ini gives a single error box that names the file, and nothing is logged.
    std::filesystem::remove(tree.Path("claims/Warehouse/warehouse.ini"));
    auto form = Start();
    ASSERT_EQ(notice.messages.size(), 1u);
    EXPECT_EQ(notice.messages[0].kind, MessageKind::Error);
    EXPECT_NE(notice.messages[0].text.find("warehouse.ini"), std::string::npos);
    EXPECT_EQ(notice.trayState, TrayState::Attention);
    EXPECT_EQ(form->UploadTimer(), nullptr);
    EXPECT_EQ(Log(), "");
}

TEST_F(MainWindowTest, TimerFiringDiscardsTheFirstRunTimerAndRestartsTheInterval)
{
    auto form = Start();
    form->UploadClaims1Click(); // a manual run within the first minute
    // The run itself discards the first-run timer, restarts the interval timer at 900000 and
    // leaves Busy clear.
    EXPECT_EQ(form->FirstRunTimer(), nullptr);
    EXPECT_TRUE(form->UploadTimer()->isActive());
    EXPECT_EQ(form->UploadTimer()->interval(), 900000);
    EXPECT_FALSE(form->Busy);
}

TEST_F(MainWindowTest, ShutdownIsRefusedWhileACommandRuns)
{
    auto form = Start();
    // Busy stands for a running command; Shutdown is refused with an information box and the form
    // stays open.
    form->Busy = true;
    form->Exit1Click();
    EXPECT_FALSE(form->Closed());
    ASSERT_EQ(notice.messages.size(), 1u);
    EXPECT_EQ(notice.messages[0].kind, MessageKind::Information);
    EXPECT_EQ(notice.messages[0].text,
              "Warehouse currently being accessed, \r\nplease wait until processing is complete.");
    form->Busy = false;
    // The clock is moved so that the shutdown line carries its own time; the log's tail is
    // compared, so that line must be the last one written.
    clock.Set(text::EncodeDateTime({ 2026, 3, 4, 17, 0, 1 }));
    form->Exit1Click();
    EXPECT_TRUE(form->Closed());
    EXPECT_TRUE(form->Session()->IsReleased());
    const std::string log = Log();
    const std::string last = "\r\nWHT Shutdown @ 03/04/2026 5:00:01 PM\r\n";
    ASSERT_GE(log.size(), last.size());
    EXPECT_EQ(log.substr(log.size() - last.size()), last);
}

TEST_F(MainWindowTest, InstanceRequestsShowTheNoticeCloseOrAreIgnored)
{
    auto form = Start();
    // "0" shows the already-running balloon, "2" is ignored, and "1" closes the form even while
    // Busy.
    form->InstanceMessage("0");
    form->InstanceMessage("2");
    form->InstanceMessage("0");
    EXPECT_EQ(notice.balloons,
              (std::vector<std::string> { "Warehouse Upload Tool already running.",
                                          "Warehouse Upload Tool already running." }));
    EXPECT_FALSE(form->Closed());
    form->Busy = true; // the close request does not test Busy
    form->InstanceMessage("1");
    EXPECT_TRUE(form->Closed());
}

TEST_F(MainWindowTest, SessionEndWaitsForTheCommandInProgress)
{
    auto form = Start();
    form->Busy = true;
    // The balloon comes at once, but the form stays open until Busy clears; ProcessEventsUntil
    // spins the loop so that the waiting close can happen.
    form->SessionEnding();
    EXPECT_EQ(notice.balloons.back(), "System Shutdown");
    EXPECT_FALSE(form->Closed());
    form->Busy = false;
    EXPECT_TRUE(test::ProcessEventsUntil([&] { return form->Closed(); })) << "the form did not close";
    const std::string log = Log();
    EXPECT_NE(log.rfind("WHT Shutdown @ "), std::string::npos);
}

TEST_F(MainWindowTest, SessionEndClosesTheWindowOfTheCommandInProgress)
{
    auto form = Start();
    bool commandEnded = false;
    // A command that holds Busy while its modal window runs its own event loop.
    QTimer::singleShot(0, form.get(), [&] {
        form->Busy = true;
        QDialog window;
        // The session end arrives 200 ms later, inside the dialog's own exec loop. The form can
        // close only after that dialog is shut, exec returns and Busy is cleared, which
        // commandEnded confirms.
        QTimer::singleShot(200, form.get(), [&] { form->SessionEnding(); });
        window.exec();
        form->Busy = false;
        commandEnded = true;
    });
    EXPECT_TRUE(test::ProcessEventsUntil([&] { return form->Closed(); })) << "the form did not close";
    EXPECT_TRUE(commandEnded);
}

TEST_F(MainWindowTest, SessionEndIsHandledOnceHoweverOftenItIsTold)
{
    auto form = Start();
    form->Busy = true;
    QDialog first;
    first.setModal(true);
    first.show();
    form->SessionEnding();
    // A first notice closes the open modal window at once, so that the command can go on to its
    // end.
    EXPECT_FALSE(first.isVisible()); // the wait closes the command's window at once
    // The command goes on with another window; a second notice must not start a wait of its own.
    QDialog second;
    second.setModal(true);
    second.show();
    form->SessionEnding();
    // The second notice leaves the new window open and shows no second balloon, since the wait has
    // already started.
    EXPECT_TRUE(second.isVisible());
    EXPECT_EQ(BalloonCount("System Shutdown"), 1);

    second.close();
    form->Busy = false;
    // Once the window is closed and Busy is clear, the form closes after a single balloon and a
    // single shutdown line.
    EXPECT_TRUE(test::ProcessEventsUntil([&] { return form->Closed(); })) << "the form did not close";
    EXPECT_EQ(BalloonCount("System Shutdown"), 1);
    EXPECT_EQ(LogCount("WHT Shutdown @ "), 1);
}

TEST_F(MainWindowTest, QuitEventWhileTheFormIsOpenIsTheEndOfTheSession)
{
    auto form = Start();
    // With SessionEnd on the form, a Quit event sent to the application is treated as the end of
    // the session instead of ending the loop outright.
    app::SessionEnd sessionEnd(*form);
    form->Busy = true;
    bool openAfterQuit = false;
    QTimer::singleShot(0, form.get(), [&] {
        // The session manager ends a program with a quit event, here twice.
        for (int i = 0; i < 2; ++i) {
            // The event is sent twice, yet the counts below expect one balloon and one shutdown
            // line.
            QEvent quit(QEvent::Quit);
            QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
        }
        openAfterQuit = !form->Closed();
        form->Busy = false; // the command in progress ends
    });
    // Only a guard against hanging: the loop normally ends a second or so later.
    QTimer::singleShot(30000, form.get(), [] { QCoreApplication::exit(2); });
    // 0 means the loop ended after the form closed; 2 would mean the 30-second guard ended it.
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(openAfterQuit);
    EXPECT_TRUE(form->Closed());
    EXPECT_EQ(BalloonCount("System Shutdown"), 1);
    EXPECT_EQ(LogCount("WHT Shutdown @ "), 1);
}

TEST_F(MainWindowTest, QuitEventAfterTheFormClosedEndsTheLoop)
{
    auto form = Start();
    app::SessionEnd sessionEnd(*form);
    // A plain Shutdown from the menu closes the form, and the loop still ends with 0 and no System
    // Shutdown balloon.
    QTimer::singleShot(0, form.get(), [&] { form->Exit1Click(); });
    QTimer::singleShot(30000, form.get(), [] { QCoreApplication::exit(2); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(form->Closed());
    EXPECT_EQ(BalloonCount("System Shutdown"), 0);
}
