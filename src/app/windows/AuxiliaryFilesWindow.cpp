/*
 * Builds a fixed-size dialog with eight rows, one per auxiliary kind, plus an OK button and a
 * sunken status line. Each row holds a Get button, a bold caption, a date label and a Put button.
 * Both buttons in a row carry the kind number as a tag property, and the two shared click handlers
 * read it back through KindOfSender. Each press runs inside a Press guard, while the core's
 * GetAuxKind or PutAuxKind does the transfer. ShowServerDates enables Get for each kind the server
 * lists, and a successful Put does the same with today's date.
 */
#include "app/windows/AuxiliaryFilesWindow.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "app/QtUserNotice.h"
#include "auxfiles/AuxArchive.h"
#include "auxfiles/AuxTransfer.h"
#include "env/UserNotice.h"
#include "support/Errors.h"

namespace wh::auxfiles {
namespace {

// The dynamic property on each row button that holds its kind number, 1 to 8.
constexpr const char* kTagProperty = "tag";
// The status text between presses; like the other status texts it starts with a space.
constexpr const char* kIdle = " Idle";

// The controls' names, row by row in kind order: Get button, Put button, date label.
struct RowNames
{
    const char* get;
    const char* put;
    const char* date;
};
// Indexed by kind number minus one, as BuildControls reads it: kind 3 takes BtnGetTPL, BtnPutTPL
// and Label15.
constexpr RowNames kRowNames[8] = {
    { "BtnGetPHB", "BtnPutPHB", "Label13" }, { "BtnGetAct", "BtnPutACT", "Label14" },
    { "BtnGetTPL", "BtnPutTPL", "Label15" }, { "BtnGetART", "BtnPutART", "Label16" },
    { "BtnGetAPT", "BtnPutAPT", "Label17" }, { "BtnGetDIA", "BtnPutDIA", "Label18" },
    { "BtnGetFEE", "BtnPutFEE", "Label20" }, { "BtnGetCDI", "BtnPutCDI", "lblCustomDBItemsUpdated" },
};

// Copies the label's inherited font and changes only its weight, so the window's family and size
// are kept.
QLabel* BoldLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

} // namespace

AuxiliaryFilesWindow::AuxiliaryFilesWindow(env::WarehouseEnv& env, warehouse::WarehouseSession& session,
                                           UserNotice& notice, QWidget* parent)
    : QDialog(parent)
    , m_env(env)
    , m_session(session)
    , m_notice(notice)
{
    setObjectName(QStringLiteral("frm_AUXStatus"));
    setWindowTitle(QStringLiteral("Korvan Auxiliary Files"));
    setFont(QFont(QStringLiteral("Arial"), 9));
    BuildControls();
    // Fixed once the layout is built; the centring below uses this size through rect().
    setFixedSize(547, 422);
    // Centres the window on the primary screen's usable area; with no primary screen it keeps its
    // default position.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

AuxiliaryFilesWindow::~AuxiliaryFilesWindow() = default;

void AuxiliaryFilesWindow::BuildControls()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 20, 0, 0);

    auto* grid = new QGridLayout();
    grid->setContentsMargins(24, 0, 24, 0);
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(14);
    // A kind's number minus one is the index into m_rows and kRowNames and also the grid row, so
    // each number must lie in 1 to 8.
    for (const AuxKind& kind : AuxKinds()) {
        const int index = kind.number - 1;
        Row& row = m_rows[index];
        row.get = new QPushButton(QStringLiteral("Get"), this);
        row.get->setObjectName(QString::fromLatin1(kRowNames[index].get));
        // Get stays disabled until ShowServerDates lists the kind or a Put of it succeeds.
        row.get->setEnabled(false);
        row.caption = BoldLabel(QString::fromLatin1(kind.rowCaption), this);
        row.date = BoldLabel(QString::fromLatin1(kNeverUpdated), this);
        row.date->setObjectName(QString::fromLatin1(kRowNames[index].date));
        row.put = new QPushButton(QStringLiteral("Put"), this);
        row.put->setObjectName(QString::fromLatin1(kRowNames[index].put));
        for (QPushButton* button : { row.get, row.put }) {
            // Both buttons of a row carry the same kind number, which the shared handlers read
            // back through KindOfSender.
            button->setProperty(kTagProperty, kind.number);
            // Not auto-default, so Enter goes to the default OK button rather than to a focused
            // row button.
            button->setAutoDefault(false);
            button->setFixedWidth(75);
        }
        // The clicked button itself is captured and passed on as the sender, so one handler serves
        // all eight rows.
        connect(row.get, &QPushButton::clicked, this, [this, button = row.get] { BtnGetPHBClick(button); });
        connect(row.put, &QPushButton::clicked, this, [this, button = row.put] { BtnPutPHBClick(button); });
        grid->addWidget(row.get, index, 0);
        grid->addWidget(row.caption, index, 1);
        grid->addWidget(row.date, index, 2);
        grid->addWidget(row.put, index, 3);
    }
    // The caption and date columns share the spare width; the button columns keep their fixed 75
    // pixels.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(2, 1);
    outer->addLayout(grid);
    // Keeps the rows at the top when the window is taller than the grid needs.
    outer->addStretch();

    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setObjectName(QStringLiteral("BitBtn1"));
    m_ok->setFixedWidth(75);
    m_ok->setDefault(true);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* okRow = new QHBoxLayout();
    okRow->addStretch();
    okRow->addWidget(m_ok);
    okRow->addStretch();
    outer->addLayout(okRow);
    outer->addSpacing(10);

