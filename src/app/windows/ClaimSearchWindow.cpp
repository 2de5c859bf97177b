/*
 * Shows a search dialog for warehouse claims. The criteria fields, the date range and the scope go
 * to RunClaimSearch, and the rows it returns fill a QStandardItemModel shown through a
 * QSortFilterProxyModel in a table. Sorting happens only through title clicks, which store the
 * sorted field's name in the user preferences. A double click, Enter or the pop-up menu collects
 * the selected rows and hands their server id, claim number and policy number to DownloadClaims.
 * m_tableOpen gates the keyboard and right-click paths, and scoped guards hold the wait cursor and
 * pause grid painting while handlers run.
 */
#include "app/windows/ClaimSearchWindow.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/QtUserNotice.h"
#include "env/UserPrefs.h"
#include "restore/ClaimDownload.h"
#include "support/Errors.h"
#include "support/text/Clock.h"
#include "warehouse/WarehouseSession.h"

namespace wh::restore {
namespace {

// The role the grid sorts on: texts as shown (compared without regard to case), the date as
// yyyy-MM-dd so that text order is date order, the server id as a number.
constexpr int kSortRole = Qt::UserRole + 1;

// One grid column: the server field name, which is stored as the sort preference, the title, and
// the width in pixels.
struct ColumnSpec
{
    const char* field;
    const char* caption;
    int width; // 0: the grid's default
};

// Indexed by the Col constants, so the order here is the column order in the model and the grid.
// BuildGrid turns a 0 width into the title's width plus 16 pixels.
constexpr ColumnSpec kColumns[ClaimSearchWindow::ColumnCount] = {
    { "Adj_LastName", "Adj Last Name", 120 },
    { "ClaimNumber", "Claim Number", 120 },
    { "Prim_Ins_LastName", "Insured Last Name", 120 },
    { "PolicyNumber", "Policy Number", 120 },
    { "ClaimUID", "Server Claim ID", 0 },
    { "loss_city", "Loss City", 100 },
    { "loss_state", "Loss State", 0 },
    { "loss_zipcode", "Loss Zipcode", 0 },
    { "DateOfLoss", "Date Of Loss", 90 },
};

// Only the year, month and day of the decoded value are used, so any time of day is dropped.
QDate ToQDate(text::DateTime value)
{
    const text::DateParts parts = text::DecodeDateTime(value);
    return QDate(parts.year, parts.month, parts.day);
}

// Builds the value from the date's year, month and day alone.
text::DateTime FromQDate(const QDate& date)
{
    return text::EncodeDateTime({ date.year(), date.month(), date.day() });
}

// The hourglass for as long as a handler works, whatever way it ends.
class WaitCursor
{
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// Stops the widget from repainting while the grid is cleared, filled or sorted, and turns painting
// back on when the scope ends, on a throw too.
class UpdatesSuspended
{
public:
    explicit UpdatesSuspended(QWidget* widget)
        : m_widget(widget)
    {
        m_widget->setUpdatesEnabled(false);
    }
    ~UpdatesSuspended() { m_widget->setUpdatesEnabled(true); }
    UpdatesSuspended(const UpdatesSuspended&) = delete;
    UpdatesSuspended& operator=(const UpdatesSuspended&) = delete;

private:
    QWidget* m_widget;
};

// The sort role holds the same text that is shown, so the proxy's case-insensitive sort orders the
// texts as they appear.
QStandardItem* TextItem(const std::string& ansi)
{
    const QString text = app::FromAnsi(ansi);
    auto* item = new QStandardItem(text);
    item->setData(text, kSortRole);
    return item;
}

// Not auto-default, so only Done, which BuildControls makes the default, answers Enter in the
// dialog.
QPushButton* Button(const char* caption, const char* name, QWidget* parent)
{
    auto* button = new QPushButton(QString::fromLatin1(caption), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoDefault(false);
    return button;
}

} // namespace

ClaimSearchWindow::ClaimSearchWindow(env::WarehouseEnv& env, env::UserPrefs& prefs,
                                     warehouse::WarehouseSession& session, UserNotice& notice, const text::Clock& clock,
                                     std::string privateDir, QWidget* parent)
    : QDialog(parent)
    , m_env(env)
    , m_prefs(prefs)
    , m_session(session)
    , m_notice(notice)
    , m_clock(clock)
    , m_privateDir(std::move(privateDir))
{
    setObjectName(QStringLiteral("frm_ClaimSearch"));
    setWindowTitle(QStringLiteral("Claim Search"));
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    BuildControls();
    resize(850, 561);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
    // Reads the saved sort field now; the date setup in FormShow waits for the first show.
    FormCreate();
}

ClaimSearchWindow::~ClaimSearchWindow() = default;

const char* ClaimSearchWindow::FieldName(int column)
{
    // An out-of-range column gives an empty name instead of reading past kColumns.
    return column >= 0 && column < ColumnCount ? kColumns[column].field : "";
}

void ClaimSearchWindow::BuildControls()
{
    auto* criteria = new QGroupBox(QStringLiteral("Warehouse Search Criteria"), this);
    criteria->setObjectName(QStringLiteral("GroupBox3"));
    auto* criteriaLayout = new QGridLayout(criteria);
    // Each criterion puts a label in column 0 and its edit box in column 1, with the label set as
    // the box's buddy.
    const auto addBox = [&](int row, const char* caption, const char* name) {
        auto* label = new QLabel(QString::fromLatin1(caption), criteria);
        auto* box = new QLineEdit(criteria);
        box->setObjectName(QString::fromLatin1(name));
        label->setBuddy(box);
        criteriaLayout->addWidget(label, row, 0);
        criteriaLayout->addWidget(box, row, 1);
        return box;
    };
    m_edtInsuredLast = addBox(0, "Insured Last:", "EdtInsuredLast");
    m_edtAdjLast = addBox(1, "Adjuster Last:", "EdtAdjLast");
    m_edtPolicyNumber = addBox(2, "Policy Number:", "EdtPolicyNumber");
    m_edtClaimNumber = addBox(3, "Claim Number:", "EdtClaimNumber");

    m_cmbxDateBasedOn = new QComboBox(criteria);
    m_cmbxDateBasedOn->setObjectName(QStringLiteral("cmbxDateBasedOn"));
    m_cmbxDateBasedOn->setEditable(false);
    // The combo's index order follows DateKindChoices, and Criteria sends that index as
    // dateKindIndex, so the two orders must match.
    for (const DateKindChoice& choice : DateKindChoices()) {
        m_cmbxDateBasedOn->addItem(QString::fromLatin1(choice.caption));
    }
    m_cmbxDateBasedOn->setCurrentIndex(0);
    m_magicDateEdit3 = new QDateEdit(criteria);
    m_magicDateEdit3->setObjectName(QStringLiteral("MagicDateEdit3"));
    m_magicDateEdit4 = new QDateEdit(criteria);
    m_magicDateEdit4->setObjectName(QStringLiteral("MagicDateEdit4"));
    // The display format and the dates of both pickers are set by FormShow at the first show.
    for (QDateEdit* picker : { m_magicDateEdit3, m_magicDateEdit4 }) {
        picker->setCalendarPopup(true);
    }
    criteriaLayout->addWidget(new QLabel(QStringLiteral("Find Based On:"), criteria), 0, 2);
    criteriaLayout->addWidget(m_cmbxDateBasedOn, 0, 3);
    criteriaLayout->addWidget(new QLabel(QStringLiteral("between"), criteria), 1, 2);
    criteriaLayout->addWidget(m_magicDateEdit3, 1, 3);
    criteriaLayout->addWidget(new QLabel(QStringLiteral("and"), criteria), 2, 2);
    criteriaLayout->addWidget(m_magicDateEdit4, 2, 3);
    criteriaLayout->setColumnMinimumWidth(1, 150);
    criteriaLayout->setColumnMinimumWidth(3, 130);

    auto* options = new QGroupBox(QStringLiteral("Search Options"), this);
    options->setObjectName(QStringLiteral("RadioGroup1"));
    auto* optionsLayout = new QVBoxLayout(options);
    m_radioGroup1 = new QButtonGroup(this);
    // The radio ids are what Criteria sends as scopeIndex: 0 for My Claims, 1 for All Company
    // Claims.
    const char* scopes[] = { "Search My Claims", "Search All Company Claims" };
    for (int index = 0; index < 2; ++index) {
        auto* radio = new QRadioButton(QString::fromLatin1(scopes[index]), options);
        m_radioGroup1->addButton(radio, index);
        optionsLayout->addWidget(radio);
    }
    // My Claims starts checked, so checkedId gives 0 or 1 rather than the -1 of a group with no
    // button checked.
    m_radioGroup1->button(0)->setChecked(true);
    optionsLayout->addStretch();

    auto* top = new QHBoxLayout;
    top->addWidget(criteria);
    top->addWidget(options);
    top->addStretch();

    auto* label1 = new QLabel(QStringLiteral("Select Claim(s) to download"), this);
    label1->setObjectName(QStringLiteral("Label1"));
    QPushButton* clearQuery = Button("Clear Query", "BBtnClearQuery", this);
    QPushButton* showAll = Button("Show All", "BBtnShowAll", this);
    QPushButton* findClaim = Button("Find Now", "BBtn_FindClaim", this);
    QPushButton* done = Button("Done", "BitBtn2", this);
    // An OK-kind button: Enter closes the window as it does any OK dialog.
    done->setDefault(true);
    connect(clearQuery, &QPushButton::clicked, this, [this] { BBtnClearQueryClick(); });
    connect(showAll, &QPushButton::clicked, this, [this] { BBtnShowAllClick(); });
    connect(findClaim, &QPushButton::clicked, this, [this] { BBtn_FindClaimClick(); });
    connect(done, &QPushButton::clicked, this, [this] { BitBtn2Click(); });
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(label1);
    buttons->addStretch();
    for (QPushButton* button : { clearQuery, showAll, findClaim, done }) {
        buttons->addWidget(button);
    }

    BuildGrid();

    m_status = new QLabel(QStringLiteral(" Idle"), this);
    m_status->setObjectName(QStringLiteral("lblStatus"));

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);
    layout->addWidget(m_grid, 1);
    layout->addWidget(m_status);

