// The claim search window in-process under the offscreen platform, driven through its widgets
// with real mouse events: searches against the scripted HTTPS server (whose answers a test writes)
// and a real warehouse-server, sorting by title clicks, the pop-up menu and the download of the
// selected rows. Screenshots go to the build folder's screenshots/ for anyone to look at.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDateEdit>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ClaimsFixture.h"
#include "app/Screenshots.h"
#include "app/windows/ClaimSearchWindow.h"
#include "common/RecordingUserNotice.h"
#include "common/ScriptedServer.h"
#include "common/TempTree.h"
#include "common/WarehouseServerProcess.h"
#include "common/Workstation.h"
#include "env/UserPrefs.h"
#include "env/WarehouseEnv.h"
#include "support/json/Json.h"
#include "support/text/Clock.h"
#include "warehouse/WarehouseSession.h"

using namespace wh;
using restore::ClaimSearchWindow;

using wh::test::SaveScreenshot;

namespace {

// Prefix of every failed-search message. The tests compare it followed by the server's body text,
// by the client's "Error Code : " text, or by "late" for the stalled request.
const std::string kFailed = "Error processing search query.\r\nServer Response ";
// Shown when the answer's total is 0, whether the answer comes from the scripted server or from
// the real one.
const std::string kNoResults
    = "Your search request produced no record results.\r\n\r\nPlease change your search criteria and try again.";
// One copy of this message is expected for each selected row whose download fails, so two selected
// rows give two messages.
const std::string kDownloadFailed = "Error Downloading Claim File. Please contact Support";

// Built from the answer's total, not from the number of rows: MoreThan(120) gives "...more than
// 120 records...". The tests expect it exactly when the total is above 50, as with 120 and 51 but
// not 50.
std::string MoreThan(int total)
{
    return "Your search request produced a result with \r\nmore than " + std::to_string(total)
        + " records.\r\n\r\nOnly the first 50 will be displayed";
}

// One claim of a scripted answer. The id becomes the hidden server claim id column and is also
// folded into the adjuster and insured names, so each row can be told apart.
struct Result
{
    int id;
    std::string policy;
    std::string claim;
    std::string dateOfLoss;
};

// The total is written apart from the list, so a test can send a total that disagrees with the
// rows, such as 3 with 60 rows. Every row gets "Adjuster<id>", "Insured<id>" and the same loss
// city, state and zip code.
std::string Answer(int total, const std::vector<Result>& results)
{
    json::Value list = json::Value::array();
    for (const Result& result : results) {
        list.push_back({ { "id", result.id },
                         { "adjuster_lastname", "Adjuster" + std::to_string(result.id) },
                         { "insured_lastname", "Insured" + std::to_string(result.id) },
                         { "claim_num", result.claim },
                         { "policy_num", result.policy },
                         { "loss_city", "Austin" },
                         { "loss_state", "TX" },
                         { "loss_zipcode", "78701" },
                         { "date_of_loss", result.dateOfLoss } });
    }
    return json::Value { { "total", total }, { "results", list } }.dump();
}

// Ids run from 1 to count, so the last row's policy is "POL-<count>". The total test checks that
// value to prove the whole list was shown.
std::string NumberedAnswer(int total, int count)
{
    std::vector<Result> results;
    for (int id = 1; id <= count; ++id) {
        results.push_back({ id, "POL-" + std::to_string(id), "CLM-" + std::to_string(id), "2025-03-05" });
    }
    return Answer(total, results);
}

// Four claims whose policy numbers sort differently with and without regard to case, and whose
// dates sort differently as dates and as shown text.
const std::vector<Result> kFour {
    { 11, "pol-B2", "CLM-3", "2024-01-05" },
    { 22, "POL-a1", "clm-1", "2023-12-31" },
    { 33, "pol-c3", "CLM-4", "2024-07-04" },
    { 44, "Pol-A0", "clm-2", "2024-7-4" },
};

// A workstation on the fixture builder's claims directory with one claim.
class ClaimSearchWindowTest : public ::testing::Test, protected test::Workstation
{
protected:
    // Members are built in the order they are declared: the workstation, then the claims directory
    // with one claim, then prefs and the session on the workstation's env. The window is made
    // last, in the body, once all of them exist.
    ClaimSearchWindowTest()
        : test::Workstation(FixtureProgramFolder)
        , layout(fixtures::BuildClaimsDirectory({ .root = tree.Path("root"), .claims = 1 }))
        , prefs(env)
        , session(env)
    {
        // The local folders exist before the window is created. The window also gets a
        // tmp/Warehouse folder of its own.
        env.PrepareLocalFolders();
        session.SetInactivityTimeout(std::chrono::seconds(10));
        // The window reports through the recording notice that MessageTexts reads. It takes today
        // from the fixed clock, which sets the dates the two date edits start with.
        form = std::make_unique<ClaimSearchWindow>(env, prefs, session, notice, clock, tree.MakeDir("tmp/Warehouse"));
        // Showing the window and then running the queued events settles the layout, so the later
        // clicks by coordinates land on the intended rows and titles.
        form->show();
        QApplication::processEvents();
    }

