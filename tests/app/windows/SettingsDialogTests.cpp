// The settings dialog and the user picker in-process under the offscreen platform, driven with
// mouse and key events: the settings of UserP.ini shown and written back when the dialog goes,
// CONTROL.DB made with our own table engine, the chosen user stored in the local Warehouse.ini.
// Screenshots of both windows go to the build folder's screenshots/.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ClaimsFixture.h"
#include "app/Screenshots.h"
#include "app/windows/SettingsDialog.h"
#include "app/windows/UserPickerDialog.h"
#include "common/ChildProcess.h"
#include "common/Workstation.h"
#include "env/IniFile.h"
#include "env/UserPrefs.h"
#include "support/paradox/Table.h"

using namespace wh;
using env::SettingsDialog;
using env::UserPickerDialog;

using wh::test::SaveScreenshot;

namespace {

using Users = std::vector<std::pair<std::string, int>>;

// A missing child is recorded as a non-fatal failure that names it, and nullptr is returned to the
// caller.
template <typename T> T* Child(QWidget& window, const char* name)
{
    T* child = window.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

std::string Text(QWidget& window, const char* name)
{
    // One helper serves both edits and labels. A line edit gives its real text, so a password edit
    // returns the password and not the stars it shows.
    if (auto* edit = qobject_cast<QLineEdit*>(window.findChild<QWidget*>(QString::fromLatin1(name)))) {
        return edit->text().toStdString();
    }
    // Any name that is not a line edit is read as a label.
    return Child<QLabel>(window, name)->text().toStdString();
}

void Click(QWidget& window, const char* button)
{
    // A real left click at the button's centre, so the click goes through the same event path a
    // user's click would.
    QTest::mouseClick(Child<QPushButton>(window, button), Qt::LeftButton);
}

void Type(QWidget& window, const char* edit, const std::string& text)
{
    QLineEdit* box = Child<QLineEdit>(window, edit);
    // Selecting all and pressing Delete clears the old text through key events, so Type with an
    // empty string leaves the edit empty.
    box->selectAll();
    QTest::keyClick(box, Qt::Key_Delete);
    // Types one key at a time, so the edit sees the change as user editing.
    QTest::keyClicks(box, QString::fromStdString(text));
}

// The rows of the picker's grid as shown, top to bottom.
std::vector<std::string> GridNames(UserPickerDialog& picker)
{
    std::vector<std::string> names;
    // Reads column 0 of the model the grid shows, so the names come back in the order on screen.
    const QAbstractItemModel* model = picker.Grid()->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        names.push_back(model->index(row, 0).data().toString().toStdString());
    }
    return names;
}

int CurrentRow(UserPickerDialog& picker)
{
    // Gives -1 when the grid has no current index.
    return picker.Grid()->currentIndex().row();
}

void ClickRow(UserPickerDialog& picker, int row)
{
    QTableView* grid = picker.Grid();
    // Clicks the centre of the row's first cell, which makes that row current.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(row, 0)).center());
}

// The stored values carry blanks around them and around the equals sign, and the password itself
// starts and ends with a blank. Theme is a key the dialog never shows. The tests expect the values
// trimmed on rewrite and Theme kept.
const std::string kManagerSection = "[MANAGER]\r\nWServer = https://wh.example.com:8443 \r\nWName=  jdoe\r\n"
                                    "WPassWord="
    + env::EncodePassword(" pw one ") + "\r\nWCompany=Sample Adjusting  \r\nTheme=dark\r\n";
// A second user's section with values already trimmed. Picking this user in the picker must show
// these values.
const std::string kAdjusterSection = "[ADJUSTER2]\r\nWServer=https://other.example.com\r\nWName=ann\r\n"
                                     "WPassWord="
    + env::EncodePassword("annpw") + "\r\nWCompany=Other Co\r\n";

class SettingsDialogTest : public ::testing::Test
{
protected:
    // Each test starts with a comment line, both sections and three users in the order appended.
    // The current user in these tests is MANAGER with id 1.
    SettingsDialogTest()
        : prefs(ws.env)
    {
        ws.env.PrepareLocalFolders();
        WriteUserP("; kept as it is\r\n" + kManagerSection + kAdjusterSection);
        WriteControl({ { "MANAGER", 1 }, { "ADJUSTER2", 2 }, { "ZED", 3 } });
    }

    void WriteUserP(const std::string& content) { ws.tree.Write("claims/UserP.ini", content); }
    std::string UserP() const { return test::ReadFile(ws.ClaimsPath("UserP.ini")); }

    // CONTROL.DB as the adjusting product keeps it, `keyed` on UserName or in the order appended.
    void WriteControl(const Users& users, bool keyed = false)
    {
        // Creating the table each time replaces any earlier rows, so a later WriteControl lists
        // only its own users. The last argument is 1 only for a keyed table.
        paradox::Table::Create(ws.ClaimsPath(""), "CONTROL.DB", fixtures::ControlFields(), keyed ? 1 : 0);
        paradox::Table control(ws.ClaimsPath(""), "CONTROL.DB");
        control.Open(paradox::OpenMode::Exclusive);
        for (const auto& [name, id] : users) {
            // Each row is appended, has both fields set, and is posted before the next one.
            control.Append();
            control.FieldByName("UserName").SetText(name);
            control.FieldByName("UserID").SetInteger(id);
            control.Post();
        }
    }