    // Tab goes through the four text boxes, then the date kind and the two pickers, in that order.
    setTabOrder(m_edtInsuredLast, m_edtAdjLast);
    setTabOrder(m_edtAdjLast, m_edtPolicyNumber);
    setTabOrder(m_edtPolicyNumber, m_edtClaimNumber);
    setTabOrder(m_edtClaimNumber, m_cmbxDateBasedOn);
    setTabOrder(m_cmbxDateBasedOn, m_magicDateEdit3);
    setTabOrder(m_magicDateEdit3, m_magicDateEdit4);
}

void ClaimSearchWindow::BuildGrid()
{
    // No rows at first; OpenResultTable sizes the model for each search.
    m_model = new QStandardItemModel(0, ColumnCount, this);
    for (int column = 0; column < ColumnCount; ++column) {
        m_model->setHorizontalHeaderItem(column, new QStandardItem(QString::fromLatin1(kColumns[column].caption)));
    }
    m_proxy = new QSortFilterProxyModel(this);
    m_proxy->setSourceModel(m_model);
    // The proxy sorts on kSortRole, not on the shown text, so dates and ids sort by value.
    m_proxy->setSortRole(kSortRole);
    m_proxy->setSortCaseSensitivity(Qt::CaseInsensitive);
    // Dynamic sorting is off, so rows filled in after sort(-1) keep the server's order, and a
    // sorted grid does not re-sort as items change.
    m_proxy->setDynamicSortFilter(false);

    m_grid = new QTableView(this);
    m_grid->setObjectName(QStringLiteral("exdbgdFindResults"));
    m_grid->setModel(m_proxy);
    m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setAlternatingRowColors(true);
    m_grid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_grid->setWordWrap(false);
    // The grid sorts itself only through the title-click handler, which keeps the preference.
    m_grid->setSortingEnabled(false);
    QHeaderView* titles = m_grid->horizontalHeader();
    titles->setSectionsClickable(true);
    titles->setSortIndicatorShown(false);
    titles->setHighlightSections(false);
    for (int column = 0; column < ColumnCount; ++column) {
        // Without a width of its own a column is as wide as its title, so all of them fit.
        m_grid->setColumnWidth(
            column,
            kColumns[column].width > 0
                ? kColumns[column].width
                : titles->fontMetrics().horizontalAdvance(QString::fromLatin1(kColumns[column].caption)) + 16);
    }
    // The server id stays in the model for downloads but never shows in the grid.
    m_grid->setColumnHidden(ColClaimUid, true);
    connect(titles, &QHeaderView::sectionClicked, this, [this](int column) { HeaderClicked(column); });
    // The row indicator: a narrow blank column that marks the selected rows.
    QHeaderView* indicator = m_grid->verticalHeader();
    indicator->setFixedWidth(12);
    // Each row is one text line tall plus 4 pixels and cannot be resized.
    indicator->setDefaultSectionSize(m_grid->fontMetrics().height() + 4);
    indicator->setSectionResizeMode(QHeaderView::Fixed);

    connect(m_grid, &QTableView::doubleClicked, this, [this] { exdbgdFindResultsDblClick(); });
    // Right clicks land on the viewport and keys on the grid itself, so the filter is installed on
    // both.
    m_grid->viewport()->installEventFilter(this);
    m_grid->installEventFilter(this);
    // No pop-up menu until the first right click after a search attaches it.
    m_grid->setContextMenuPolicy(Qt::PreventContextMenu);

    // The menu has no parent widget; the unique_ptr owns it.
    m_popupMenu = std::make_unique<QMenu>();
    m_popupMenu->setObjectName(QStringLiteral("FindResultsPopupMenu"));
    QAction* download = m_popupMenu->addAction(QStringLiteral("Download Claim(s)"));
    download->setObjectName(QStringLiteral("DownloadSelectedClaims1"));
    connect(download, &QAction::triggered, this, [this] { DownloadSelectedClaims1Click(); });
}

void ClaimSearchWindow::FormCreate()
{
    // Only read here; nothing is sorted until a title click, which overwrites the stored name.
    m_sortFieldName = m_prefs.ReadUserPref(env::kPrefFindGridField);
}

void ClaimSearchWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // FormShow runs only on the first show, so showing the dialog again keeps the dates the user
    // picked.
    if (!m_shownOnce) {
        m_shownOnce = true;
        FormShow();
    }
}

void ClaimSearchWindow::FormShow()
{
    for (QDateEdit* picker : { m_magicDateEdit3, m_magicDateEdit4 }) {
        picker->setDisplayFormat(QStringLiteral("MM/dd/yyyy"));
    }
    // SetDefaultDateRange: from the first of this month to today.
    const text::DateTime today { std::floor(m_clock.Now().value) };
    m_magicDateEdit4->setDate(ToQDate(today));
    m_magicDateEdit3->setDate(ToQDate(FirstDayOfMonth(today)));
}

ClaimSearchCriteria ClaimSearchWindow::Criteria() const
{
    ClaimSearchCriteria criteria;
    criteria.insuredLast = app::ToAnsi(m_edtInsuredLast->text());
    criteria.adjusterLast = app::ToAnsi(m_edtAdjLast->text());
    criteria.policyNumber = app::ToAnsi(m_edtPolicyNumber->text());
    criteria.claimNumber = app::ToAnsi(m_edtClaimNumber->text());
    criteria.dateKindIndex = m_cmbxDateBasedOn->currentIndex();
    criteria.startDate = FromQDate(m_magicDateEdit3->date());
    criteria.endDate = FromQDate(m_magicDateEdit4->date());
    criteria.scopeIndex = m_radioGroup1->checkedId();
    return criteria;
}

void ClaimSearchWindow::SetStatus(const QString& text)
{
    m_status->setText(text);
    // Painted at once, because the search or download that follows holds the window up.
    m_status->repaint();
}

void ClaimSearchWindow::BBtnClearQueryClick()
{
    // Only the four text boxes are cleared; the date kind, the range and the scope stay as they
    // were.
    m_edtClaimNumber->clear();
    m_edtAdjLast->clear();
    m_edtPolicyNumber->clear();
    m_edtInsuredLast->clear();
}

void ClaimSearchWindow::BBtnShowAllClick()
{
    BBtnClearQueryClick();
    // Show All is Find Now with empty text boxes, so only the date range, date kind and scope
    // narrow the result.
    BBtn_FindClaimClick();
}

void ClaimSearchWindow::BBtn_FindClaimClick()
{
    {
        WaitCursor wait;
        UpdatesSuspended suspended(m_grid);
        SetStatus(QStringLiteral(" Retrieving Claim info matching search criteria"));
        // The old results go first, so a search that returns nothing or throws leaves the grid
        // empty and m_tableOpen false.
        CloseResultTable();
        try {
            // With no value returned, no table is opened and the grid stays empty.
            if (const auto rows = RunClaimSearch(m_session, m_notice, Criteria())) {
                OpenResultTable(*rows);
            }
        } catch (const Error& e) {
            // The query file could not be kept: nothing was sent, and the grid stays empty.
            m_notice.ShowMessage(MessageKind::Error, e.what());
        }
        // The status becomes a blank after a search and after a caught Error alike.
        SetStatus(QStringLiteral(" "));
    }
}

void ClaimSearchWindow::CloseResultTable()
{
    // With m_tableOpen false, Enter, the menu key and right clicks on the grid do nothing until
    // new rows arrive.
    m_model->removeRows(0, m_model->rowCount());
    m_tableOpen = false;
}

void ClaimSearchWindow::OpenResultTable(const std::vector<ClaimSearchRow>& rows)
{
    // A new search lists its rows in the server's order; the grid keeps its ascending flag.
    m_proxy->sort(-1);
    m_grid->horizontalHeader()->setSortIndicatorShown(false);
    // Rows are made in one step and then each cell is set; the blank vertical header items keep
    // row numbers out of the row indicator.
    m_model->setRowCount(static_cast<int>(rows.size()));
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        const ClaimSearchRow& result = rows[static_cast<std::size_t>(row)];
        m_model->setItem(row, ColAdjLastName, TextItem(result.adjLastName));
        m_model->setItem(row, ColClaimNumber, TextItem(result.claimNumber));
        m_model->setItem(row, ColInsuredLastName, TextItem(result.primInsLastName));
        m_model->setItem(row, ColPolicyNumber, TextItem(result.policyNumber));
        auto* uid = new QStandardItem(QString::number(result.claimUid));
        // The id sorts as a number, so 9 comes before 10, where text order would put 10 first.
        uid->setData(result.claimUid, kSortRole);
        m_model->setItem(row, ColClaimUid, uid);
        m_model->setItem(row, ColLossCity, TextItem(result.lossCity));
        m_model->setItem(row, ColLossState, TextItem(result.lossState));
        m_model->setItem(row, ColLossZipcode, TextItem(result.lossZipcode));
        auto* date = new QStandardItem;
        // A dated cell shows MM/dd/yyyy but sorts on the ISO form, so 12/31 of one year sorts
        // before 01/01 of the next. A cell without a date has an empty sort text and comes before
        // every date in ascending order.
        if (result.dateOfLoss) {
            const QDate day = ToQDate(*result.dateOfLoss);
            date->setText(day.toString(QStringLiteral("MM/dd/yyyy")));
            date->setData(day.toString(Qt::ISODate), kSortRole);
        } else {
            date->setData(QString(), kSortRole);
        }
        m_model->setItem(row, ColDateOfLoss, date);
        m_model->setVerticalHeaderItem(row, new QStandardItem(QString()));
    }
    m_tableOpen = true;
    if (m_proxy->rowCount() > 0) {
        // Makes row 0 current without selecting it, so Enter and the menu key have a row to start
        // from.
        m_grid->selectionModel()->setCurrentIndex(m_proxy->index(0, ColAdjLastName), QItemSelectionModel::NoUpdate);
    }
}