    m_status = new QLabel(QString::fromLatin1(kIdle), this);
    m_status->setObjectName(QStringLiteral("lblStatus"));
    m_status->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    m_status->setMinimumHeight(20);
    outer->addWidget(m_status);
}

// Kinds outside 1 to 8 are skipped. For {3: d}, row 3's label shows kListedDatePrefix followed by
// d, and its Get button is enabled. Kinds missing from the map keep their text and state.
void AuxiliaryFilesWindow::ShowServerDates(const std::map<int, std::string>& shownByKind)
{
    for (const auto& [number, shown] : shownByKind) {
        if (number < 1 || number > 8) {
            continue;
        }
        m_rows[number - 1].date->setText(app::FromAnsi(kListedDatePrefix + shown));
        m_rows[number - 1].get->setEnabled(true);
    }
}

int AuxiliaryFilesWindow::KindOfSender(QObject* sender)
{
    // A null sender, a sender without the tag, or a tag outside 1 to 8 all give 0, which the
    // handlers take as no row button.
    const int kind = sender ? sender->property(kTagProperty).toInt() : 0;
    return kind >= 1 && kind <= 8 ? kind : 0;
}

void AuxiliaryFilesWindow::SetStatus(const std::string& text)
{
    m_status->setText(app::FromAnsi(text));
    // The status must be on screen before the transfer holds the window up.
    m_status->repaint();
}

void AuxiliaryFilesWindow::BtnGetPHBClick(QObject* sender)
{
    const int number = KindOfSender(sender);
    // Returns before a Press is made, so an ignored press leaves the cursor and status untouched.
    if (number == 0 || m_working) {
        return;
    }
    // From here to the return the window counts as busy. Press's destructor restores the cursor
    // and the Idle status, even when the transfer throws.
    const Press press(*this);
    const AuxKind& kind = AuxKindByNumber(number);
    // The status is painted at once, before GetAuxKind holds the window up.
    SetStatus(std::string(" Retrieving Auxilliary File: ") + kind.statusWord);
    GetAuxKind(m_env, m_session, m_notice, kind);
}

void AuxiliaryFilesWindow::BtnPutPHBClick(QObject* sender)
{
    const int number = KindOfSender(sender);
    if (number == 0 || m_working) {
        return;
    }
    const Press press(*this);
    const AuxKind& kind = AuxKindByNumber(number);
    SetStatus(std::string(" Storing Auxiliary File: ") + kind.statusWord);
    // Only a successful store changes the row: Get is enabled, since the server now holds a copy,
    // and the label shows kPutDatePrefix with today's short date.
    if (PutAuxKind(m_env, m_session, m_notice, kind)) {
        Row& row = m_rows[number - 1];
        row.get->setEnabled(true);
        row.date->setText(app::FromAnsi(kPutDatePrefix + TodayShortDate(m_env)));
    }
}

// One button press: the hourglass and the working state from start to end, then the window is
// idle again, whatever way the press ended.
AuxiliaryFilesWindow::Press::Press(AuxiliaryFilesWindow& window)
    : m_window(window)
{
    m_window.m_working = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

AuxiliaryFilesWindow::Press::~Press()
{
    QApplication::restoreOverrideCursor();
    m_window.SetStatus(kIdle);
    // Cleared last, so the window stays busy until the status reads Idle again.
    m_window.m_working = false;
}

QPushButton* AuxiliaryFilesWindow::GetButton(int kind) const
{
    // at() throws std::out_of_range for a kind outside 1 to 8 instead of reading past the array;
    // the same holds for the two methods below.
    return m_rows.at(kind - 1).get;
}

QPushButton* AuxiliaryFilesWindow::PutButton(int kind) const
{
    return m_rows.at(kind - 1).put;
}

QLabel* AuxiliaryFilesWindow::DateLabel(int kind) const
{
    return m_rows.at(kind - 1).date;
}

} // namespace wh::auxfiles