    // A key of a user's section, read afresh from the file.
    std::string Stored(const std::string& section, const std::string& key) const
    {
        // A new IniFile loads the file from disk, so the check sees what was written and not what
        // prefs holds in memory.
        env::IniFile ini;
        EXPECT_TRUE(ini.Load(ws.ClaimsPath("UserP.ini")));
        // The "(missing)" default tells an absent key apart from an empty value, as in the
        // WCompany check that expects "".
        return ini.ReadString(section, key, "(missing)");
    }

    std::string MachineUser(const char* key) const
    {
        // Reads the file that records the workstation's chosen user, under its MachineUser
        // section.
        env::IniFile ini;
        ini.Load(prefs.MachineUserPath());
        return ini.ReadString("MachineUser", key, "(missing)");
    }

    std::unique_ptr<SettingsDialog> Open()
    {
        auto dialog = std::make_unique<SettingsDialog>(ws.env, prefs, ws.notice);
        // Showing the dialog and running the queued events settles its contents and focus before
        // the test reads or types.
        dialog->show();
        QApplication::processEvents();
        return dialog;
    }

    // Clicks "Select User" and hands the picker, once it is up, to `drive`, which closes it.
    // False when no picker appeared.
    bool SelectUser(SettingsDialog& dialog, const std::function<void(UserPickerDialog&)>& drive)
    {
        bool appeared = false;
        // The timer is queued before the click. When the click opens the picker in its own modal
        // loop, that loop runs the timer while the picker is the active modal widget. When no
        // picker opens, the processEvents below runs it, no picker is found and appeared stays
        // false.
        QTimer::singleShot(0, [&] {
            auto* picker = qobject_cast<UserPickerDialog*>(QApplication::activeModalWidget());
            if (picker == nullptr) {
                return;
            }
            appeared = true;
            drive(*picker);
            // A drive that leaves the picker open is a failure. Rejecting the picker ends its
            // modal loop so the click returns and the test cannot hang.
            if (picker->isVisible()) {
                ADD_FAILURE() << "the picker is still open";
                picker->reject();
            }
        });
        Click(dialog, "BitBtn2");
        // Runs the timer when no picker ran its own loop.
        QApplication::processEvents();
        return appeared;
    }

    test::Workstation ws;
    env::UserPrefs prefs;
};

} // namespace

TEST_F(SettingsDialogTest, ShowsTheCurrentUsersSettingsWithTheDialogsCaptionsAndButtons)
{
    auto dialog = Open();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Warehouse Settings"));
    EXPECT_EQ(dialog->font().family(), QStringLiteral("Arial"));

    QLabel* heading = Child<QLabel>(*dialog, "Label5");
    EXPECT_EQ(heading->text(), QStringLiteral("KORVAN Data Warehouse Information"));
    // The heading is the one bold label, above the user's name.
    EXPECT_TRUE(heading->font().bold());
    EXPECT_EQ(Text(*dialog, "Label2"), "Korvan User");
    EXPECT_EQ(Text(*dialog, "Label6"), "MANAGER");
    EXPECT_EQ(Child<QPushButton>(*dialog, "BitBtn2")->text(), QStringLiteral("Select User"));
    EXPECT_EQ(Child<QPushButton>(*dialog, "BitBtn1")->text(), QStringLiteral("OK"));
    // OK is the default button; the Enter-in-an-edit case relies on this to accept the dialog.
    EXPECT_TRUE(Child<QPushButton>(*dialog, "BitBtn1")->isDefault());
    // The close box is the only other way out.
    EXPECT_EQ(dialog->findChildren<QPushButton*>().size(), 2);

    // Values as stored; the password whole, blanks included, and shown as stars.
    EXPECT_EQ(Text(*dialog, "ServerEdit"), "https://wh.example.com:8443");
    EXPECT_EQ(Text(*dialog, "NameEdit"), "jdoe");
    EXPECT_EQ(Text(*dialog, "PasswordEdit"), " pw one ");
    EXPECT_EQ(Text(*dialog, "CompanyEdit"), "Sample Adjusting");
    QLineEdit* password = Child<QLineEdit>(*dialog, "PasswordEdit");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    // Eight stars for the eight characters of " pw one ", so the outer blanks are counted as part
    // of the password.
    EXPECT_EQ(password->displayText(), QString(8, QLatin1Char('*')));

    // Rows top to bottom; each label right-aligned, to the left of its edit, on its line.
    struct Row
    {
        const char* label;
        const char* caption;
        const char* edit;
    };
    const Row rows[] = { { "Label1", "Warehouse Server", "ServerEdit" },
                         { "Label3", "User Name", "NameEdit" },
                         { "Label7", "Password", "PasswordEdit" },
                         { "Label4", "Company Name", "CompanyEdit" } };
    // Each row's edit must start below the bottom of the widget above it, starting from the
    // user-name label.
    int above = Child<QLabel>(*dialog, "Label6")->geometry().bottom();
    EXPECT_LT(heading->geometry().bottom(), Child<QLabel>(*dialog, "Label6")->geometry().top());
    for (const Row& row : rows) {
        QLabel* label = Child<QLabel>(*dialog, row.label);
        QLineEdit* edit = Child<QLineEdit>(*dialog, row.edit);
        EXPECT_EQ(label->text(), QString::fromLatin1(row.caption));
        EXPECT_TRUE(label->alignment() & Qt::AlignRight) << row.label;
        EXPECT_LT(label->geometry().right(), edit->geometry().left()) << row.label;
        // The label and its edit share a line when their vertical centres are within 2 px.
        EXPECT_NEAR(label->geometry().center().y(), edit->geometry().center().y(), 2) << row.label;
        EXPECT_GT(edit->geometry().top(), above) << row.edit;
        above = edit->geometry().bottom();
    }
    QPushButton* ok = Child<QPushButton>(*dialog, "BitBtn1");
    EXPECT_GT(ok->geometry().top(), above);
    // OK sits below the last row and is centred across the dialog's width to within 2 px.
    EXPECT_NEAR(ok->geometry().center().x(), dialog->width() / 2, 2);
    // "Select User" at the right end of the user's row.
    QPushButton* select = Child<QPushButton>(*dialog, "BitBtn2");
    EXPECT_NEAR(select->geometry().right(), Child<QLineEdit>(*dialog, "ServerEdit")->geometry().right(), 1);

    // A fixed frame of at least the usual size, everything inside it.
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    EXPECT_GE(dialog->width(), 564);
    EXPECT_GE(dialog->height(), 280);
    for (const QWidget* child : dialog->findChildren<QWidget*>()) {
        // Every child must lie fully inside the dialog, so nothing is clipped at the fixed size.
        EXPECT_TRUE(dialog->rect().contains(child->geometry())) << child->objectName().toStdString();
    }
    EXPECT_TRUE(ws.notice.messages.empty());
    SaveScreenshot(*dialog, "settings_dialog.png");
}