void ClaimSearchWindow::HeaderClicked(int column)
{
    // The grid's own flag: a first click on a title sorts ascending, the next on the same title
    // flips it.
    if (column == m_titleColumn) {
        m_ascending = !m_ascending;
    } else {
        m_titleColumn = column;
        m_ascending = true;
    }
    exdbgdFindResultsTitleClick(column);
}

void ClaimSearchWindow::exdbgdFindResultsTitleClick(int column)
{
    WaitCursor wait;
    // The field name is taken before sorting and written to the preferences only after painting
    // resumes.
    m_sortFieldName = FieldName(column);
    {
        UpdatesSuspended suspended(m_grid);
        const Qt::SortOrder order = m_ascending ? Qt::AscendingOrder : Qt::DescendingOrder;
        m_proxy->sort(column, order);
        QHeaderView* titles = m_grid->horizontalHeader();
        titles->setSortIndicator(column, order);
        titles->setSortIndicatorShown(true);
        if (m_proxy->rowCount() > 0) {
            // The current cell moves to the top row of the sorted column, and the view scrolls
            // back to it.
            m_grid->selectionModel()->setCurrentIndex(m_proxy->index(0, column), QItemSelectionModel::NoUpdate);
            m_grid->scrollToTop();
        }
    }
    m_prefs.WriteUserPref(env::kPrefFindGridField.key, m_sortFieldName);
}

