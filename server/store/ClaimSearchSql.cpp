/*
 * Builds the two statements of a claim search, a count of every match and a page of matches, from
 * the query's non-empty fields. Parameters are numbered in the order they are appended, so the
 * dialect's placeholders always line up with the parameter list. Both statements share the same
 * FROM and WHERE text. The count takes the parameters gathered up to that point, and the rows
 * statement adds one more for the limit.
 */
#include "server/store/ClaimSearchSql.h"

#include <utility>

namespace wh::server {

ClaimSearchSql BuildClaimSearch(const Account& account, const ClaimQuery& query, int limit,
                                const SearchDialect& dialect)
{
    std::vector<SqlParameter> parameters;
    // Appends first and then asks for the placeholder of the new size, so numbering starts at 1:
    // the first call gives "$1" in the Postgres dialect.
    const auto next = [&](SqlParameter value) {
        parameters.push_back(std::move(value));
        return dialect.placeholder(parameters.size());
    };
    std::string where = " FROM claims c WHERE c.company = " + next(SqlParameter::Number(account.companyRow)) + " AND " + dialect.hasDocument;
    // Without company scope, a claim matches only if this account uploaded it, through its
    // claim_uploaders link.
    if (!query.companyScope) {
        where += " AND EXISTS (SELECT 1 FROM claim_uploaders u WHERE u.claim = c.id AND u.account = "
            + next(SqlParameter::Number(account.rowId)) + ")";
    }
    const std::pair<const std::string*, const char*> prefixes[] = {
        { &query.insuredLastName, "c.insured_lastname" },
        { &query.adjusterLastName, "c.adjuster_lastname" },
    };
    // The trailing % makes a prefix match: "smi" matches "Smith" through likeIgnoringCase.
    for (const auto& [value, column] : prefixes) {
        if (!value->empty()) {
            where += " AND " + dialect.likeIgnoringCase(column, next(SqlParameter::Text(LikeLiteral(*value) + "%")));
        }
    }
    const std::pair<const std::string*, const char*> anywhere[] = {
        { &query.policyNum, "c.policy_num" },
        { &query.claimNum, "c.claim_num" },
    };
    for (const auto& [value, column] : anywhere) {
        if (!value->empty()) {
            where += " AND " + dialect.likeIgnoringCase(column, next(SqlParameter::Text("%" + LikeLiteral(*value) + "%")));
        }
    }
    if (!query.dateKind.empty()) {
        // Comparing the first ten characters makes both ends inclusive for whole days, even when
        // the stored text carries a time after the date.
        const std::string column = DateColumn(query.dateKind);
        if (!query.startDate.empty()) {
            where += " AND substr(c." + column + ", 1, 10) >= " + next(SqlParameter::Text(query.startDate));
        }
        if (!query.endDate.empty()) {
            where += " AND substr(c." + column + ", 1, 10) <= " + next(SqlParameter::Text(query.endDate));
        }
    }

    ClaimSearchSql sql;
    sql.countSql = "SELECT count(*)" + where;
    // Copied before the limit is appended. With n conditions, the count has n parameters and the
    // rows statement has n + 1, with the limit at $(n+1).
    sql.countParameters = parameters;
    const std::string limitPlaceholder = next(SqlParameter::Number(limit));
    // c.id DESC breaks ties between equal upload times, so the order stays the same from one run
    // to the next.
    sql.rowsSql = "SELECT c.id, c.adjuster_lastname, c.insured_lastname, c.claim_num, c.policy_num, c.loss_city, "
                  "c.loss_state, c.loss_zipcode, "
        + dialect.dateOfLoss + where + " ORDER BY c.date_last_uploaded DESC, c.id DESC LIMIT " + limitPlaceholder;
    sql.rowsParameters = std::move(parameters);
    return sql;
}

} // namespace wh::server