TEST_F(SettingsDialogTest, EveryWayOfClosingRewritesTheShownValuesTrimmedWhenDestroyed)
{
    // Untouched values go back trimmed, the password re-encoded to the very same text, the rest of
    // the file as it was.
    const std::string rewritten
        = "; kept as it is\r\n[MANAGER]\r\nWServer=https://wh.example.com:8443\r\nWName=jdoe\r\n"
          "WPassWord="
        + env::EncodePassword(" pw one ") + "\r\nWCompany=Sample Adjusting\r\nTheme=dark\r\n" + kAdjusterSection;
    // One way of closing the dialog: whether it runs through exec, the action that closes it, and
    // the result it must give.
    struct Way
    {
        const char* what;
        bool modal;
        std::function<void(SettingsDialog&)> close;
        QDialog::DialogCode result;
    };
    // Escape and the close box reject, while OK and Enter in an edit accept. Two cases repeat the
    // check for a dialog run modally through exec.
    const Way ways[] = {
        { "OK button", false, [](SettingsDialog& d) { Click(d, "BitBtn1"); }, QDialog::Accepted },
        { "close box", false, [](SettingsDialog& d) { d.close(); }, QDialog::Rejected },
        { "Escape", false, [](SettingsDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, QDialog::Rejected },
        { "Enter in an edit", false,
          [](SettingsDialog& d) { QTest::keyClick(Child<QLineEdit>(d, "CompanyEdit"), Qt::Key_Return); },
          QDialog::Accepted },
        { "modal, OK button", true, [](SettingsDialog& d) { Click(d, "BitBtn1"); }, QDialog::Accepted },
        { "modal, close box", true, [](SettingsDialog& d) { d.close(); }, QDialog::Rejected },
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        // The file is restored and the prefs cache freed for every way, so each dialog reads the
        // untouched file and not values cached by the way before.
        WriteUserP("; kept as it is\r\n" + kManagerSection + kAdjusterSection);
        prefs.FreeUserPrefsCache();
        auto dialog = std::make_unique<SettingsDialog>(ws.env, prefs, ws.notice);
        int result = -1;
        if (way.modal) {
            // Queued at zero delay, the close runs inside exec's own event loop, and exec then
            // returns the result.
            QTimer::singleShot(0, [&] { way.close(*dialog); });
            result = dialog->exec();
        } else {
            dialog->show();
            QApplication::processEvents();
            way.close(*dialog);
            // A dialog shown without exec keeps its result until asked for it.
            result = dialog->result();
        }
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(result, way.result);
        // Nothing is stored before the dialog is destroyed.
        EXPECT_EQ(UserP(), "; kept as it is\r\n" + kManagerSection + kAdjusterSection);
        dialog.reset();
        // The file is written on destruction whatever the result, so rejecting the dialog saves
        // the shown values just as OK does.
        EXPECT_EQ(UserP(), rewritten);
    }
    EXPECT_TRUE(ws.notice.messages.empty());
}

TEST_F(SettingsDialogTest, TypedValuesAreSavedTrimmedAndThePasswordWhole)
{
    auto dialog = Open();
    Type(*dialog, "ServerEdit", "  https://new.example.com  ");
    Type(*dialog, "NameEdit", "\tnewname ");
    Type(*dialog, "PasswordEdit", "  two words ");
    // An empty company is stored as an empty key, not removed, which is why the check expects ""
    // and not "(missing)".
    Type(*dialog, "CompanyEdit", "");
    // Twelve stars: the two leading blanks, "two", one blank, "words" and one trailing blank.
    EXPECT_EQ(Child<QLineEdit>(*dialog, "PasswordEdit")->displayText(), QString(12, QLatin1Char('*')));
    dialog->close();
    dialog.reset();

    EXPECT_EQ(Stored("MANAGER", "WServer"), "https://new.example.com");
    EXPECT_EQ(Stored("MANAGER", "WName"), "newname");
    EXPECT_EQ(Stored("MANAGER", "WPassWord"), env::EncodePassword("  two words "));
    EXPECT_EQ(Stored("MANAGER", "WCompany"), "");
    // Keys the dialog does not show are kept as they were.
    EXPECT_EQ(Stored("MANAGER", "Theme"), "dark");
    // The settings read back at once, without a restart.
    EXPECT_EQ(prefs.ReadPassword(), "  two words ");
    // Both values are read back through the same prefs the dialog was given.
    EXPECT_EQ(prefs.ReadUserPref(env::kPrefWName), "newname");
}

TEST_F(SettingsDialogTest, PickingAnotherUserShowsAndSavesThatUsersSettings)
{
    auto dialog = Open();
    // Typed before the picker opens; picking a user must drop it.
    Type(*dialog, "ServerEdit", "typed.example.com");
    const bool appeared = SelectUser(*dialog, [&](UserPickerDialog& picker) {
        EXPECT_TRUE(picker.TableOpen());
        // The picker lists the users in the order appended and starts on MANAGER, the current
        // user, in row 0.
        EXPECT_EQ(GridNames(picker), (std::vector<std::string> { "MANAGER", "ADJUSTER2", "ZED" }));
        EXPECT_EQ(CurrentRow(picker), 0);
        ClickRow(picker, 1);
        // In the picker BitBtn2 is OK and BitBtn1 is Cancel, the reverse of the settings dialog's
        // captions.
        Click(picker, "BitBtn2");
        EXPECT_FALSE(picker.TableOpen());
    });
    ASSERT_TRUE(appeared);

    // The picked user is current and remembered for this workstation user.
    EXPECT_EQ(ws.env.CurrentUserName(), "ADJUSTER2");
    EXPECT_EQ(ws.env.CurrentUserID(), 2);
    EXPECT_EQ(MachineUser("User"), "ADJUSTER2");
    EXPECT_EQ(MachineUser("UID"), "2");
    // The typed server is gone: the dialog shows the picked user's settings.
    EXPECT_EQ(Text(*dialog, "Label6"), "ADJUSTER2");
    EXPECT_EQ(Text(*dialog, "ServerEdit"), "https://other.example.com");
    EXPECT_EQ(Text(*dialog, "NameEdit"), "ann");
    EXPECT_EQ(Text(*dialog, "PasswordEdit"), "annpw");
    EXPECT_EQ(Text(*dialog, "CompanyEdit"), "Other Co");

    // The typed company is saved into ADJUSTER2's section. Its untouched server and password are
    // rewritten as read.
    Type(*dialog, "CompanyEdit", "Renamed Co");
    dialog->close();
    dialog.reset();
    EXPECT_EQ(Stored("ADJUSTER2", "WServer"), "https://other.example.com");
    EXPECT_EQ(Stored("ADJUSTER2", "WPassWord"), env::EncodePassword("annpw"));
    EXPECT_EQ(Stored("ADJUSTER2", "WCompany"), "Renamed Co");
    // The first user's section is as it was.
    EXPECT_NE(UserP().find(kManagerSection), std::string::npos);
    EXPECT_TRUE(ws.notice.messages.empty());
}

TEST_F(SettingsDialogTest, LeavingThePickerWithoutOKChangesNothing)
{
    // The three ways out of the picker that are not OK: the Cancel button, Escape on the grid and
    // the close box.
    const std::pair<const char*, std::function<void(UserPickerDialog&)>> ways[] = {
        { "Cancel button", [](UserPickerDialog& p) { Click(p, "BitBtn1"); } },
        { "Escape", [](UserPickerDialog& p) { QTest::keyClick(p.Grid(), Qt::Key_Escape); } },
        { "close box", [](UserPickerDialog& p) { p.close(); } },
    };
    auto dialog = Open();
    // The typed server must survive each round in the picker, since none of them picks a user.
    Type(*dialog, "ServerEdit", "typed.example.com");
    for (const auto& [what, leave] : ways) {
        SCOPED_TRACE(what);
        const bool appeared = SelectUser(*dialog, [&](UserPickerDialog& picker) {
            ClickRow(picker, 2);
            // Row 2, ZED, is made current before leaving, so it is proved that the current row
            // alone does not pick a user.
            EXPECT_EQ(CurrentRow(picker), 2);
            leave(picker);
            EXPECT_FALSE(picker.TableOpen());
        });
        ASSERT_TRUE(appeared);
        EXPECT_EQ(ws.env.CurrentUserName(), "MANAGER");
        EXPECT_EQ(ws.env.CurrentUserID(), 1);
        EXPECT_EQ(Text(*dialog, "Label6"), "MANAGER");
        EXPECT_EQ(Text(*dialog, "ServerEdit"), "typed.example.com");
        EXPECT_EQ(Text(*dialog, "NameEdit"), "jdoe");
    }
    // No user was picked, so no workstation user file is written.
    EXPECT_FALSE(std::filesystem::exists(prefs.MachineUserPath()));
    dialog.reset();
    // The typed server is still saved for MANAGER when the dialog is destroyed, and ZED never gets
    // a section.
    EXPECT_EQ(Stored("MANAGER", "WServer"), "typed.example.com");
    EXPECT_EQ(Stored("ZED", "WServer"), "(missing)");
}

TEST_F(SettingsDialogTest, ThePickerListsTheTableAndStartsOnTheCurrentUserWhateverTheCase)
{
    struct Case
    {
        const char* what;
        std::string current;
        Users users;
        bool keyed;
        std::vector<std::string> shown;
        int row;
    };
    // A current name matches the first row equal to it without regard to case: "Manager" lands on
    // MANAGER in row 1, not on "manager" in row 2. No match stays on row 0. A keyed table lists
    // its rows in key order. A name with bytes above ASCII still matches regardless of case, and
    // the grid shows it re-encoded, not as the table's raw bytes.
    const Case cases[] = {
        { "the first matching row, case ignored",
          "Manager",
          { { "ANN", 2 }, { "MANAGER", 1 }, { "manager", 7 } },
          false,
          { "ANN", "MANAGER", "manager" },
          1 },
        { "no match stays on the first row", "NOBODY", { { "ZED", 3 }, { "ANN", 2 } }, false, { "ZED", "ANN" }, 0 },
        { "a keyed table in its key order",
          "zed",
          { { "ZED", 3 }, { "ANN", 2 }, { "MANAGER", 1 } },
          true,
          { "ANN", "MANAGER", "ZED" },
          2 },
        { "a name in the code page",
          "J\xC9R\xD4ME",
          { { "ANN", 2 }, { "j\xE9r\xF4me", 4 } },
          false,
          { "ANN", "j\xC3\xA9r\xC3\xB4me" },
          1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case rewrites the table and sets the current user before a new picker is made.
        WriteControl(c.users, c.keyed);
        ws.env.SetCurrentUser(c.current, 1);
        UserPickerDialog picker(ws.env, prefs, ws.notice);
        picker.FormShow();
        picker.show();
        QApplication::processEvents();
        EXPECT_EQ(GridNames(picker), c.shown);
        EXPECT_EQ(CurrentRow(picker), c.row);
        // Exactly one row is selected, the current one, so OK has a user to take.
        EXPECT_EQ(picker.Grid()->selectionModel()->selectedRows().size(), 1);
        EXPECT_TRUE(Child<QPushButton>(picker, "BitBtn2")->isEnabled());
        picker.reject();
    }

    // The picker for the shot: the three users of the fixture, MANAGER current.
    WriteControl({ { "MANAGER", 1 }, { "ADJUSTER2", 2 }, { "ZED", 3 } });
    ws.env.SetCurrentUser("MANAGER", 1);
    UserPickerDialog picker(ws.env, prefs, ws.notice);
    picker.FormShow();
    picker.show();
    QApplication::processEvents();
    EXPECT_EQ(picker.windowTitle(), QStringLiteral("Select User"));
    EXPECT_EQ(Text(picker, "Label1"),
              "Select the Korvan User used \nwhen uploading claims to the \nKorvan Data Warehouse.");
    QTableView* grid = picker.Grid();
    EXPECT_EQ(grid->objectName(), QStringLiteral("DBGrid1"));
    EXPECT_EQ(grid->model()->columnCount(), 1);
    EXPECT_EQ(grid->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("UserName"));
    // The column is 190 px wide and the viewport at least as wide, so a name is not cut off.
    EXPECT_EQ(grid->columnWidth(0), 190);
    EXPECT_GE(grid->viewport()->width(), 190);
    EXPECT_EQ(grid->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(grid->editTriggers(), QAbstractItemView::NoEditTriggers);
    // Cancel at the left, OK at the right, below the grid.
    QPushButton* cancel = Child<QPushButton>(picker, "BitBtn1");
    QPushButton* ok = Child<QPushButton>(picker, "BitBtn2");
    EXPECT_EQ(cancel->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    EXPECT_LT(cancel->geometry().right(), ok->geometry().left());
    EXPECT_GT(cancel->geometry().top(), grid->geometry().bottom());
    for (const QWidget* child : picker.findChildren<QWidget*>()) {
        EXPECT_TRUE(picker.rect().contains(child->geometry())) << child->objectName().toStdString();
    }
    // A double click on a name does not edit it.
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(0, 0)).center());
    EXPECT_EQ(grid->model()->index(0, 0).data().toString(), QStringLiteral("MANAGER"));
    // No editor was opened in the grid, because the grid has no edit triggers.
    EXPECT_TRUE(grid->viewport()->findChildren<QLineEdit*>().isEmpty());
    EXPECT_TRUE(picker.isVisible());
    SaveScreenshot(picker, "user_picker.png");
}

TEST_F(SettingsDialogTest, AnEmptyTableOffersNoOK)
{
    WriteControl({});
    auto dialog = Open();
    const bool appeared = SelectUser(*dialog, [&](UserPickerDialog& picker) {
        // With no rows the picker shows an empty grid.
        EXPECT_TRUE(GridNames(picker).empty());
        QPushButton* ok = Child<QPushButton>(picker, "BitBtn2");
        EXPECT_FALSE(ok->isEnabled());
        // Neither a click on the disabled OK nor Return on the grid closes the picker.
        QTest::mouseClick(ok, Qt::LeftButton);
        QTest::keyClick(picker.Grid(), Qt::Key_Return);
        EXPECT_TRUE(picker.isVisible());
        Click(picker, "BitBtn1");
    });
    ASSERT_TRUE(appeared);
    EXPECT_EQ(ws.env.CurrentUserName(), "MANAGER");
    // Only Cancel closed the picker, so the user is unchanged and no workstation user file exists.
    EXPECT_FALSE(std::filesystem::exists(prefs.MachineUserPath()));
}

TEST_F(SettingsDialogTest, ATableThatCannotBeOpenedShowsTheEnginesErrorAndNoPicker)
{
    struct Case
    {
        const char* what;
        std::function<void()> spoil;
    };
    // Declared outside the cases so the exclusive hold opened in the third lambda lasts while the
    // dialog tries the table.
    std::unique_ptr<paradox::Table> holder;
    const Case cases[] = {
        { "missing", [&] { std::filesystem::remove(ws.ClaimsPath("CONTROL.DB")); } },
        { "not a table", [&] { ws.tree.Write("claims/CONTROL.DB", std::string(3000, 'x')); } },
        { "held exclusively by another program",
          [&] {
              holder = std::make_unique<paradox::Table>(ws.ClaimsPath(""), "CONTROL.DB");
              holder->Open(paradox::OpenMode::Exclusive);
          } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Releasing any hold from the case before makes it possible to rebuild the table.
        holder.reset();
        WriteControl({ { "MANAGER", 1 }, { "ADJUSTER2", 2 } });
        c.spoil();
        ws.notice.messages.clear();
        auto dialog = Open();
        Type(*dialog, "ServerEdit", "typed.example.com");
        // No picker appears, so the drive is never called and SelectUser returns false.
        EXPECT_FALSE(SelectUser(*dialog, [](UserPickerDialog&) {}));
        ASSERT_EQ(ws.notice.messages.size(), 1u);
        EXPECT_EQ(ws.notice.messages[0].kind, MessageKind::Error);
        // The error is an Error-kind message whose text names the table.
        EXPECT_NE(ws.notice.messages[0].text.find("CONTROL"), std::string::npos) << ws.notice.messages[0].text;
        // The dialog stays open with its user and the typed server unchanged.
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(Text(*dialog, "Label6"), "MANAGER");
        EXPECT_EQ(Text(*dialog, "ServerEdit"), "typed.example.com");
        EXPECT_EQ(ws.env.CurrentUserName(), "MANAGER");
        dialog->close();
    }
}

TEST_F(SettingsDialogTest, AUserThatCannotBeRememberedIsCurrentAllTheSame)
{
    // A folder where Warehouse.ini should be: no one, not even root, can write the file.
    std::filesystem::create_directories(prefs.MachineUserPath());
    auto dialog = Open();
    Type(*dialog, "ServerEdit", "typed.example.com");
    const bool appeared = SelectUser(*dialog, [&](UserPickerDialog& picker) {
        ClickRow(picker, 1);
        Click(picker, "BitBtn2");
        // OK in the picker reports one error naming Warehouse.ini. The picker stays open as the
        // active modal widget with its table open, yet ADJUSTER2 is already current.
        ASSERT_EQ(ws.notice.messages.size(), 1u);
        EXPECT_EQ(ws.notice.messages[0].kind, MessageKind::Error);
        EXPECT_NE(ws.notice.messages[0].text.find("Warehouse.ini"), std::string::npos) << ws.notice.messages[0].text;
        EXPECT_TRUE(picker.isVisible());
        EXPECT_EQ(QApplication::activeModalWidget(), &picker);
        EXPECT_TRUE(picker.TableOpen());
        EXPECT_EQ(ws.env.CurrentUserName(), "ADJUSTER2");
        // Cancel after the failed OK does not undo the switch; the checks after the picker show
        // ADJUSTER2 still current.
        Click(picker, "BitBtn1");
    });
    ASSERT_TRUE(appeared);
    EXPECT_EQ(ws.env.CurrentUserName(), "ADJUSTER2");
    EXPECT_EQ(ws.env.CurrentUserID(), 2);
    // The dialog follows the user it will save for.
    EXPECT_EQ(Text(*dialog, "Label6"), "ADJUSTER2");
    EXPECT_EQ(Text(*dialog, "ServerEdit"), "https://other.example.com");
    dialog.reset();
    // The dialog saves for ADJUSTER2 and leaves MANAGER's section untouched.
    EXPECT_EQ(Stored("ADJUSTER2", "WServer"), "https://other.example.com");
    EXPECT_EQ(Stored("ADJUSTER2", "WName"), "ann");
    EXPECT_NE(UserP().find(kManagerSection), std::string::npos);
}

TEST_F(SettingsDialogTest, AnUnreadableStoredPasswordIsReportedAndKeptUnlessRetyped)
{
    struct Case
    {
        const char* what;
        std::string typed; // empty: the password edit is left alone
        std::string stored;
    };
    // Left alone, the stored text that cannot be decoded is written back unchanged. Typed again,
    // the new password is stored encoded.
    const Case cases[] = {
        { "left alone", "", "12;x;7;" },
        { "typed again", "fresh pw", env::EncodePassword("fresh pw") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteUserP("[MANAGER]\r\nWServer=srv\r\nWName=jdoe\r\nWPassWord=12;x;7;\r\nWCompany=ACME\r\n");
        // The cache is freed so the dialog reads the file just written.
        prefs.FreeUserPrefsCache();
        ws.notice.messages.clear();
        auto dialog = Open();
        // The unreadable password gives exactly one Information message when the dialog opens, and
        // the password edit starts empty.
        ASSERT_EQ(ws.notice.messages.size(), 1u);
        EXPECT_EQ(ws.notice.messages[0].kind, MessageKind::Information);
        EXPECT_NE(ws.notice.messages[0].text.find("cannot be read"), std::string::npos);
        EXPECT_EQ(Text(*dialog, "PasswordEdit"), "");
        EXPECT_EQ(Text(*dialog, "ServerEdit"), "srv");
        if (!c.typed.empty()) {
            Type(*dialog, "PasswordEdit", c.typed);
        }
        // The company is typed in both cases, so the file is rewritten and the password is checked
        // on a real save.
        Type(*dialog, "CompanyEdit", "ACME 2");
        Click(*dialog, "BitBtn1");
        dialog.reset();
        EXPECT_EQ(Stored("MANAGER", "WPassWord"), c.stored);
        EXPECT_EQ(Stored("MANAGER", "WServer"), "srv");
        EXPECT_EQ(Stored("MANAGER", "WCompany"), "ACME 2");
    }
}

TEST_F(SettingsDialogTest, TheKeyboardAloneReachesEveryControlAndPicksAUser)
{
    auto dialog = Open();
    // Focus starts in the server edit.
    EXPECT_EQ(dialog->focusWidget(), Child<QLineEdit>(*dialog, "ServerEdit"));
    // Tab reaches the four edits in order, then OK and then Select User.
    for (const char* next : { "NameEdit", "PasswordEdit", "CompanyEdit", "BitBtn1", "BitBtn2" }) {
        QTest::keyClick(dialog->focusWidget(), Qt::Key_Tab);
        ASSERT_NE(dialog->focusWidget(), nullptr);
        EXPECT_EQ(dialog->focusWidget()->objectName().toStdString(), next);
    }
    // On "Select User": Space opens the picker, Down and Enter take the next user.
    bool appeared = false;
    // This runs inside the picker's modal loop. The grid has focus, Down moves from MANAGER to
    // ADJUSTER2, and Return accepts the picker.
    QTimer::singleShot(0, [&] {
        auto* picker = qobject_cast<UserPickerDialog*>(QApplication::activeModalWidget());
        if (picker == nullptr) {
            return;
        }
        appeared = true;
        EXPECT_EQ(picker->focusWidget(), picker->Grid());
        QTest::keyClick(picker->Grid(), Qt::Key_Down);
        QTest::keyClick(picker->Grid(), Qt::Key_Return);
        EXPECT_FALSE(picker->isVisible());
    });
    // Space on the focused Select User button opens the picker.
    QTest::keyClick(dialog->focusWidget(), Qt::Key_Space);
    QApplication::processEvents();
    ASSERT_TRUE(appeared);
    EXPECT_EQ(ws.env.CurrentUserName(), "ADJUSTER2");
    // The dialog now shows ADJUSTER2's settings.
    EXPECT_EQ(Text(*dialog, "NameEdit"), "ann");
}

// The dialog's side of the next test, run in a child process whose first open of UserP.ini fails
// with EIO: open the dialog, type what WH_SETTINGS_TYPE_COMPANY holds into the company edit (if
// set), close it, and print every message shown.
TEST(SettingsDialogChild, DISABLED_OpenAndCloseTheDialog)
{
    const char* typed = std::getenv("WH_SETTINGS_TYPE_COMPANY");
    test::RecordingUserNotice notice;
    text::FixedClock clock { text::EncodeDateTime({ 2026, 3, 4, 14, 5, 9 }) };
    // The child builds its own env, prefs and dialog, so the fault it was started with meets the
    // dialog's first read of the file.
    env::WarehouseEnv environment(notice, clock, [] {});
    environment.PrepareLocalFolders();
    env::UserPrefs prefs(environment);
    auto dialog = std::make_unique<SettingsDialog>(environment, prefs, notice);
    dialog->show();
    QApplication::processEvents();
    // Prints what the edits show, for the parent to find in the output.
    std::printf("shown server=[%s] name=[%s]\n", Text(*dialog, "ServerEdit").c_str(),
                Text(*dialog, "NameEdit").c_str());
    if (typed) {
        Type(*dialog, "CompanyEdit", typed);
    }
    Click(*dialog, "BitBtn1");
    dialog.reset();
    for (const auto& message : notice.messages) {
        // Each message is printed with its kind as a number. The parent looks for the Error kind
        // printed the same way.
        std::printf("message %d: %s\n", static_cast<int>(message.kind), message.text.c_str());
    }
}

// UserP.ini is there but its read fails once (a network share that hiccups, a failing disk): the
// dialog then has nothing to show, and closing it must not write its blank edits over the stored
// settings. Whatever the user typed is still saved; the rest of the file stays as it was, and
// the user is told which file could not be read and why.
TEST_F(SettingsDialogTest, AStoredFileThatCannotBeReadKeepsEveryKeyTheUserDidNotType)
{
    struct Case
    {
        const char* what;
        const char* typedCompany; // nothing: closed without typing
    };
    const Case cases[] = { { "closed untouched", nullptr }, { "the company typed", "Typed Co" } };
    const std::string before = "; kept as it is\r\n" + kManagerSection + kAdjusterSection;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteUserP(before);
        const std::string report = ws.tree.Path("fault-report.txt");
        // Removing the old report means a report left by the case before cannot satisfy the check.
        std::filesystem::remove(report);
        // The preloaded library makes the first open of UserP.ini fail with EIO and logs the fault
        // to the report. The ASAN option lets a sanitizer build start with another library
        // preloaded ahead of its runtime.
        std::vector<std::string> childEnv { "LD_PRELOAD=" WH_FAULT_LIBRARY,
                                            "WH_FAULT_ROOT=" + ws.ClaimsPath("UserP.ini"),
                                            "WH_FAULT_CALLS=open",
                                            "WH_FAULT_NTH=1",
                                            "WH_FAULT_ERRNO=EIO",
                                            "WH_FAULT_REPORT=" + report,
                                            "ASAN_OPTIONS=verify_asan_link_order=0" };
        if (c.typedCompany) {
            childEnv.push_back(std::string("WH_SETTINGS_TYPE_COMPANY=") + c.typedCompany);
        }
        std::string output;
        // /proc/self/exe starts this same test binary again as the child.
        const int code = test::RunCommand({ "/proc/self/exe", "--gtest_also_run_disabled_tests",
                                            "--gtest_filter=SettingsDialogChild.DISABLED_OpenAndCloseTheDialog" },
                                          &output, childEnv);
        ASSERT_EQ(code, 0) << output;
        // The fault met the dialog's read of the file, not something else.
        ASSERT_NE(test::ReadFile(report).find("injected open 1 " + ws.ClaimsPath("UserP.ini")), std::string::npos)
            << test::ReadFile(report) << output;
        // The failed read leaves every edit blank.
        EXPECT_NE(output.find("shown server=[] name=[]"), std::string::npos) << output;

        if (c.typedCompany) {
            EXPECT_EQ(Stored("MANAGER", "WCompany"), c.typedCompany);
            // Only the company line changes, and its blanks are gone. Every other key, still
            // padded, is left as it was and not rewritten trimmed.
            std::string expected = before;
            const std::string company = "WCompany=Sample Adjusting  \r\n";
            expected.replace(expected.find(company), company.size(), "WCompany=Typed Co\r\n");
            EXPECT_EQ(UserP(), expected);
        } else {
            EXPECT_EQ(UserP(), before);
        }
        // The application's error box names the file and the reason.
        const std::string box = "message " + std::to_string(static_cast<int>(MessageKind::Error)) + ": ";
        const std::size_t at = output.find(box);
        ASSERT_NE(at, std::string::npos) << output;
        // Only the line that holds the error message is searched.
        const std::string shown = output.substr(at, output.find('\n', at) - at);
        EXPECT_NE(shown.find(ws.ClaimsPath("UserP.ini")), std::string::npos) << shown;
        // The message names the file and carries the system's text for EIO.
        EXPECT_NE(shown.find(std::strerror(EIO)), std::string::npos) << shown;
    }
}