    // A missing child is recorded as a non-fatal failure that names it, and nullptr is returned to
    // the caller.
    template <typename T> T* Child(const char* name) const
    {
        T* child = form->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }

    // The next search meets `body` as a 200 answer.
    void Answering(const std::string& body) { session.SetServerBase(test::SharedScriptedServer().BaseAnswering(body)); }

    // A real left click at the button's centre, so the button's click goes through the same event
    // path a user's click would.
    void Click(const char* button) { QTest::mouseClick(Child<QPushButton>(button), Qt::LeftButton); }

    // The tests read the rows and messages right after the click, so the search is expected to
    // have finished by the time the click returns.
    void Search(const std::string& answer)
    {
        Answering(answer);
        Click("BBtn_FindClaim");
    }

    // Rows are read through the model the grid shows, so the order read after a title click is the
    // sorted order on screen.
    QTableView* Grid() const { return form->Grid(); }
    const QAbstractItemModel* Model() const { return form->GridModel(); }

    // The texts of one column, top to bottom, as the grid shows them.
    std::vector<std::string> ColumnTexts(int column) const
    {
        std::vector<std::string> texts;
        for (int row = 0; row < Model()->rowCount(); ++row) {
            // Reads the display text of each row, so dates come back in the shown MM/dd/yyyy form
            // and not as the server sent them.
            texts.push_back(Model()->index(row, column).data().toString().toStdString());
        }
        return texts;
    }

    void ClickTitle(int column)
    {
        // sectionViewportPosition and sectionSize follow the header's own layout, which leaves out
        // the hidden Server Claim ID column. The click lands mid-title for any visible column.
        QHeaderView* titles = Grid()->horizontalHeader();
        const QPoint at(titles->sectionViewportPosition(column) + titles->sectionSize(column) / 2,
                        titles->height() / 2);
        QTest::mouseClick(titles->viewport(), Qt::LeftButton, {}, at);
    }

    QPoint RowPoint(int row) const
    {
        // The point is 10 px into the first column and 3 px below the row's top, so it falls
        // inside that row whenever rows are more than 3 px tall.
        return { Grid()->columnViewportPosition(0) + 10, Grid()->rowViewportPosition(row) + 3 };
    }

    // A right click as the platform delivers it: the press, then the context-menu request.
    void RightClick(const QPoint& at)
    {
        QWidget* viewport = Grid()->viewport();
        // The press comes first, so the view handles the row under the pointer before the
        // context-menu request arrives, the same order the platform uses.
        QTest::mousePress(viewport, Qt::RightButton, {}, at);
        QContextMenuEvent request(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &request);
        QTest::mouseRelease(viewport, Qt::RightButton, {}, at);
        // Runs the queued events, so a menu opened by the request is visible before the caller
        // checks it.
        QApplication::processEvents();
    }

    std::string StoredSortField()
    {
        // A fresh prefs object reads the stored value, so the test sees what the window wrote and
        // not a value held in the fixture's own prefs.
        env::UserPrefs fresh(env);
        return fresh.ReadUserPref(env::kPrefFindGridField);
    }

    // The window keeps the last query it sent in this file. It is read as text, so key order,
    // empty strings and the yyyy-mm-dd dates are all compared exactly.
    std::string KeptQuery() const { return test::ReadFile(layout.claimsDir + "/Warehouse/Uploads/ClaimSearch.json"); }

    std::vector<std::string> MessageTexts() const
    {
        std::vector<std::string> texts;
        for (const auto& message : notice.messages) {
            texts.push_back(message.text);
        }
        return texts;
    }

    // The paths of the built claims directory; KeptQuery reads from its claimsDir.
    fixtures::ClaimsDirLayout layout;
    env::UserPrefs prefs;
    warehouse::WarehouseSession session;
    // Held by pointer so it can be created in the body after the other members. As the last member
    // it is destroyed first, while the env, prefs and session it was given still exist.
    std::unique_ptr<ClaimSearchWindow> form;
};

} // namespace

