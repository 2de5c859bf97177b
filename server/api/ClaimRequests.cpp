/*
 * Turns the JSON and file names of claim requests into checked values, refusing bad input by
 * throwing RequestError with status 400, or 404 for an unknown auxiliary kind. A claim file name
 * "id.kvz" or "id.json" becomes its numeric id and whether it is kvz, and an auxiliary code is
 * upper-cased and matched against eight known kinds. Claim documents and search queries are read
 * member by member through MemberText and MemberDate. A missing or null member reads as empty, and
 * text members are capped at kMaxTextMember characters. A malformed date in a document is simply
 * left out, while a malformed search date is refused.
 */
#include "server/api/ClaimRequests.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <optional>

#include "server/http/RequestError.h"

namespace wh::server {
namespace {

using json = nlohmann::json;

// The eight auxiliary kinds the workstations exchange.
constexpr std::array<const char*, 8> kAuxCodes { "PHB", "ACT", "TPL", "ART", "APT", "DIA", "FEE", "CDI" };

// A member of a query or document read as text: a missing member or null is empty, a number is
// written in decimal, anything else is refused.
std::string MemberText(const json& object, const char* name, const std::string& what)
{
    const auto member = object.find(name);
    if (member == object.end() || member->is_null()) {
        return {};
    }
    std::string text;
    if (member->is_string()) {
        text = member->get<std::string>();
    } else if (member->is_number()) {
        // A number keeps its JSON spelling: 42 gives "42" and 1.5 gives "1.5".
        text = member->dump();
    } else {
        throw RequestError(400, "\"" + std::string(name) + "\" of the " + what + " must be a text");
    }
    // The limit is counted with CharacterCount rather than the byte size of the text.
    if (CharacterCount(text) > kMaxTextMember) {
        throw RequestError(400,
                           "\"" + std::string(name) + "\" of the " + what + " is longer than "
                               + std::to_string(kMaxTextMember) + " characters");
    }
    return text;
}

bool IsIsoDate(const std::string& text)
{
    // Only the first ten characters are checked, so a date followed by a time part still passes.
    if (text.size() < 10) {
        return false;
    }
    for (std::size_t i = 0; i < 10; ++i) {
        const bool dash = i == 4 || i == 7;
        // Digits are not range-checked, so a month of 13 passes this test.
        if (dash ? text[i] != '-' : !std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> MemberDate(const json& object, const char* name)
{
    const auto member = object.find(name);
    // In a claim document a missing, non-text or malformed date is not an error; the date is just
    // absent.
    if (member == object.end() || !member->is_string() || !IsIsoDate(member->get<std::string>())) {
        return std::nullopt;
    }
    // Cut to ten characters, which drops any time part after the date.
    return member->get<std::string>().substr(0, 10);
}

} // namespace

ClaimFileName ParseClaimFileName(const std::string& name)
{
    // The last dot is used, so "1.2.kvz" leaves "1.2" as the id text, which the digit test then
    // refuses.
    const std::size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The extension was lower-cased first, so "123.KVZ" is accepted.
    if (extension != "kvz" && extension != "json") {
        throw RequestError(400, "\"" + name + "\" is not a claim file name (id.kvz or id.json)");
    }
    const std::string digits = name.substr(0, dot);
    // At most ten digits, so stoll cannot overflow; "007.json" is accepted and gives id 7.
    if (digits.empty() || digits.size() > 10
        || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
        throw RequestError(400, "\"" + digits + "\" is not a claim id");
    }
    const std::int64_t id = std::stoll(digits);
    // Ten digits can still exceed INT_MAX, for example 9999999999, and an id of zero is refused
    // here too.
    if (id < 1 || id > INT_MAX) {
        throw RequestError(400, "\"" + digits + "\" is not a claim id");
    }
    return ClaimFileName { id, extension == "kvz" };
}

std::string AuxCode(const std::string& text)
{
    std::string code = text;
    std::transform(code.begin(), code.end(), code.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Comparison happens after upper-casing, so "phb" is accepted and returned as "PHB"; an
    // unknown kind gets 404.
    if (std::find_if(kAuxCodes.begin(), kAuxCodes.end(), [&](const char* known) { return code == known; })
        == kAuxCodes.end()) {
        throw RequestError(404, "Unknown auxiliary file type \"" + text + "\"");
    }
    return code;
}

ClaimFields ReadClaimFields(const json& document)
{
    const auto version = document.find("claim_version");
    // The unsigned test catches integers above the int64 range, which the signed reads would turn
    // into negative values.
    if (version == document.end() || !version->is_number_integer() || version->get<std::int64_t>() < INT_MIN
        || version->get<std::int64_t>() > INT_MAX
        || (version->is_number_unsigned() && version->get<std::uint64_t>() > INT_MAX)) {
        throw RequestError(400, "The claim document must hold \"claim_version\" as a whole number");
    }
    const std::string what = "claim document";
    ClaimFields fields;
    fields.version = version->get<std::int64_t>();
    fields.claimNum = MemberText(document, "claimnumber", what);
    fields.policyNum = MemberText(document, "policynumber", what);
    fields.adjusterLastName = MemberText(document, "adj_lastname", what);
    fields.insuredLastName = MemberText(document, "prim_ins_lastname", what);
    fields.lossCity = MemberText(document, "loss_city", what);
    fields.lossState = MemberText(document, "loss_state", what);
    fields.lossZip = MemberText(document, "loss_zipcode", what);
    fields.dateOfLoss = MemberDate(document, "dateofloss");
    fields.dateReceived = MemberDate(document, "dreceived");
    fields.dateAssigned = MemberDate(document, "dassigned");
    fields.dateInspected = MemberDate(document, "dinspected");
    fields.dateClosed = MemberDate(document, "dclosed");
    return fields;
}

ClaimQuery ReadClaimQuery(const json& body)
{
    const std::string what = "search query";
    ClaimQuery query;
    query.insuredLastName = MemberText(body, "insured_lastname", what);
    query.adjusterLastName = MemberText(body, "adjuster_lastname", what);
    query.policyNum = MemberText(body, "policy_num", what);
    query.claimNum = MemberText(body, "claim_num", what);

    // A null date_range is treated like a missing one.
    const auto range = body.find("date_range");
    if (range != body.end() && !range->is_null()) {
        if (!range->is_object()) {
            throw RequestError(400, "\"date_range\" of the search query must be an object");
        }
        query.dateKind = MemberText(*range, "field", what);
        // Without a date kind the dates say nothing, so they are not checked either.
        if (!query.dateKind.empty()) {
            query.startDate = MemberText(*range, "start_date", what);
            query.endDate = MemberText(*range, "end_date", what);
            for (const std::string* date : { &query.startDate, &query.endDate }) {
                // Unlike document dates, a search date must be exactly ten characters, and a bad
                // one is refused rather than ignored.
                if (!date->empty() && (date->size() != 10 || !IsIsoDate(*date))) {
                    throw RequestError(400, "The search date \"" + *date + "\" is not of the form YYYY-MM-DD");
                }
            }
        }
    }
    const auto option = body.find("option");
    if (option != body.end() && !option->is_null()) {
        if (!option->is_object()) {
            throw RequestError(400, "\"option\" of the search query must be an object");
        }
        const std::string scope = MemberText(*option, "search_scope", what);
        // The comparison is case-sensitive: "company" widens the search, while "user" or an empty
        // scope keeps the default.
        if (scope == "company") {
            query.companyScope = true;
        } else if (!scope.empty() && scope != "user") {
            throw RequestError(400, "Unknown search scope \"" + scope + "\" (user or company)");
        }
    }
    return query;
}

} // namespace wh::server