bool ClaimSearchWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Only right presses on the viewport are taken; all other presses reach the grid, so left
    // clicks still select.
    if (watched == m_grid->viewport() && event->type() == QEvent::MouseButtonPress) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::RightButton) {
            exdbgdFindResultsMouseDown(mouse->button(), mouse->position().toPoint());
            // A right click leaves the selection as it is: the menu acts on the selected rows.
            return true;
        }
    }
    // The keyboard's ways to the same: Enter on the grid is the double click, the menu key (or
    // Shift+F10) the right click on the current row.
    if (watched == m_grid && event->type() == QEvent::KeyPress && m_tableOpen) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            exdbgdFindResultsDblClick();
            return true;
        }
        if (key->key() == Qt::Key_Menu || (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier)) {
            // The menu opens at the centre of the current cell, as if it had been right-clicked
            // there.
            const QPoint at = m_grid->visualRect(m_grid->currentIndex()).center();
            exdbgdFindResultsMouseDown(Qt::RightButton, at);
            // The key event is consumed here, so the menu is opened directly instead of through
            // the context-menu signal.
            m_popupMenu->popup(m_grid->viewport()->mapToGlobal(at));
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void ClaimSearchWindow::exdbgdFindResultsMouseDown(Qt::MouseButton button, const QPoint& pos)
{
    if (button != Qt::RightButton || !m_tableOpen) {
        return;
    }
    // With nothing selected, only the current row follows the click; the selection itself stays
    // empty.
    if (!m_grid->selectionModel()->hasSelection()) {
        const int row = m_grid->rowAt(pos.y());
        if (row >= 0) {
            m_grid->selectionModel()->setCurrentIndex(m_proxy->index(row, ColAdjLastName),
                                                      QItemSelectionModel::NoUpdate);
        }
    }
    // The first right click with results on show switches the grid to custom menus and connects
    // the signal once; later clicks reuse that connection.
    if (!m_popupAttached) {
        m_popupAttached = true;
        m_grid->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(m_grid, &QWidget::customContextMenuRequested, this,
                [this](const QPoint& at) { m_popupMenu->popup(m_grid->viewport()->mapToGlobal(at)); });
    }
}

void ClaimSearchWindow::exdbgdFindResultsDblClick()
{
    WaitCursor wait;
    std::vector<DownloadRow> rows;
    if (m_tableOpen) {
        // selectedRows lists proxy indexes in the order of selection; sorting them by proxy row
        // downloads the claims top to bottom as shown.
        QModelIndexList selected = m_grid->selectionModel()->selectedRows();
        std::sort(selected.begin(), selected.end(),
                  [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
        for (const QModelIndex& index : selected) {
            // Each proxy row is mapped to its source row, because the model's items stay in the
            // server's order while the proxy sorts.
            const int row = m_proxy->mapToSource(index).row();
            DownloadRow download;
            // The id is read from the sort role, where OpenResultTable stored it as a number.
            download.claimUid = m_model->item(row, ColClaimUid)->data(kSortRole).toInt();
            download.claimNumber = app::ToAnsi(m_model->item(row, ColClaimNumber)->text());
            download.policyNumber = app::ToAnsi(m_model->item(row, ColPolicyNumber)->text());
            rows.push_back(std::move(download));
        }
    }
    // The callback lets DownloadClaims report its progress on the status line.
    DownloadContext context { m_env, m_session, m_privateDir,
                              [this](const std::string& text) { SetStatus(app::FromAnsi(text)); } };
    try {
        // Also runs with an empty list, when no table is open or no row is selected.
        DownloadClaims(context, rows);
    } catch (const Error& e) {
        // A thrown Error sets the status back to Idle before the message appears, replacing any
        // progress text.
        SetStatus(QStringLiteral(" Idle"));
        m_notice.ShowMessage(MessageKind::Error, e.what());
    }
    // Pending events are handled while the wait cursor is still shown.
    QCoreApplication::processEvents();
}

void ClaimSearchWindow::DownloadSelectedClaims1Click()
{
    // The menu item acts as a double click on the selected rows.
    exdbgdFindResultsDblClick();
}

void ClaimSearchWindow::BitBtn2Click()
{
    // Done closes the dialog with accept, as Enter does through the default button.
    accept();
}

} // namespace wh::restore