TEST_F(ClaimSearchWindowTest, OpensWithItsControlsInPlaceAndTheDatesOfThisMonth)
{
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Claim Search"));
    EXPECT_EQ(form->size(), QSize(850, 561));
    EXPECT_EQ(Child<QGroupBox>("GroupBox3")->title(), QStringLiteral("Warehouse Search Criteria"));
    EXPECT_EQ(Child<QGroupBox>("RadioGroup1")->title(), QStringLiteral("Search Options"));
    EXPECT_EQ(Child<QLabel>("Label1")->text(), QStringLiteral("Select Claim(s) to download"));
    EXPECT_EQ(Child<QLabel>("lblStatus")->text(), QStringLiteral(" Idle"));

    // The four boxes, each with its label, one after the other in tab order.
    const std::vector<std::pair<const char*, const char*>> boxes { { "EdtInsuredLast", "Insured Last:" },
                                                                   { "EdtAdjLast", "Adjuster Last:" },
                                                                   { "EdtPolicyNumber", "Policy Number:" },
                                                                   { "EdtClaimNumber", "Claim Number:" } };
    // For each box there must be a label whose buddy is that box and whose text matches, and the
    // next box must come next in the focus chain.
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        QLineEdit* box = Child<QLineEdit>(boxes[i].first);
        bool labelled = false;
        for (const QLabel* label : form->findChildren<QLabel*>()) {
            labelled = labelled || (label->buddy() == box && label->text() == QString::fromLatin1(boxes[i].second));
        }
        EXPECT_TRUE(labelled) << boxes[i].first;
        if (i + 1 < boxes.size()) {
            QWidget* next = box->nextInFocusChain();
            // Widgets that take no focus, such as the labels, are skipped, so only the next
            // control a Tab would reach is compared.
            while (next && next->focusPolicy() == Qt::NoFocus) {
                next = next->nextInFocusChain();
            }
            EXPECT_EQ(next, Child<QLineEdit>(boxes[i + 1].first)) << boxes[i].first;
        }
    }

    QComboBox* kinds = Child<QComboBox>("cmbxDateBasedOn");
    EXPECT_FALSE(kinds->isEditable());
    QStringList captions;
    for (int i = 0; i < kinds->count(); ++i) {
        captions << kinds->itemText(i);
    }
    EXPECT_EQ(captions,
              (QStringList { "Date of Loss", "Date Received", "Date Assigned", "Date Inspected", "Date Closed",
                             "Date 1st Uploaded", "Date Last Uploaded" }));
    // The first kind, Date of Loss, starts selected; the real-server test shows it sent as
    // date_of_loss.
    EXPECT_EQ(kinds->currentIndex(), 0);

    // The clock says March 4 of 2026.
    QDateEdit* between = Child<QDateEdit>("MagicDateEdit3");
    QDateEdit* andDate = Child<QDateEdit>("MagicDateEdit4");
    EXPECT_EQ(between->displayFormat(), QStringLiteral("MM/dd/yyyy"));
    // With the clock at March 4, 2026, the start date is the first of that month and the end date
    // is today: 03/01/2026 to 03/04/2026.
    EXPECT_EQ(between->text(), QStringLiteral("03/01/2026"));
    EXPECT_EQ(andDate->text(), QStringLiteral("03/04/2026"));

    // findChildren lists the buttons in child order; the first one is the default My Claims scope.
    const QList<QRadioButton*> scopes = Child<QGroupBox>("RadioGroup1")->findChildren<QRadioButton*>();
    ASSERT_EQ(scopes.size(), 2);
    EXPECT_EQ(scopes[0]->text(), QStringLiteral("Search My Claims"));
    EXPECT_EQ(scopes[1]->text(), QStringLiteral("Search All Company Claims"));
    EXPECT_TRUE(scopes[0]->isChecked());

    for (const auto& [name, caption] :
         std::vector<std::pair<const char*, const char*>> { { "BBtnClearQuery", "Clear Query" },
                                                            { "BBtnShowAll", "Show All" },
                                                            { "BBtn_FindClaim", "Find Now" },
                                                            { "BitBtn2", "Done" } }) {
        EXPECT_EQ(Child<QPushButton>(name)->text(), QString::fromLatin1(caption));
    }

    // The grid's titles, widths and the hidden server id.
    struct Title
    {
        const char* caption;
        int width; // 0: not checked
        bool hidden;
    };
    const std::vector<Title> titles { { "Adj Last Name", 120, false },     { "Claim Number", 120, false },
                                      { "Insured Last Name", 120, false }, { "Policy Number", 120, false },
                                      { "Server Claim ID", 0, true },      { "Loss City", 100, false },
                                      { "Loss State", 0, false },          { "Loss Zipcode", 0, false },
                                      { "Date Of Loss", 90, false } };
    // Nine columns in all. Only Server Claim ID is hidden, and it still holds each row's id in the
    // model.
    ASSERT_EQ(Model()->columnCount(), static_cast<int>(titles.size()));
    for (int column = 0; column < Model()->columnCount(); ++column) {
        const Title& title = titles[static_cast<std::size_t>(column)];
        EXPECT_EQ(Model()->headerData(column, Qt::Horizontal).toString(), QString::fromLatin1(title.caption));
        EXPECT_EQ(Grid()->isColumnHidden(column), title.hidden) << title.caption;
        if (title.width > 0) {
            EXPECT_EQ(Grid()->columnWidth(column), title.width) << title.caption;
        }
    }
    EXPECT_EQ(Grid()->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(Grid()->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_TRUE(Grid()->alternatingRowColors());
    EXPECT_EQ(Model()->rowCount(), 0);
    // Saved to the build folder's screenshots/ with the grid still empty.
    SaveScreenshot(*form, "claim_search_empty.png");
}

TEST_F(ClaimSearchWindowTest, AMarchDateOfLossSearchIsWhatTheRealServerReceives)
{
    test::WarehouseServerProcess server(tree.Path("server"));
    // Registers the user the credentials below log in with, in the company named here.
    ASSERT_TRUE(server.AddUser("Sample Adjusting", "adjuster", "secret", 11, 22, 33, 44, 55));
    session.SetServerBase(server.BaseUrl());
    // The user name is sent as company and user joined by a slash.
    session.SetSessionCredentials("Sample Adjusting/adjuster", "secret");
    Child<QDateEdit>("MagicDateEdit3")->setDate(QDate(2025, 3, 1));
    Child<QDateEdit>("MagicDateEdit4")->setDate(QDate(2025, 3, 17));

    Click("BBtn_FindClaim");

    // Empty boxes go out as empty strings, the first date kind as date_of_loss, dates as
    // yyyy-mm-dd, and the default first scope as "user".
    EXPECT_EQ(KeptQuery(),
              "{\"insured_lastname\":\"\",\"adjuster_lastname\":\"\",\"policy_num\":\"\",\"claim_num\":\"\","
              "\"date_range\":{\"field\":\"date_of_loss\",\"start_date\":\"2025-03-01\",\"end_date\":\"2025-03-17\"},"
              "\"option\":{\"search_scope\":\"user\"}}");
    // The server read the query (a query it cannot read is refused, which is a failed search) and
    // found nothing for this user in that range.
    EXPECT_EQ(MessageTexts(), std::vector<std::string> { kNoResults });
    // A search that finds nothing still leaves the result table open with no rows, unlike a failed
    // search, which closes it.
    EXPECT_TRUE(form->ResultTableOpen());
    EXPECT_EQ(Model()->rowCount(), 0);
}

TEST_F(ClaimSearchWindowTest, TheTotalDecidesTheMessageAndEveryResultIsListed)
{
    struct Case
    {
        int total;
        int count;
        std::vector<std::string> messages;
    };
    // The total alone picks the message: above 50 gives MoreThan, 0 gives no results, and 1 to 50
    // gives none. The grid lists every row the answer holds whatever the total says, such as 60
    // rows under a total of 3, or 2 rows under a total of 51.
    const std::vector<Case> cases {
        { 120, 50, { MoreThan(120) } }, { 3, 60, {} },  { 0, 0, { kNoResults } },
        { 51, 2, { MoreThan(51) } },    { 50, 50, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("total " + std::to_string(c.total) + ", " + std::to_string(c.count) + " results");
        // The same window serves every case, so each search must replace the previous rows. The
        // exact row-count assert checks this, for example 2 rows right after 50.
        notice.messages.clear();
        Search(NumberedAnswer(c.total, c.count));
        EXPECT_EQ(MessageTexts(), c.messages);
        for (const auto& message : notice.messages) {
            EXPECT_EQ(message.kind, MessageKind::Information);
        }
        EXPECT_TRUE(form->ResultTableOpen());
        ASSERT_EQ(Model()->rowCount(), c.count);
        if (c.count > 0) {
            EXPECT_EQ(ColumnTexts(ClaimSearchWindow::ColPolicyNumber).back(), "POL-" + std::to_string(c.count));
        }
        // After a search the status line holds a single blank, not " Idle".
        EXPECT_EQ(form->StatusLine()->text(), QStringLiteral(" "));
    }
}

TEST_F(ClaimSearchWindowTest, RowsShowTheAnswerFieldsAndDatesInTheShortForm)
{
    // The answer is total 4 with the four claims kFour defines, in ids 11, 22, 33, 44 order.
    Search(Answer(4, kFour));
    ASSERT_EQ(Model()->rowCount(), 4);
    EXPECT_EQ(ColumnTexts(ClaimSearchWindow::ColAdjLastName),
              (std::vector<std::string> { "Adjuster11", "Adjuster22", "Adjuster33", "Adjuster44" }));
    EXPECT_EQ(ColumnTexts(ClaimSearchWindow::ColInsuredLastName)[0], "Insured11");
    // The hidden column still carries each row's server id as text, in the server's order.
    EXPECT_EQ(ColumnTexts(ClaimSearchWindow::ColClaimUid), (std::vector<std::string> { "11", "22", "33", "44" }));
    EXPECT_EQ(ColumnTexts(ClaimSearchWindow::ColLossZipcode)[3], "78701");
    // 2024-7-4 is no yyyy-mm-dd date: it stays empty.
    EXPECT_EQ(ColumnTexts(ClaimSearchWindow::ColDateOfLoss),
              (std::vector<std::string> { "01/05/2024", "12/31/2023", "07/04/2024", "" }));
    SaveScreenshot(*form, "claim_search_results.png");
}

TEST_F(ClaimSearchWindowTest, AFailedSearchAfterAGoodOneLeavesTheGridEmpty)
{
    // A good search first fills the grid, so the failures below are seen emptying it.
    Search(Answer(4, kFour));
    ASSERT_EQ(Model()->rowCount(), 4);
    notice.messages.clear();

    struct Case
    {
        std::string base;
        std::string after; // what follows the failure text
    };
    // Both answers come back with status 200 but are no object with results: one is not JSON and
    // one is a JSON array. The failure text then ends with the body as received.
    const std::vector<Case> cases {
        { test::SharedScriptedServer().BaseUrl() + "/status/200?body=not%20json&x=", "not json" },
        { test::SharedScriptedServer().BaseUrl() + "/status/200?body=%5B1%2C2%5D&x=", "[1,2]" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        // Each case starts again from four rows, so the emptying is checked separately for every
        // kind of failure.
        Search(Answer(4, kFour));
        ASSERT_EQ(Model()->rowCount(), 4);
        notice.messages.clear();
        session.SetServerBase(c.base);
        Click("BBtn_FindClaim");
        ASSERT_EQ(notice.messages.size(), 1u);
        EXPECT_EQ(notice.messages[0].kind, MessageKind::Information);
        EXPECT_EQ(notice.messages[0].text, kFailed + c.after);
        // A failed search closes the result table, while a search with no results keeps it open.
        EXPECT_FALSE(form->ResultTableOpen());
        EXPECT_EQ(Model()->rowCount(), 0);
        EXPECT_EQ(form->StatusLine()->text(), QStringLiteral(" "));
    }

    // An unreachable server: the failure text carries the client's error.
    Search(Answer(4, kFour));
    notice.messages.clear();
    // Nothing listens on this loopback port, so the request fails before any answer arrives.
    session.SetServerBase("https://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()));
    Click("BBtn_FindClaim");
    ASSERT_EQ(notice.messages.size(), 1u);
    // rfind at position 0 tests for a prefix. Only the start is compared because the client's
    // error text after it can vary.
    EXPECT_EQ(notice.messages[0].text.rfind(kFailed + "Error Code : ", 0), 0u) << notice.messages[0].text;
    EXPECT_EQ(Model()->rowCount(), 0);
}

TEST_F(ClaimSearchWindowTest, TheHourglassAndTheSearchTextShowWhileTheServerIsAsked)
{
    std::vector<QString> statuses;
    std::vector<bool> hourglass;
    // The hook runs while the session waits on the server. Each call records the status text and
    // whether the wait cursor is overriding the normal one.
    session.SetIdleHook([&] {
        statuses.push_back(form->StatusLine()->text());
        const QCursor* cursor = QApplication::overrideCursor();
        hourglass.push_back(cursor && cursor->shape() == Qt::WaitCursor);
    });
    // The stall only makes sure the request waits long enough for the hook to be called.
    session.SetServerBase(test::SharedScriptedServer().BaseUrl() + "/stall?seconds=0.4&x=");
    Click("BBtn_FindClaim");

    // At least one call is required; without it, the loop below would pass with nothing checked.
    ASSERT_FALSE(statuses.empty());
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(statuses[i], QStringLiteral(" Retrieving Claim info matching search criteria"));
        EXPECT_TRUE(hourglass[i]);
    }
    // The stalled request ends as a failed search whose text ends in "late".
    EXPECT_EQ(MessageTexts(), std::vector<std::string> { kFailed + "late" });
    // Once the search ends, the status line is blank and no override cursor is left on the stack.
    EXPECT_EQ(form->StatusLine()->text(), QStringLiteral(" "));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(ClaimSearchWindowTest, TitleClicksSortWithoutRegardToCaseAndKeepTheField)
{
    // Before any title click the stored sort field is Adj_LastName.
    EXPECT_EQ(StoredSortField(), "Adj_LastName");
    Search(Answer(4, kFour));

    // Compared without regard to case, A0 < a1 < B2 < c3. A byte compare would differ: "POL-a1" <
    // "Pol-A0" because 'O' comes before 'o'. So this order proves case is ignored.
    const std::vector<std::string> ascending { "Pol-A0", "POL-a1", "pol-B2", "pol-c3" };
    const std::vector<std::string> descending(ascending.rbegin(), ascending.rend());
    // Three clicks on the same title go ascending, descending, then ascending again, and each
    // click stores the field.
    for (const auto& expected : { ascending, descending, ascending }) {
        ClickTitle(ClaimSearchWindow::ColPolicyNumber);
        EXPECT_EQ(ColumnTexts(ClaimSearchWindow::ColPolicyNumber), expected);
        EXPECT_EQ(StoredSortField(), "PolicyNumber");
    }
    SaveScreenshot(*form, "claim_search_sorted.png");

    // Another title sorts its own column ascending, whatever the last one was; dates by date.
    ClickTitle(ClaimSearchWindow::ColPolicyNumber); // descending now
    // Dates sort as dates. The empty cell from "2024-7-4" comes first, and 12/31/2023 comes before
    // 01/05/2024, although "01/05/2024" would sort first as text.
    ClickTitle(ClaimSearchWindow::ColDateOfLoss);
    EXPECT_EQ(ColumnTexts(ClaimSearchWindow::ColDateOfLoss),
              (std::vector<std::string> { "", "12/31/2023", "01/05/2024", "07/04/2024" }));
    EXPECT_EQ(StoredSortField(), "DateOfLoss");
    // Claim numbers also sort without regard to case: clm-1, clm-2, CLM-3, CLM-4.
    ClickTitle(ClaimSearchWindow::ColClaimNumber);
    EXPECT_EQ(ColumnTexts(ClaimSearchWindow::ColClaimNumber),
              (std::vector<std::string> { "clm-1", "clm-2", "CLM-3", "CLM-4" }));
    EXPECT_EQ(StoredSortField(), "ClaimNumber");

    // A new search lists its rows in the server's order again.
    Search(Answer(4, kFour));
    // The hidden id column shows 11, 22, 33, 44, the order of the answer, so the earlier sort was
    // not applied to the new rows.
    EXPECT_EQ(ColumnTexts(ClaimSearchWindow::ColClaimUid), (std::vector<std::string> { "11", "22", "33", "44" }));
}

TEST_F(ClaimSearchWindowTest, ClearQueryEmptiesTheBoxesOnlyAndShowAllSearchesWithoutThem)
{
    Search(Answer(4, kFour));
    const std::vector<const char*> boxes { "EdtInsuredLast", "EdtAdjLast", "EdtPolicyNumber", "EdtClaimNumber" };
    // Sets every criterion, text and non-text, so each button is checked against what it keeps and
    // what it changes.
    const auto fill = [&] {
        for (const char* box : boxes) {
            Child<QLineEdit>(box)->setText(QStringLiteral("Smith"));
        }
        Child<QComboBox>("cmbxDateBasedOn")->setCurrentIndex(1);
        Child<QDateEdit>("MagicDateEdit3")->setDate(QDate(2024, 2, 1));
        Child<QDateEdit>("MagicDateEdit4")->setDate(QDate(2024, 2, 29));
        // Clicks the second scope, company claims, so the change goes through the button as a
        // user's click would.
        Child<QGroupBox>("RadioGroup1")->findChildren<QRadioButton*>()[1]->click();
    };
    fill();
    // Clear Query empties only the four text boxes. The date kind, both dates, the scope and the
    // four listed rows all stay.
    Click("BBtnClearQuery");
    for (const char* box : boxes) {
        EXPECT_TRUE(Child<QLineEdit>(box)->text().isEmpty()) << box;
    }
    EXPECT_EQ(Child<QComboBox>("cmbxDateBasedOn")->currentIndex(), 1);
    EXPECT_EQ(Child<QDateEdit>("MagicDateEdit3")->date(), QDate(2024, 2, 1));
    EXPECT_EQ(Child<QDateEdit>("MagicDateEdit4")->date(), QDate(2024, 2, 29));
    // Scope index 1 is the second button, the one clicked in fill.
    EXPECT_EQ(form->Criteria().scopeIndex, 1);
    EXPECT_EQ(Model()->rowCount(), 4);

    fill();
    Answering(NumberedAnswer(2, 2));
    // Show All clears the boxes and then searches with the remaining criteria. Date kind index 1
    // goes out as date_received, and the second scope as "company".
    Click("BBtnShowAll");
    for (const char* box : boxes) {
        EXPECT_TRUE(Child<QLineEdit>(box)->text().isEmpty()) << box;
    }
    EXPECT_EQ(KeptQuery(),
              "{\"insured_lastname\":\"\",\"adjuster_lastname\":\"\",\"policy_num\":\"\",\"claim_num\":\"\","
              "\"date_range\":{\"field\":\"date_received\",\"start_date\":\"2024-02-01\",\"end_date\":\"2024-02-29\"},"
              "\"option\":{\"search_scope\":\"company\"}}");
    EXPECT_EQ(Model()->rowCount(), 2);
}

TEST_F(ClaimSearchWindowTest, ThePopupMenuComesWithTheFirstRightClickAfterASearchAndStays)
{
    // Before any search a right click attaches no menu and shows none.
    RightClick(QPoint(20, 20));
    EXPECT_FALSE(form->PopupAttached());
    EXPECT_FALSE(form->PopupMenu()->isVisible());

    Search(Answer(4, kFour));
    // A search leaves no row selected, so the right click below is seen acting on an unselected
    // grid.
    ASSERT_FALSE(Grid()->selectionModel()->hasSelection());
    RightClick(RowPoint(2));
    EXPECT_TRUE(form->PopupAttached());
    ASSERT_TRUE(form->PopupMenu()->isVisible());
    const QList<QAction*> items = form->PopupMenu()->actions();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0]->text(), QStringLiteral("Download Claim(s)"));
    // With nothing selected the row under the pointer becomes the current row, still unselected.
    EXPECT_EQ(Grid()->currentIndex().row(), 2);
    EXPECT_FALSE(Grid()->selectionModel()->hasSelection());

    // The menu is a window of its own, so a grab of the form misses it. It is painted onto the
    // shot at its offset from the form.
    QImage shot = form->grab().toImage();
    {
        QPainter painter(&shot);
        painter.drawImage(form->PopupMenu()->geometry().topLeft() - form->geometry().topLeft(),
                          form->PopupMenu()->grab().toImage());
    }
    SaveScreenshot(shot, "claim_search_menu.png");
    form->PopupMenu()->hide();

    // A failed search closes the table; the menu stays attached for the window's life.
    session.SetServerBase(test::SharedScriptedServer().BaseUrl() + "/status/200?body=x&x=");
    Click("BBtn_FindClaim");
    RightClick(QPoint(20, 20));
    EXPECT_TRUE(form->PopupMenu()->isVisible());
    form->PopupMenu()->hide();
}

TEST_F(ClaimSearchWindowTest, DoubleClickAndTheMenuDownloadTheSelectedRows)
{
    Search(Answer(4, kFour));
    // Each download writes the file "<server id>.kvz" into this folder.
    const std::string downloads = env.GetClaimsDir() + "/Warehouse/Downloads/";
    // Archives of this server break off after their ZIP signature: each download leaves its file
    // behind and reports that it failed, then goes on with the next row.
    session.SetServerBase(test::SharedScriptedServer().BaseUrl() + "/cutclaim?x=");
    notice.messages.clear();

    // A double click as widgets receive it: press, release, double click, release.
    QTest::mouseClick(Grid()->viewport(), Qt::LeftButton, {}, RowPoint(1));
    QTest::mouseDClick(Grid()->viewport(), Qt::LeftButton, {}, RowPoint(1));
    QTest::mouseRelease(Grid()->viewport(), Qt::LeftButton, {}, RowPoint(1));
    // The double click downloads only row 1, the claim with id 22: one failure message, and only
    // 22.kvz is left behind.
    EXPECT_EQ(MessageTexts(), std::vector<std::string> { kDownloadFailed });
    for (const int id : { 11, 22, 33, 44 }) {
        EXPECT_EQ(std::filesystem::exists(downloads + std::to_string(id) + ".kvz"), id == 22) << id;
    }
    // After downloads the status returns to " Idle", while after a search it is a single blank.
    EXPECT_EQ(form->StatusLine()->text(), QStringLiteral(" Idle"));

    // Rows 0 and 2 chosen with the control key, then the menu item.
    notice.messages.clear();
    QTest::mouseClick(Grid()->viewport(), Qt::LeftButton, {}, RowPoint(0));
    QTest::mouseClick(Grid()->viewport(), Qt::LeftButton, Qt::ControlModifier, RowPoint(2));
    QTest::mouseClick(Grid()->viewport(), Qt::LeftButton, Qt::ControlModifier, RowPoint(3));
    // A second control-click on row 3 deselects it, leaving rows 0 and 2, the claims with ids 11
    // and 33.
    QTest::mouseClick(Grid()->viewport(), Qt::LeftButton, Qt::ControlModifier, RowPoint(3)); // unselected again
    ASSERT_EQ(Grid()->selectionModel()->selectedRows().size(), 2);
    // Row 1 is not among the selected rows, yet the right click on it leaves the two-row selection
    // as it was.
    RightClick(RowPoint(1));
    ASSERT_TRUE(form->PopupMenu()->isVisible());
    EXPECT_EQ(Grid()->selectionModel()->selectedRows().size(), 2) << "a right click keeps the selection";
    // The menu item is triggered directly instead of clicked.
    form->PopupMenu()->actions()[0]->trigger();
    form->PopupMenu()->hide();
    // One failure for each of the two selected rows, after the earlier message was cleared.
    EXPECT_EQ(MessageTexts(), (std::vector<std::string> { kDownloadFailed, kDownloadFailed }));
    for (const int id : { 11, 33, 44 }) {
        // 11.kvz and 33.kvz were left by the two downloads. 44 was never chosen, so no file exists
        // for it.
        EXPECT_EQ(std::filesystem::exists(downloads + std::to_string(id) + ".kvz"), id != 44) << id;
    }
    EXPECT_EQ(form->StatusLine()->text(), QStringLiteral(" Idle"));
}

// Without a mouse: Find Now pressed with the space bar, the rows chosen with the arrow keys,
// Enter on the grid downloads them and the menu key opens the menu.
TEST_F(ClaimSearchWindowTest, TheKeyboardAloneSearchesAndDownloads)
{
    Answering(Answer(4, kFour));
    auto* find = Child<QPushButton>("BBtn_FindClaim");
    ASSERT_NE(find, nullptr);
    // Find Now must take focus from Tab, or the keyboard could not reach it.
    EXPECT_NE(find->focusPolicy() & Qt::TabFocus, 0);
    find->setFocus();
    // The space bar activates the focused push button, which runs the search.
    QTest::keyClick(find, Qt::Key_Space);
    ASSERT_TRUE(form->ResultTableOpen());
    ASSERT_EQ(Model()->rowCount(), 4);

    session.SetServerBase(test::SharedScriptedServer().BaseUrl() + "/cutclaim?x=");
    notice.messages.clear();
    Grid()->setFocus();
    // Control+Home moves to row 0, and Shift+Down extends the selection over rows 0 and 1.
    QTest::keyClick(Grid(), Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(Grid(), Qt::Key_Down, Qt::ShiftModifier);
    ASSERT_EQ(Grid()->selectionModel()->selectedRows().size(), 2);
    // Return on the grid downloads both selected rows, so two failure messages are expected.
    QTest::keyClick(Grid(), Qt::Key_Return);
    EXPECT_EQ(MessageTexts(), (std::vector<std::string> { kDownloadFailed, kDownloadFailed }));
    EXPECT_TRUE(form->isVisible()) << "Enter on the grid must not close the window";

    // The menu key opens the pop-up menu too, and attaches it if nothing has yet.
    QTest::keyClick(Grid(), Qt::Key_Menu);
    EXPECT_TRUE(form->PopupAttached());
    EXPECT_TRUE(form->PopupMenu()->isVisible());
    form->PopupMenu()->hide();
}

TEST_F(ClaimSearchWindowTest, DoneClosesTheWindowWithOk)
{
    // Done accepts the dialog, so the window hides and its result is Accepted.
    Click("BitBtn2");
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->result(), QDialog::Accepted);
}
