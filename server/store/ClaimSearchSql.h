#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/store/WarehouseStore.h"

namespace wh::server {

// How one database writes the parts of the claim search that differ between them. The query
// itself, its conditions, its order and its parameters are built once (BuildClaimSearch).
struct SearchDialect
{
    // The placeholder of the parameter numbered `number` (from 1): "?" or "$1".
    std::function<std::string(std::size_t number)> placeholder;
    // `column` LIKE the pattern at `placeholder` ("\" escaping), without regard to the case of A
    // to Z only, as the workstations fold only those.
    std::function<std::string(const std::string& column, const std::string& placeholder)> likeIgnoringCase;
    // The condition that the claim has its document: the column's truth in the dialect's form.
    std::string hasDocument;
    // The date of loss as an answer lists it: text, empty when there is none.
    std::string dateOfLoss;
};

// A parameter of the search: a number (ids, the limit) or a text.
struct SqlParameter
{
    bool isNumber = false;
    std::int64_t number = 0;
    std::string text;

    static SqlParameter Number(std::int64_t value) { return { true, value, {} }; }
    static SqlParameter Text(std::string value) { return { false, 0, std::move(value) }; }
};

// The claim search as statements of one dialect: the count of every match, and the matches, most
// recently uploaded first, at most the limit.
struct ClaimSearchSql
{
    std::string countSql;
    std::vector<SqlParameter> countParameters;
    std::string rowsSql; // columns: id, adjuster, insured, claim no., policy no., city, state, zip, date of loss
    std::vector<SqlParameter> rowsParameters;
};

// Names match as prefixes and numbers anywhere, both without regard to the case of A to Z;
// dates compare by their first ten characters, both ends included. Raises StoreError Invalid for
// an unknown date kind.
ClaimSearchSql BuildClaimSearch(const Account& account, const ClaimQuery& query, int limit,
                                const SearchDialect& dialect);

} // namespace wh::server
