// A server whose key is not the one pinned for its address, met by the main window: a timer's run
// never asks and sends nothing; a command that opens a window asks, and only Yes goes on.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QDialog>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <filesystem>
#include <memory>
#include <string>

#include "ClaimsFixture.h"
#include "app/MainWindow.h"
#include "common/RecordingUserNotice.h"
#include "common/TempTree.h"
#include "common/WarehouseServerProcess.h"
#include "common/Workstation.h"
#include "env/EnginePaths.h"

using namespace wh;
using app::MainWindow;

namespace {

constexpr const char* kCompany = "Sample Adjusting";
constexpr const char* kUser = "adjuster";
constexpr const char* kPassword = "secret";
// The key the workstation trusted for the address before this server took it over.
const std::string kOldKey(64, 'e');

// A workstation signed up with a real server on the fixture builder's claims directory, with a
// key for the server's address trusted before.
class TrustPromptTest : public ::testing::Test, protected test::Workstation
{
protected:
    TrustPromptTest()
        : test::Workstation(FixtureProgramFolder)
        , server(tree.Path("server"), LoggedOptions())
    {
        clock.Set(text::EncodeDateTime({ 2026, 3, 4, 9, 30, 0 }));
        EXPECT_TRUE(server.AddUser(kCompany, kUser, kPassword, 11, 22, 33, 44, 55));
        fixtures::ClaimsDirOptions options;
        options.root = tree.Path("root");
        options.claims = 2;
        options.openClaims = 0;
        options.serverAddress = server.BaseUrl();
        options.intervalMs = 900000;
        options.warehouseUser = kUser;
        options.warehousePassword = kPassword;
        options.warehouseCompany = kCompany;
        layout = fixtures::BuildClaimsDirectory(options);
        tree.Write("data/Korvan/Warehouse/trusted-servers", Address() + " " + kOldKey + "\n");
    }

    test::WarehouseServerProcess::Options LoggedOptions() const
    {
        test::WarehouseServerProcess::Options options;
        options.requestLogPath = tree.Path("server.log");
        return options;
    }

    std::string Address() const { return "https://127.0.0.1:" + server.Port(); }

    std::unique_ptr<MainWindow> Start(QSystemTrayIcon* tray)
    {
        // An environment of its own, as the program makes one at each start.
        startEnv = std::make_unique<env::WarehouseEnv>(notice, clock, [] {});
        const env::EngineFolders folders = env::SetEnginePaths(*startEnv);
        return std::make_unique<MainWindow>(notice, clock, tray, QStringList {}, folders, *startEnv);
    }

    std::size_t RequestsSeen(std::size_t expected) const
    {
        return test::LoggedRequests(tree.Path("server.log"), expected);
    }
    std::string Pins() const { return test::ReadFile(tree.Path("data/Korvan/Warehouse/trusted-servers")); }

    // Chooses Claim Search from the menu; true when its window opened (it is closed at once).
    static bool ClaimSearch(QSystemTrayIcon& tray, MainWindow& form)
    {
        QAction* item = tray.contextMenu()->findChild<QAction*>(QStringLiteral("ClaimSearch1"));
        EXPECT_NE(item, nullptr);
        bool sawWindow = false;
        QTimer watch;
        watch.setInterval(20);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (QDialog* window = form.CommandWindow(); window && window->isVisible()) {
                watch.stop();
                sawWindow = true;
                window->close();
            }
        });
        watch.start();
        item->trigger();
        QCoreApplication::processEvents();
        return sawWindow;
    }

    test::WarehouseServerProcess server;
    std::unique_ptr<env::WarehouseEnv> startEnv;
    fixtures::ClaimsDirLayout layout;
};

} // namespace

TEST_F(TrustPromptTest, ATimersRunNeverAsksShowsTheBalloonAndSendsNothing)
{
    auto form = Start(nullptr);
    ASSERT_TRUE(QMetaObject::invokeMethod(form->FirstRunTimer(), "timeout"));
    EXPECT_TRUE(notice.questions.empty());
    EXPECT_EQ(notice.trayState, TrayState::Attention);
    ASSERT_FALSE(notice.balloons.empty());
    const std::string balloon = notice.balloons.back();
    EXPECT_NE(balloon.find("identity"), std::string::npos) << balloon;
    EXPECT_NE(balloon.find(Address()), std::string::npos) << balloon;
    EXPECT_NE(balloon.find("Settings"), std::string::npos) << balloon;
    EXPECT_EQ(RequestsSeen(0u), 0u);
    EXPECT_EQ(Pins(), Address() + " " + kOldKey + "\n");
    const std::string log = test::ReadFile(layout.claimsDir + "/Warehouse/log.txt");
    EXPECT_NE(log.find(server.KeyFingerprint()), std::string::npos) << log;
    EXPECT_NE(log.find(kOldKey), std::string::npos) << log;
}

TEST_F(TrustPromptTest, ClaimSearchAsksNoSendsNothingYesTrustsTheKeyAndOpensTheWindow)
{
    QSystemTrayIcon tray;
    auto form = Start(&tray);

    notice.AnswerNext(false);
    EXPECT_FALSE(ClaimSearch(tray, *form));
    ASSERT_EQ(notice.questions.size(), 1u);
    for (const std::string& part : { Address(), kOldKey, server.KeyFingerprint() }) {
        EXPECT_NE(notice.questions[0].find(part), std::string::npos) << notice.questions[0];
    }
    EXPECT_EQ(RequestsSeen(0u), 0u);
    EXPECT_EQ(Pins(), Address() + " " + kOldKey + "\n");
    EXPECT_EQ(notice.trayState, TrayState::Attention);

    notice.AnswerNext(true);
    EXPECT_TRUE(ClaimSearch(tray, *form));
    EXPECT_EQ(notice.questions.size(), 2u);
    EXPECT_EQ(Pins(), Address() + " " + server.KeyFingerprint() + "\n");
    EXPECT_EQ(RequestsSeen(1u), 1u); // the sign-in, once the key was trusted

    // Trusted from now on: no question.
    EXPECT_TRUE(ClaimSearch(tray, *form));
    EXPECT_EQ(notice.questions.size(), 2u);
}

// The balloon of a timer's run sends the user to Settings: the sign-in after the dialog asks.
TEST_F(TrustPromptTest, TheSignInAfterTheSettingsDialogAsks)
{
    QSystemTrayIcon tray;
    auto form = Start(&tray);
    QAction* item = tray.contextMenu()->findChild<QAction*>(QStringLiteral("Mnu_Settings"));
    ASSERT_NE(item, nullptr);
    for (const bool yes : { false, true }) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        QTimer watch;
        watch.setInterval(20);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (QDialog* dialog = form->CommandWindow(); dialog && dialog->isVisible()) {
                watch.stop();
                dialog->findChild<QPushButton*>(QStringLiteral("BitBtn1"))->click(); // OK
            }
        });
        watch.start();
        notice.AnswerNext(yes);
        item->trigger();
        QCoreApplication::processEvents();
        ASSERT_EQ(notice.questions.size(), yes ? 2u : 1u);
        EXPECT_NE(notice.questions.back().find(server.KeyFingerprint()), std::string::npos);
        EXPECT_EQ(RequestsSeen(yes ? 1u : 0u), yes ? 1u : 0u);
        EXPECT_EQ(Pins(), Address() + " " + (yes ? server.KeyFingerprint() : kOldKey) + "\n");
    }
    const std::string log = test::ReadFile(layout.claimsDir + "/Warehouse/log.txt");
    EXPECT_EQ(test::CountOf(log, "WHT CRODE 11 22 33 44 55"), 1u) << log;
}
