/*
 * Keeps the warehouse records (companies, accounts, claim ids, claims with their uploaders, and
 * auxiliary files) in one SQLite file, through two connections. Every write goes through m_db
 * under m_mutex, wrapped in a Transaction that takes the write lock at once and rolls back if
 * anything throws. Searches go through the read-only m_searchDb under m_searchMutex, and a
 * progress handler cuts them off once m_searchDeadline passes. Statement binds its arguments in
 * call order and turns SQLite failures into exceptions, with an interruption mapped to a TimedOut
 * StoreError. The Store* methods run the caller's file move inside the transaction, so a move that
 * throws undoes the row changes.
 */
#include "server/store/SqliteWarehouseStore.h"

#include <sqlite3.h>

#include <climits>
#include <ctime>

#include "server/store/ClaimSearchSql.h"

namespace wh::server {
namespace {

// One prepared statement, finalised when it goes out of scope.
class Statement
{
public:
    // A prepare failure throws, so every constructed Statement holds a prepared handle; the -1
    // length makes SQLite read the SQL up to its terminating NUL, and only the first statement in
    // it is prepared.
    Statement(sqlite3* db, const std::string& sql)
        : m_db(db)
    {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &m_stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("database statement failed: ") + sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    // Copies are deleted so that exactly one owner finalises the handle.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Each Bind takes the next parameter index, starting at 1, so the calls must follow the order
    // of the ? placeholders; for example, the accounts UPDATE in SaveAccount binds the password
    // first and the row id sixth.
    Statement& Bind(std::int64_t value)
    {
        Check(sqlite3_bind_int64(m_stmt, ++m_index, value));
        return *this;
    }
    Statement& Bind(const std::string& value)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the string may be destroyed
        // before Step; the explicit length passes the whole string, embedded NULs included.
        Check(sqlite3_bind_text(m_stmt, ++m_index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& Bind(const std::optional<std::string>& value)
    {
        // An empty optional binds SQL NULL, which the nullable date columns of claims accept; it
        // still uses up one index.
        if (value) {
            return Bind(*value);
        }
        Check(sqlite3_bind_null(m_stmt, ++m_index));
        return *this;
    }

    // True while a row is there.
    bool Step()
    {
        // SQLITE_INTERRUPT comes from the progress handler on the search connection once its
        // deadline passes; any other code, such as a constraint violation or SQLITE_BUSY after the
        // busy timeout, throws a plain runtime_error.
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        if (rc == SQLITE_INTERRUPT) {
            throw StoreError(StoreError::Kind::TimedOut, "The search took too long: narrow it down with more or longer criteria");
        }
        throw std::runtime_error(std::string("database step failed: ") + sqlite3_errmsg(m_db));
    }
    // A NULL column reads as 0.
    std::int64_t Int(int column) const { return sqlite3_column_int64(m_stmt, column); }
    std::string Text(int column) const
    {
        // sqlite3_column_text is called before sqlite3_column_bytes so that the length counts the
        // text just produced; a NULL column gives a null pointer and comes back as an empty
        // string, the same as ''.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column))) : std::string();
    }

private:
    // Shared by all Bind overloads; a failing bind, such as an index past the placeholder count,
    // throws with the connection's message.
    void Check(int rc)
    {
        if (rc != SQLITE_OK) {
            throw std::runtime_error(std::string("database bind failed: ") + sqlite3_errmsg(m_db));
        }
    }

    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
    // Index of the last bound parameter; it is never reset, so each Statement is bound and stepped
    // through once.
    int m_index = 0;
};

// Holds a transaction open until Commit; rolls it back when left early by an exception.
class Transaction
{
public:
    explicit Transaction(sqlite3* db)
        : m_db(db)
    {
        // BEGIN IMMEDIATE takes the write lock at the start rather than at the first write, so
        // contention with another process shows up here, after the busy timeout, instead of
        // halfway through the work.
        Run("BEGIN IMMEDIATE");
    }
    ~Transaction()
    {
        // Errors from ROLLBACK are ignored because a destructor must not throw, and this one may
        // run while an exception is already unwinding.
        if (!m_done) {
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    void Commit()
    {
        // If COMMIT fails, Run throws before m_done is set, so the destructor still issues
        // ROLLBACK.
        Run("COMMIT");
        m_done = true;
    }

private:
    void Run(const char* sql)
    {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("database transaction failed: ") + sqlite3_errmsg(m_db));
        }
    }
    sqlite3* m_db;
    bool m_done = false;
};

// IF NOT EXISTS makes running this on every open harmless on an existing file. Names collate
// NOCASE, so company and user lookups ignore ASCII case. claims.id takes its value from
// claim_ids.id, which records which company owns an id before any claim row exists.
const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS companies (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE COLLATE NOCASE,
    company_id INTEGER NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS accounts (
    id INTEGER PRIMARY KEY,
    company INTEGER NOT NULL REFERENCES companies(id),
    name TEXT NOT NULL COLLATE NOCASE,
    password TEXT NOT NULL,
    region_id INTEGER NOT NULL,
    office_id INTEGER NOT NULL,
    department_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    UNIQUE (company, name));
CREATE TABLE IF NOT EXISTS claim_ids (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company INTEGER NOT NULL REFERENCES companies(id),
    issued TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS claims (
    id INTEGER PRIMARY KEY REFERENCES claim_ids(id),
    company INTEGER NOT NULL REFERENCES companies(id),
    has_archive INTEGER NOT NULL DEFAULT 0,
    has_document INTEGER NOT NULL DEFAULT 0,
    version INTEGER NOT NULL DEFAULT 0,
    claim_num TEXT NOT NULL DEFAULT '',
    policy_num TEXT NOT NULL DEFAULT '',
    adjuster_lastname TEXT NOT NULL DEFAULT '',
    insured_lastname TEXT NOT NULL DEFAULT '',
    loss_city TEXT NOT NULL DEFAULT '',
    loss_state TEXT NOT NULL DEFAULT '',
    loss_zipcode TEXT NOT NULL DEFAULT '',
    date_of_loss TEXT,
    date_received TEXT,
    date_assigned TEXT,
    date_inspected TEXT,
    date_closed TEXT,
    date_first_uploaded TEXT NOT NULL,
    date_last_uploaded TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS claims_company ON claims(company);
CREATE INDEX IF NOT EXISTS claim_ids_company ON claim_ids(company);
CREATE TABLE IF NOT EXISTS claim_uploaders (
    claim INTEGER NOT NULL REFERENCES claims(id),
    account INTEGER NOT NULL REFERENCES accounts(id),
    PRIMARY KEY (claim, account));
CREATE TABLE IF NOT EXISTS aux_files (
    company INTEGER NOT NULL REFERENCES companies(id),
    code TEXT NOT NULL,
    date_modified TEXT NOT NULL,
    PRIMARY KEY (company, code));
)sql";

} // namespace

void SqliteWarehouseStore::Closer::operator()(sqlite3* db) const
{
    // sqlite3_close_v2 puts off the real close until any outstanding statements or backups are
    // finished.
    sqlite3_close_v2(db);
}

SqliteWarehouseStore::SqliteWarehouseStore(const std::string& databasePath)
    : m_path(databasePath)
{
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(databasePath.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // The handle is owned before rc is checked because sqlite3_open_v2 usually returns a handle
    // even on failure, and that handle must still be closed; only a null handle means the
    // allocation itself failed.
    m_db.reset(db);
    if (rc != SQLITE_OK) {
        throw std::runtime_error("cannot open the database " + databasePath + ": "
                                 + (db ? sqlite3_errmsg(db) : "out of memory"));
    }
    // add-user may run in another process while the server serves.
    sqlite3_busy_timeout(db, 10000);
    // WAL mode is stored in the database file and lets the read-only search connection read while
    // m_db writes; foreign_keys is set per connection and enforces the REFERENCES clauses, which
    // is why RemoveAccount deletes uploader links first.
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA foreign_keys=ON");
    // sqlite3_exec runs every statement in kSchema in turn.
    Exec(kSchema);
    // Runs after the tables exist, so table_info(accounts) sees a real table.
    UpgradeSchema();

    // Searches read through a connection of their own: under WAL they see the last committed
    // state without taking the writers' lock, so that sign-ins and uploads never wait for one.
    sqlite3* reader = nullptr;
    // Opened only after the schema and WAL mode are in place, since a read-only connection cannot
    // create them.
    const int readRc
        = sqlite3_open_v2(databasePath.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    m_searchDb.reset(reader);
    if (readRc != SQLITE_OK) {
        throw std::runtime_error("cannot open the database " + databasePath
                                 + " for searches: " + (reader ? sqlite3_errmsg(reader) : "out of memory"));
    }
    sqlite3_busy_timeout(reader, 10000);
    // SQLite calls the handler about every 1000 virtual machine instructions on this connection,
    // and a nonzero return interrupts the running statement. The handler reads m_searchDeadline
    // through a pointer, so Search only has to store a new deadline before stepping.
    sqlite3_progress_handler(
        reader, 1000,
        [](void* deadline) {
            return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(deadline)
                ? 1
                : 0;
        },
        &m_searchDeadline);
}

SqliteWarehouseStore::~SqliteWarehouseStore() = default;

// Data folders made before accounts could be disabled get the column in place; a server and an
// account command opening the same old database at once add it once.
void SqliteWarehouseStore::UpgradeSchema()
{
    // The write lock is held from before the column check until after the ALTER, so a second
    // process waits and then finds the column present.
    Transaction transaction(m_db.get());
    bool hasDisabled = false;
    {
        Statement columns(m_db.get(), "PRAGMA table_info(accounts)");
        while (columns.Step()) {
            // Column 1 of table_info is the column name; the comparison is exact.
            hasDisabled = hasDisabled || columns.Text(1) == "disabled";
        }
    }
    if (!hasDisabled) {
        // Exec uses the same connection, so the ALTER joins the open transaction.
        Exec("ALTER TABLE accounts ADD COLUMN disabled INTEGER NOT NULL DEFAULT 0");
    }
    transaction.Commit();
}

void SqliteWarehouseStore::Exec(const char* sql)
{
    char* error = nullptr;
    // Unlike Statement, this runs any number of statements; SQLite allocates the error text, and
    // it must be freed with sqlite3_free before the throw.
    if (sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("database error: " + message);
    }
}

AccountChange SqliteWarehouseStore::SaveAccount(const Account& account)
{
    // Names are checked before any lock or transaction is taken, so invalid names never reach the
    // database.
    CheckAccountNames(account);
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db.get());
    std::int64_t companyRow = 0;
    {
        // The name column collates NOCASE, so saving for 'ACME' finds a company stored as 'Acme'
        // and keeps the stored spelling. With the row (Acme, 7), company id 7 reuses that row and
        // company id 8 throws Conflict.
        Statement byName(m_db.get(), "SELECT id, company_id, name FROM companies WHERE name = ?");
        byName.Bind(account.companyName);
        if (byName.Step()) {
            if (byName.Int(1) != account.companyId) {
                throw StoreError(
                    StoreError::Kind::Conflict, "company " + byName.Text(2) + " already has the company id " + std::to_string(byName.Int(1)));
            }
            companyRow = byName.Int(0);
        }
    }
    // No company has that name, so the id must also be free: saving 'Beta' with id 7 while Acme
    // holds 7 throws Conflict.
    if (companyRow == 0) {
        Statement byId(m_db.get(), "SELECT name FROM companies WHERE company_id = ?");
        byId.Bind(account.companyId);
        if (byId.Step()) {
            throw StoreError(
                StoreError::Kind::Conflict, "the company id " + std::to_string(account.companyId) + " belongs to company " + byId.Text(0));
        }
        Statement insert(m_db.get(), "INSERT INTO companies (name, company_id) VALUES (?, ?)");
        insert.Bind(account.companyName).Bind(account.companyId).Step();
        // Read on the same connection under m_mutex, so it is the row just inserted.
        companyRow = sqlite3_last_insert_rowid(m_db.get());
    }
    AccountChange change = AccountChange::Added;
    {
        Statement existing(m_db.get(), "SELECT id FROM accounts WHERE company = ? AND name = ?");
        existing.Bind(companyRow).Bind(account.userName);
        if (existing.Step()) {
            change = AccountChange::Updated;
            // An existing account keeps its disabled flag; only the password hash and the ids are
            // overwritten.
            Statement update(m_db.get(),
                             "UPDATE accounts SET password = ?, region_id = ?, office_id = ?, "
                             "department_id = ?, user_id = ? WHERE id = ?");
            update.Bind(account.passwordHash)
                .Bind(account.regionId)
                .Bind(account.officeId)
                .Bind(account.departmentId)
                .Bind(account.userId)
                .Bind(existing.Int(0))
                .Step();
        }
    }
    if (change == AccountChange::Added) {
        // A new account starts enabled through the column default of disabled.
        Statement insert(m_db.get(),
                         "INSERT INTO accounts (company, name, password, region_id, office_id, "
                         "department_id, user_id) VALUES (?, ?, ?, ?, ?, ?, ?)");
        insert.Bind(companyRow)
            .Bind(account.userName)
            .Bind(account.passwordHash)
            .Bind(account.regionId)
            .Bind(account.officeId)
            .Bind(account.departmentId)
            .Bind(account.userId)
            .Step();
    }
    transaction.Commit();
    return change;
}

namespace {

// AccountFrom reads these columns by position, so a column added here must go in at the same index
// there.
constexpr const char* kAccountColumns
    = "SELECT a.id, c.id, c.name, a.name, a.password, c.company_id, a.region_id, a.office_id, a.department_id, "
      "a.user_id, a.disabled FROM accounts a JOIN companies c ON c.id = a.company";

// The ids are narrowed from 64-bit storage to int, and any nonzero disabled value counts as
// disabled.
Account AccountFrom(const Statement& row)
{
    Account account;
    account.rowId = row.Int(0);
    account.companyRow = row.Int(1);
    account.companyName = row.Text(2);
    account.userName = row.Text(3);
    account.passwordHash = row.Text(4);
    account.companyId = static_cast<int>(row.Int(5));
    account.regionId = static_cast<int>(row.Int(6));
    account.officeId = static_cast<int>(row.Int(7));
    account.departmentId = static_cast<int>(row.Int(8));
    account.userId = static_cast<int>(row.Int(9));
    account.disabled = row.Int(10) != 0;
    return account;
}

} // namespace

std::optional<Account> SqliteWarehouseStore::FindAccount(const std::string& company, const std::string& user)
{
    std::lock_guard lock(m_mutex);
    // Both comparisons use the columns' NOCASE collation; a company and user pair is unique, so at
    // most one row comes back.
    Statement find(m_db.get(), std::string(kAccountColumns) + " WHERE c.name = ? AND a.name = ?");
    find.Bind(company).Bind(user);
    if (!find.Step()) {
        return std::nullopt;
    }
    return AccountFrom(find);
}

std::vector<Account> SqliteWarehouseStore::ListAccounts()
{
    std::lock_guard lock(m_mutex);
    // Sorted by company, then by user, both ignoring case through the column collation.
    Statement list(m_db.get(), std::string(kAccountColumns) + " ORDER BY c.name, a.name");
    std::vector<Account> accounts;
    while (list.Step()) {
        accounts.push_back(AccountFrom(list));
    }
    return accounts;
}

bool SqliteWarehouseStore::SetAccountDisabled(const std::string& company, const std::string& user, bool disabled)
{
    std::lock_guard lock(m_mutex);
    // For an unknown company the subquery yields NULL, which matches no row.
    Statement update(m_db.get(),
                     "UPDATE accounts SET disabled = ? WHERE name = ? AND company = "
                     "(SELECT id FROM companies WHERE name = ?)");
    update.Bind(disabled ? 1 : 0).Bind(user).Bind(company).Step();
    // sqlite3_changes counts the rows the UPDATE matched, so this is true whenever the account
    // exists, even if the flag already had the requested value.
    return sqlite3_changes(m_db.get()) > 0;
}

bool SqliteWarehouseStore::RemoveAccount(const std::string& company, const std::string& user)
{
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db.get());
    Statement find(m_db.get(),
                   "SELECT a.id FROM accounts a JOIN companies c ON c.id = a.company WHERE c.name = ? AND a.name = ?");
    find.Bind(company).Bind(user);
    if (!find.Step()) {
        // The transaction is left uncommitted here, and its destructor rolls it back.
        return false;
    }
    const std::int64_t row = find.Int(0);
    // Uploader links go first because, with foreign keys on, deleting an account that
    // claim_uploaders still references would fail; the claims themselves stay with the company.
    Statement uploads(m_db.get(), "DELETE FROM claim_uploaders WHERE account = ?");
    uploads.Bind(row).Step();
    Statement remove(m_db.get(), "DELETE FROM accounts WHERE id = ?");
    remove.Bind(row).Step();
    transaction.Commit();
    return true;
}

void SqliteWarehouseStore::CheckReachable()
{
    std::lock_guard lock(m_mutex);
    Statement probe(m_db.get(), "SELECT count(*) FROM companies");
    // Any failure to prepare or step throws, and that is the whole answer; the count is discarded.
    probe.Step();
}

void SqliteWarehouseStore::BackupTo(const std::string& target, const std::function<void()>& whileWritesWait)
{
    // The write lock keeps every writer out (of this process and the server's); a connection of
    // its own reads the last committed state beside it, which WAL allows.
    std::lock_guard lock(m_mutex);
    // This transaction is never committed and only holds the write lock. Because it is declared
    // before the two connections below, those are closed first and the empty transaction is rolled
    // back last.
    Transaction writers(m_db.get());
    sqlite3* source = nullptr;
    const int openRc = sqlite3_open_v2(m_path.c_str(), &source, SQLITE_OPEN_READONLY, nullptr);
    const std::unique_ptr<sqlite3, Closer> sourceDb(source);
    if (openRc != SQLITE_OK) {
        throw std::runtime_error("cannot open the database " + m_path + ": "
                                 + (source ? sqlite3_errmsg(source) : "out of memory"));
    }
    sqlite3* copy = nullptr;
    const int copyRc = sqlite3_open_v2(target.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    const std::unique_ptr<sqlite3, Closer> copyDb(copy);
    if (copyRc != SQLITE_OK) {
        throw std::runtime_error("cannot create " + target + ": " + (copy ? sqlite3_errmsg(copy) : "out of memory"));
    }
    // Copies schema main of the source over main of the target, replacing whatever the target file
    // held.
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
    if (!backup) {
        throw std::runtime_error("cannot copy the records to " + target + ": " + sqlite3_errmsg(copy));
    }
    // -1 copies all remaining pages in one step; with writers locked out, the source cannot change
    // during the copy.
    const int stepRc = sqlite3_backup_step(backup, -1);
    // The backup is finished before the result is checked, so it is released on every path; the
    // message comes from sqlite3_errstr(stepRc), which does not depend on a connection's last
    // error.
    sqlite3_backup_finish(backup);
    if (stepRc != SQLITE_DONE) {
        throw std::runtime_error("cannot copy the records to " + target + ": " + sqlite3_errstr(stepRc));
    }
    // Runs with the write lock still held, so files it copies match the records just copied; if it
    // throws, the lock is released the same way.
    whileWritesWait();
    // Nothing was written under the lock: letting it go is all that is left.
}

std::int64_t SqliteWarehouseStore::IssueClaimId(const Account& account, std::int64_t maxUnused)
{
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db.get());
    // Ids are handed out one per new claim and filled at once; a company that holds many with
    // nothing stored under them is not uploading but drawing ids.
    Statement unused(m_db.get(),
                     "SELECT count(*) FROM (SELECT 1 FROM claim_ids i WHERE i.company = ? AND NOT "
                     "EXISTS (SELECT 1 FROM claims c WHERE c.id = i.id) LIMIT ?)");
    // LIMIT caps how many unused ids are examined, so the count stops at maxUnused. With maxUnused
    // 50, a company holding 49 unused ids gets one more and a company holding 50 gets
    // LimitReached; with maxUnused 0, every call throws.
    unused.Bind(account.companyRow).Bind(maxUnused).Step();
    if (unused.Int(0) >= maxUnused) {
        throw StoreError(StoreError::Kind::LimitReached,
                           "Your company holds " + std::to_string(maxUnused)
                               + " claim ids with nothing stored under them: store the claims for those first");
    }
    // AUTOINCREMENT never hands out an id twice, even after rows are gone.
    Statement insert(m_db.get(), "INSERT INTO claim_ids (company, issued) VALUES (?, ?)");
    insert.Bind(account.companyRow).Bind(UtcTimestamp()).Step();
    // Read on the same connection under m_mutex, so it is the id just inserted.
    const std::int64_t id = sqlite3_last_insert_rowid(m_db.get());
    // Throwing before Commit rolls the insert back.
    if (id > INT_MAX) {
        // The workstations keep claim ids in 32 bits.
        throw StoreError(StoreError::Kind::Unavailable, "the claim id sequence is exhausted");
    }
    transaction.Commit();
    return id;
}

ClaimOwner SqliteWarehouseStore::OwnerLocked(std::int64_t id, const Account& account)
{
    // Callers must already hold m_mutex. Ownership comes from claim_ids, so an id that was issued
    // but has nothing stored under it yet still counts as ThisCompany.
    Statement find(m_db.get(), "SELECT company FROM claim_ids WHERE id = ?");
    find.Bind(id);
    if (!find.Step()) {
        return ClaimOwner::Unknown;
    }
    return find.Int(0) == account.companyRow ? ClaimOwner::ThisCompany : ClaimOwner::OtherCompany;
}

ClaimOwner SqliteWarehouseStore::OwnerOf(std::int64_t id, const Account& account)
{
    std::lock_guard lock(m_mutex);
    return OwnerLocked(id, account);
}

bool SqliteWarehouseStore::HasArchive(std::int64_t id, const Account& account)
{
    std::lock_guard lock(m_mutex);
    // The company filter makes another company's claim answer false, the same as a missing one.
    Statement find(m_db.get(), "SELECT 1 FROM claims WHERE id = ? AND company = ? AND has_archive = 1");
    find.Bind(id).Bind(account.companyRow);
    return find.Step();
}

bool SqliteWarehouseStore::HasDocument(std::int64_t id, const Account& account)
{
    std::lock_guard lock(m_mutex);
    Statement find(m_db.get(), "SELECT 1 FROM claims WHERE id = ? AND company = ? AND has_document = 1");
    find.Bind(id).Bind(account.companyRow);
    return find.Step();
}

void SqliteWarehouseStore::TouchClaimLocked(std::int64_t id, const Account& account, const char* setClause)
{
    // The caller holds m_mutex and an open transaction. setClause is spliced into the SQL text, so
    // it must be a fixed fragment; both callers here pass literals.
    const std::string now = UtcTimestamp();
    Statement insert(m_db.get(),
                     "INSERT OR IGNORE INTO claims (id, company, date_first_uploaded, "
                     "date_last_uploaded) VALUES (?, ?, ?, ?)");
    // The first upload creates the row with both dates set to now; later inserts hit the primary
    // key and are ignored, so date_first_uploaded never moves.
    insert.Bind(id).Bind(account.companyRow).Bind(now).Bind(now).Step();
    Statement update(m_db.get(),
                     std::string("UPDATE claims SET date_last_uploaded = ?, ") + setClause + " WHERE id = ?");
    update.Bind(now).Bind(id).Step();
    // The (claim, account) primary key makes a repeat upload by the same account a no-op.
    Statement uploader(m_db.get(), "INSERT OR IGNORE INTO claim_uploaders (claim, account) VALUES (?, ?)");
    uploader.Bind(id).Bind(account.rowId).Step();
}

ClaimOwner SqliteWarehouseStore::StoreArchive(std::int64_t id, const Account& account,
                                              const std::function<void()>& moveIntoPlace)
{
    std::lock_guard lock(m_mutex);
    // The check runs under the same m_mutex as the store that follows, so no write through this
    // object can change ownership in between.
    const ClaimOwner owner = OwnerLocked(id, account);
    if (owner != ClaimOwner::ThisCompany) {
        return owner;
    }
    Transaction transaction(m_db.get());
    TouchClaimLocked(id, account, "has_archive = 1");
    // The caller's file move runs inside the transaction: if it throws, the row changes are rolled
    // back, so no record points to a file that is not in place.
    moveIntoPlace();
    transaction.Commit();
    return owner;
}

ClaimOwner SqliteWarehouseStore::StoreDocument(std::int64_t id, const Account& account, const ClaimFields& fields,
                                               const std::function<void()>& moveIntoPlace)
{
    std::lock_guard lock(m_mutex);
    const ClaimOwner owner = OwnerLocked(id, account);
    if (owner != ClaimOwner::ThisCompany) {
        return owner;
    }
    Transaction transaction(m_db.get());
    TouchClaimLocked(id, account, "has_document = 1");
    // Every document upload overwrites all searchable fields, and absent optional dates become
    // NULL.
    Statement update(m_db.get(),
                     "UPDATE claims SET version = ?, claim_num = ?, policy_num = ?, "
                     "adjuster_lastname = ?, insured_lastname = ?, loss_city = ?, loss_state = ?, "
                     "loss_zipcode = ?, date_of_loss = ?, date_received = ?, date_assigned = ?, "
                     "date_inspected = ?, date_closed = ? WHERE id = ?");
    update.Bind(fields.version)
        .Bind(fields.claimNum)
        .Bind(fields.policyNum)
        .Bind(fields.adjusterLastName)
        .Bind(fields.insuredLastName)
        .Bind(fields.lossCity)
        .Bind(fields.lossState)
        .Bind(fields.lossZip)
        .Bind(fields.dateOfLoss)
        .Bind(fields.dateReceived)
        .Bind(fields.dateAssigned)
        .Bind(fields.dateInspected)
        .Bind(fields.dateClosed)
        .Bind(id)
        .Step();
    moveIntoPlace();
    transaction.Commit();
    return owner;
}

std::vector<std::pair<std::int64_t, std::int64_t>> SqliteWarehouseStore::ListClaims(const Account& account)
{
    std::lock_guard lock(m_mutex);
    // Returns only claims this account uploaded within its company, ordered by id; each pair is
    // the id and the version, which stays 0 until a document is stored.
    Statement list(m_db.get(),
                   "SELECT c.id, c.version FROM claims c JOIN claim_uploaders u ON u.claim = c.id "
                   "WHERE u.account = ? AND c.company = ? ORDER BY c.id");
    list.Bind(account.rowId).Bind(account.companyRow);
    std::vector<std::pair<std::int64_t, std::int64_t>> claims;
    while (list.Step()) {
        claims.emplace_back(list.Int(0), list.Int(1));
    }
    return claims;
}

namespace {

// SQLite's LIKE ignores the case of A to Z only, as the workstation lowers only those.
const SearchDialect kSqliteSearch {
    [](std::size_t) { return std::string("?"); },
    [](const std::string& column, const std::string& placeholder) {
        // The backslash escape matches what LikeLiteral puts before \, % and _.
        return column + " LIKE " + placeholder + " ESCAPE '\\'";
    },
    "c.has_document = 1",
    "c.date_of_loss",
};

void BindAll(Statement& statement, const std::vector<SqlParameter>& parameters)
{
    // Parameters bind in vector order, so they must follow the placeholder order of the SQL they
    // came with.
    for (const SqlParameter& parameter : parameters) {
        if (parameter.isNumber) {
            statement.Bind(parameter.number);
        } else {
            statement.Bind(parameter.text);
        }
    }
}

} // namespace

ClaimSearchResult SqliteWarehouseStore::Search(const Account& account, const ClaimQuery& query, int limit)
{
    // The SQL is built outside the lock, so only the database work is serialised.
    const ClaimSearchSql sql = BuildClaimSearch(account, query, limit, kSqliteSearch);
    std::lock_guard lock(m_searchMutex);
    // Set before either statement runs; the count and the rows share one budget, so a slow count
    // leaves less time for the rows.
    m_searchDeadline = std::chrono::steady_clock::now() + kSearchBudget;
    ClaimSearchResult result;
    Statement count(m_searchDb.get(), sql.countSql);
    BindAll(count, sql.countParameters);
    count.Step();
    result.total = count.Int(0);
    Statement rows(m_searchDb.get(), sql.rowsSql);
    BindAll(rows, sql.rowsParameters);
    while (rows.Step()) {
        // Reads the id and then eight text columns by position, in the order rowsSql selects them.
        result.hits.push_back(ClaimHit { rows.Int(0), rows.Text(1), rows.Text(2), rows.Text(3), rows.Text(4),
                                         rows.Text(5), rows.Text(6), rows.Text(7), rows.Text(8) });
    }
    return result;
}

void SqliteWarehouseStore::StoreAux(const Account& account, const std::string& code,
                                    const std::function<void()>& moveIntoPlace)
{
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db.get());
    // One row per company and code; storing again only refreshes date_modified.
    Statement upsert(m_db.get(),
                     "INSERT INTO aux_files (company, code, date_modified) VALUES (?, ?, ?) "
                     "ON CONFLICT (company, code) DO UPDATE SET date_modified = excluded.date_modified");
    upsert.Bind(account.companyRow).Bind(code).Bind(UtcTimestamp()).Step();
    // As with claims, the move runs before Commit, so a failing move undoes the upsert.
    moveIntoPlace();
    transaction.Commit();
}

bool SqliteWarehouseStore::HasAux(const Account& account, const std::string& code)
{
    std::lock_guard lock(m_mutex);
    Statement find(m_db.get(), "SELECT 1 FROM aux_files WHERE company = ? AND code = ?");
    find.Bind(account.companyRow).Bind(code);
    return find.Step();
}

std::vector<std::pair<std::string, std::string>> SqliteWarehouseStore::ListAux(const Account& account)
{
    std::lock_guard lock(m_mutex);
    // Pairs of code and last modified timestamp, ordered by code.
    Statement list(m_db.get(), "SELECT code, date_modified FROM aux_files WHERE company = ? ORDER BY code");
    list.Bind(account.companyRow);
    std::vector<std::pair<std::string, std::string>> files;
    while (list.Step()) {
        files.emplace_back(list.Text(0), list.Text(1));
    }
    return files;
}

} // namespace wh::server
