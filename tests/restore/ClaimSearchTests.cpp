// The claim search: the query document, the date helpers, and answers of the scripted HTTPS server
// read into rows and messages. The scripted server answers BASE/status/200?body=B&x= with body B,
// so a session based there meets exactly the answer a test writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "common/ScriptedServer.h"
#include "common/TempTree.h"
#include "common/Workstation.h"
#include "restore/ClaimSearch.h"
#include "support/json/Json.h"
#include "warehouse/WarehouseSession.h"

using namespace wh;
using namespace wh::restore;
using test::ReadFile;

namespace {

text::DateTime Day(int year, int month, int day)
{
    return text::EncodeDateTime({ year, month, day });
}

const std::string kFailed = "Error processing search query.\r\nServer Response ";
const std::string kNoResults
    = "Your search request produced no record results.\r\n\r\nPlease change your search criteria and try again.";

std::string MoreThan(int total)
{
    return "Your search request produced a result with \r\nmore than " + std::to_string(total)
        + " records.\r\n\r\nOnly the first 50 will be displayed";
}

// A search of the own claims over one March fortnight by date of loss: empty boxes, "Date of
// Loss", March 1 to 17 of 2025, own claims only.
ClaimSearchCriteria MarchDateOfLossCriteria()
{
    // A default-constructed criteria already has empty boxes, date kind index 0 and scope index 0,
    // which the query tests show become "date_of_loss" and "user"; only the two dates are set
    // here.
    ClaimSearchCriteria criteria;
    criteria.startDate = Day(2025, 3, 1);
    criteria.endDate = Day(2025, 3, 17);
    return criteria;
}

// An answer document with `total` and `count` results numbered from 1.
std::string Answer(int total, int count)
{
    // The ids run 1..count and the names "Insured1".."InsuredN", so a test can check every row's
    // position. `total` is set apart from `count` so the two can disagree on purpose.
    json::Value results = json::Value::array();
    for (int id = 1; id <= count; ++id) {
        results.push_back({ { "id", id }, { "insured_lastname", "Insured" + std::to_string(id) } });
    }
    return json::Value { { "total", total }, { "results", results } }.dump();
}

// Workstation is a base class, so it is built before the `session` member. That is why `env` is
// ready when the constructor passes it to the session. `notice` and ClaimsPath also come from
// Workstation.
class ClaimSearchTest : public ::testing::Test, protected test::Workstation
{
protected:
    ClaimSearchTest()
        : session(env)
    {
    }

    // The next search meets `body` as a 200 answer.
    void Answering(const std::string& body) { session.SetServerBase(test::SharedScriptedServer().BaseAnswering(body)); }

    // The criteria are the same for every call. Only the server base set before the call changes
    // what comes back: rows on success, nullopt on failure.
    std::optional<std::vector<ClaimSearchRow>> Search()
    {
        return RunClaimSearch(session, notice, MarchDateOfLossCriteria());
    }

    // Besides gathering the texts, this checks that each message is of kind Information. Any test
    // that compares Messages() therefore also fails if a message of another kind appears.
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> texts;
        for (const auto& message : notice.messages) {
            EXPECT_EQ(message.kind, MessageKind::Information) << message.text;
            texts.push_back(message.text);
        }
        return texts;
    }

    // Each test points this session at its own server base through SetServerBase, or cuts it off
    // with Release, before searching.
    warehouse::WarehouseSession session;
};

} // namespace

TEST(ClaimSearchQuery, AMarchDateOfLossSearchByteForByte)
{
    // The comparison is byte for byte, so the key order matters: the four boxes, then date_range,
    // then option.
    EXPECT_EQ(BuildSearchQuery(MarchDateOfLossCriteria()),
              "{\"insured_lastname\":\"\",\"adjuster_lastname\":\"\",\"policy_num\":\"\",\"claim_num\":\"\","
              "\"date_range\":{\"field\":\"date_of_loss\",\"start_date\":\"2025-03-01\",\"end_date\":\"2025-03-17\"},"
              "\"option\":{\"search_scope\":\"user\"}}");
}

TEST(ClaimSearchQuery, BoxesAreLoweredInAToZOnlyAndChoicesMapToTheirValues)
{
    struct Case
    {
        const char* name;
        void (*change)(ClaimSearchCriteria&);
        std::string expected; // the query with the example's defaults around the change
    };
    // These fragments hold the parts of the query that a case leaves at the March defaults, so
    // each expected string differs from the baseline only in the changed key.
    const std::string names = "\"adjuster_lastname\":\"\",\"policy_num\":\"\",\"claim_num\":\"\",";
    const std::string range = "\"start_date\":\"2025-03-01\",\"end_date\":\"2025-03-17\"}";
    const std::string user = ",\"option\":{\"search_scope\":\"user\"}}";
    const Case cases[] = {
        { "Smith", [](ClaimSearchCriteria& c) { c.insuredLast = "Smith"; },
          "{\"insured_lastname\":\"smith\"," + names + "\"date_range\":{\"field\":\"date_of_loss\"," + range + user },
        // Windows-1252 "Müller": the ü stays as typed and goes out as UTF-8.
        { "Mueller", [](ClaimSearchCriteria& c) { c.insuredLast = "M\xFCLLER"; },
          "{\"insured_lastname\":\"m\xC3\xBCller\"," + names + "\"date_range\":{\"field\":\"date_of_loss\"," + range
              + user },
        { "all boxes",
          [](ClaimSearchCriteria& c) {
              c.insuredLast = "O'Neil";
              c.adjusterLast = "Van \xC0ZZ";
              c.policyNumber = "HO-55A \"x\"";
              c.claimNumber = "CLM-00001";
          },
          "{\"insured_lastname\":\"o'neil\",\"adjuster_lastname\":\"van \xC3\x80zz\",\"policy_num\":\"ho-55a "
          "\\\"x\\\"\",\"claim_num\":\"clm-00001\",\"date_range\":{\"field\":\"date_of_loss\","
              + range + user },
        { "last date kind, company",
          [](ClaimSearchCriteria& c) {
              // Index 6 is the seventh and last date kind, "date_last_uploaded"; scope index 1
              // maps to "company".
              c.dateKindIndex = 6;
              c.scopeIndex = 1;
          },
          "{\"insured_lastname\":\"\"," + names + "\"date_range\":{\"field\":\"date_last_uploaded\"," + range
              + ",\"option\":{\"search_scope\":\"company\"}}" },
        { "nothing chosen",
          [](ClaimSearchCriteria& c) {
              // With -1 for both, the "field" key and "search_scope" are left out entirely. The
              // date range still goes out, and option becomes an empty object.
              c.dateKindIndex = -1;
              c.scopeIndex = -1;
          },
          "{\"insured_lastname\":\"\"," + names + "\"date_range\":{" + range + ",\"option\":{}}" },
        { "early years keep four digits",
          [](ClaimSearchCriteria& c) {
              // The year 987 comes out zero-padded as "0987". The date kind index 2 maps to
              // "date_assigned".
              c.startDate = Day(987, 1, 2);
              c.dateKindIndex = 2;
          },
          "{\"insured_lastname\":\"\"," + names
              + "\"date_range\":{\"field\":\"date_assigned\",\"start_date\":\"0987-01-02\",\"end_date\":\"2025-03-17\"}"
              + user },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from fresh March criteria, so a change made by one case never leaks
        // into the next.
        ClaimSearchCriteria criteria = MarchDateOfLossCriteria();
        c.change(criteria);
        EXPECT_EQ(BuildSearchQuery(criteria), c.expected);
    }
}

TEST(ClaimSearchQuery, DateKindsInListOrder)
{
    const auto& kinds = DateKindChoices();
    // The size is asserted first so the loop below can index all seven entries of `expected`
    // without running past its end.
    ASSERT_EQ(kinds.size(), 7u);
    const std::pair<std::string, std::string> expected[] = {
        { "Date of Loss", "date_of_loss" },
        { "Date Received", "date_received" },
        { "Date Assigned", "date_assigned" },
        { "Date Inspected", "date_inspected" },
        { "Date Closed", "date_closed" },
        { "Date 1st Uploaded", "date_first_uploaded" },
        { "Date Last Uploaded", "date_last_uploaded" },
    };
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(kinds[i].caption, expected[i].first);
        EXPECT_EQ(kinds[i].kind, expected[i].second);
    }
}

TEST(ClaimSearchDates, ReformatDateTakesThePartsByPosition)
{
    // Parts are taken by position in the pattern. For "2024-7-4" the month positions hold "7-" and
    // the day positions lie past the end, so the day is empty. An empty day gets no zero; only a
    // one-character day does, as "4" becoming "04" shows.
    const std::pair<std::string, std::string> cases[] = {
        { "2024-03-05", "03/05/2024" },
        { "2024-03-05T10:20:00", "03/05/2024" },
        { "2024/12/31", "12/31/2024" }, // separators play no part
        { "2024-07-4", "07/04/2024" }, // a one-character day gets its zero
        { "2024-7-4", "7-//2024" }, // which is no date
        { "2024", "//2024" },
        { "24", "//24" },
        { "", "//" },
    };
    for (const auto& [dateText, expected] : cases) {
        EXPECT_EQ(ReformatDate(dateText, "yyyy-mm-dd"), expected) << dateText;
    }
    // Pattern letters match regardless of case.
    EXPECT_EQ(ReformatDate("2024-03-05", "YYYY-MM-DD"), "03/05/2024");
    // With "dd.mm.yyyy", "05.03.2024" gives day 05 and month 03, which comes out month first as
    // "03/05/2024".
    EXPECT_EQ(ReformatDate("05.03.2024", "dd.mm.yyyy"), "03/05/2024");
}

TEST(ClaimSearchDates, ExtractDatePartCollectsThePatternsPositions)
{
    // Each call collects the characters of the text at every position where the pattern holds the
    // given letter, ignoring case.
    EXPECT_EQ(ExtractDatePart('m', "2024-03-05", "yyyy-mm-dd"), "03");
    EXPECT_EQ(ExtractDatePart('M', "2024-03-05", "yyyy-mm-dd"), "03");
    EXPECT_EQ(ExtractDatePart('y', "2024-03-05", "yyyy-mm-dd"), "2024");
    EXPECT_EQ(ExtractDatePart('d', "2024-03-0", "yyyy-mm-dd"), "0");
    // Under "dd-mm-yyyy" the 'y' positions are 6..9, which in "2024-03-05" hold "3-05".
    EXPECT_EQ(ExtractDatePart('y', "2024-03-05", "dd-mm-yyyy"), "3-05");
    // The month positions 5 and 6 lie beyond "2024", so nothing is collected.
    EXPECT_EQ(ExtractDatePart('m', "2024", "yyyy-mm-dd"), "");
    // 'x' appears nowhere in the pattern, so nothing is collected.
    EXPECT_EQ(ExtractDatePart('x', "2024-03-05", "yyyy-mm-dd"), "");
}

TEST(ClaimSearchDates, FirstDayOfMonthKeepsTheTimeOfDay)
{
    // The cases carry hours, minutes, seconds and milliseconds to show that only the day is moved
    // to 1.
    const std::pair<text::DateParts, text::DateParts> cases[] = {
        { { 2025, 3, 17 }, { 2025, 3, 1 } },
        { { 2025, 3, 1 }, { 2025, 3, 1 } },
        { { 2024, 2, 29, 14, 5, 9 }, { 2024, 2, 1, 14, 5, 9 } },
        { { 2024, 12, 31, 23, 59, 59, 999 }, { 2024, 12, 1, 23, 59, 59, 999 } },
        { { 1899, 12, 30 }, { 1899, 12, 1 } },
        { { 1850, 6, 15, 12, 0, 0 }, { 1850, 6, 1, 12, 0, 0 } }, // before the day count's origin
    };
    for (const auto& [date, expected] : cases) {
        const text::DateTime first = FirstDayOfMonth(text::EncodeDateTime(date));
        const text::DateParts parts = text::DecodeDateTime(first);
        // Comparing tuples checks all seven fields in one expectation and prints every field when
        // it fails.
        EXPECT_EQ(std::make_tuple(parts.year, parts.month, parts.day, parts.hour, parts.minute, parts.second,
                                  parts.millisecond),
                  std::make_tuple(expected.year, expected.month, expected.day, expected.hour, expected.minute,
                                  expected.second, expected.millisecond))
            << date.year << "-" << date.month << "-" << date.day;
    }
}

TEST_F(ClaimSearchTest, SendsTheQueryAndKeepsItsCopy)
{
    // Under the echo base the answer is the sent query itself, so the search goes through without
    // any scripted body.
    session.SetServerBase(test::SharedScriptedServer().BaseUrl() + "/echo");
    ClaimSearchCriteria criteria = MarchDateOfLossCriteria();
    criteria.insuredLast = "Smith";
    const auto rows = RunClaimSearch(session, notice, criteria);
    const std::string sent = BuildSearchQuery(criteria);
    // The query is also saved under Warehouse/Uploads as ClaimSearch.json, exactly as sent.
    EXPECT_EQ(ReadFile(ClaimsPath("Warehouse/Uploads/ClaimSearch.json")), sent);
    // The echo is an object without "total": no rows, and the no-result message.
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(Messages(), std::vector<std::string> { kNoResults });
}

TEST_F(ClaimSearchTest, TotalDecidesTheMessagesAndEveryResultBecomesARow)
{
    struct Case
    {
        int total;
        int count;
        std::vector<std::string> messages;
    };
    // The message depends only on "total": above 50 gives MoreThan(total), as 51 with 2 rows
    // shows, while exactly 50 gives none. 0 gives the no-result text even when rows exist.
    const Case cases[] = {
        { 120, 50, { MoreThan(120) } }, { 3, 60, {} }, // the list is not cut at 50
        { 51, 2, { MoreThan(51) } },    { 50, 50, {} },
        { 0, 0, { kNoResults } },       { 0, 2, { kNoResults } }, // the test is on "total", not on the rows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.total) + " of " + std::to_string(c.count));
        // `notice` keeps collecting across loop passes, so it is cleared before each case.
        notice.messages.clear();
        Answering(Answer(c.total, c.count));
        const auto rows = Search();
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(Messages(), c.messages);
        // The size is asserted before the loop indexes the rows.
        ASSERT_EQ(rows->size(), static_cast<std::size_t>(c.count));
        for (int i = 0; i < c.count; ++i) {
            EXPECT_EQ((*rows)[i].claimUid, i + 1);
            EXPECT_EQ((*rows)[i].primInsLastName, "Insured" + std::to_string(i + 1));
        }
    }
}

TEST_F(ClaimSearchTest, MembersBecomeFieldTexts)
{
    // This answer mixes present, missing, null, numeric, object, array and boolean members to show
    // how each becomes text and what length cut each field gets.
    Answering(R"({"total":3,"results":[
        {"id":101,"adjuster_lastname":"Jones","insured_lastname":"Abcdefghijklmnopqrstuvwxyz","claim_num":"CLM-1",
         "policy_num":"HO-55","loss_state":"Texas","loss_zipcode":12345,"date_of_loss":"2024-07-04"},
        {"id":102,"adjuster_lastname":null,"insured_lastname":"M\u00fcller","claim_num":7.0,"policy_num":12.5,
         "loss_city":"Oklahoma City","loss_state":"OK","loss_zipcode":"731019999999","date_of_loss":"2024-7-4"},
        {"id":-3,"loss_city":{"name":"x"},"loss_state":["OK"],"loss_zipcode":true,
         "date_of_loss":"2024-02-30"}]})");
    const auto rows = Search();
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(notice.messages.empty());
    ASSERT_EQ(rows->size(), 3u);

    const ClaimSearchRow& first = (*rows)[0];
    EXPECT_EQ(first.claimUid, 101);
    EXPECT_EQ(first.adjLastName, "Jones");
    // The 26-letter name is cut to its first 20 characters.
    EXPECT_EQ(first.primInsLastName, "Abcdefghijklmnopqrst"); // cut to 20
    EXPECT_EQ(first.claimNumber, "CLM-1");
    EXPECT_EQ(first.policyNumber, "HO-55");
    EXPECT_EQ(first.lossCity, ""); // missing: empty, the others filled
    // "Texas" is cut to two characters.
    EXPECT_EQ(first.lossState, "Te");
    EXPECT_EQ(first.lossZipcode, "12345");
    EXPECT_EQ(first.dateOfLoss, Day(2024, 7, 4));

    const ClaimSearchRow& second = (*rows)[1];
    EXPECT_EQ(second.claimUid, 102);
    EXPECT_EQ(second.adjLastName, ""); // null
    EXPECT_EQ(second.primInsLastName, "M\xFCller"); // back in Windows-1252
    EXPECT_EQ(second.claimNumber, "7"); // an integral number without a decimal point
    EXPECT_EQ(second.policyNumber, "12.5");
    EXPECT_EQ(second.lossCity, "Oklahoma City");
    EXPECT_EQ(second.lossZipcode, "7310199999"); // cut to 10
    EXPECT_EQ(second.dateOfLoss, std::nullopt); // 2024-7-4 is not laid out as yyyy-mm-dd

    const ClaimSearchRow& third = (*rows)[2];
    EXPECT_EQ(third.claimUid, -3);
    EXPECT_EQ(third.lossCity, "");
    EXPECT_EQ(third.lossState, "");
    // A boolean becomes the text "true", while the object and array members of this element become
    // empty.
    EXPECT_EQ(third.lossZipcode, "true");
    EXPECT_EQ(third.dateOfLoss, std::nullopt); // no such day
}

TEST_F(ClaimSearchTest, DatesOfLossAsTheWindowShowsThem)
{
    // Dates are read by "yyyy-mm-dd" positions. "07/04/2024" puts "07/0" in the year, and
    // "2024-7-4" puts "7-" in the month, so neither gives a date. "2024-07-4" works because its
    // day is padded to "04".
    const std::pair<std::string, std::optional<text::DateTime>> cases[] = {
        { "\"2024-07-04\"", Day(2024, 7, 4) },
        { "\"2024-07-04T10:20:00Z\"", Day(2024, 7, 4) },
        { "\"2024/07/04\"", Day(2024, 7, 4) },
        { "\"2024-07-4\"", Day(2024, 7, 4) },
        { "\"2024-7-4\"", std::nullopt },
        { "\"07/04/2024\"", std::nullopt },
        { "\"2024-13-01\"", std::nullopt },
        { "\"\"", std::nullopt },
        { "null", std::nullopt },
        { "20240704", std::nullopt },
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        Answering("{\"total\":1,\"results\":[{\"id\":1,\"date_of_loss\":" + value + "}]}");
        const auto rows = Search();
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ(rows->front().dateOfLoss, expected);
    }
}

TEST_F(ClaimSearchTest, ElementsThatNameNoClaimAreLeftOut)
{
    // Only an object with an integral id that fits in an int makes a row. The string "7", 2.5 and
    // 4294967296 are dropped along with the non-objects. Total 7 is neither 0 nor above 50, so no
    // message is shown.
    Answering(R"({"total":7,"results":[1,"x",null,{"id":"7"},{"id":2.5},{"name":"no id"},{"id":4294967296},
                  {"id":9,"claim_num":"CLM-9"}]})");
    const auto rows = Search();
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().claimUid, 9);
    EXPECT_EQ(rows->front().claimNumber, "CLM-9");
    EXPECT_TRUE(notice.messages.empty());
}

TEST_F(ClaimSearchTest, AnswersThatAreNoSearchResultFailTheSearch)
{
    const std::string bom = "\xEF\xBB\xBF";
    // The cases are a body that is not JSON, an array, "results" given as an object, and a cut-off
    // document. In each the message repeats the body unchanged after the prefix.
    const std::pair<std::string, std::string> failures[] = {
        { "Internal trouble", "Internal trouble" },
        { "[1,2]", "[1,2]" },
        { "{\"total\":1,\"results\":{\"id\":1}}", "{\"total\":1,\"results\":{\"id\":1}}" },
        { "{\"total\":", "{\"total\":" },
    };
    for (const auto& [body, shown] : failures) {
        SCOPED_TRACE(body);
        notice.messages.clear();
        Answering(body);
        EXPECT_EQ(Search(), std::nullopt);
        EXPECT_EQ(Messages(), std::vector<std::string> { kFailed + shown });
    }

    // A leading byte-order mark is no failure; a missing list is an empty one.
    notice.messages.clear();
    // Without "results" the list is empty, and total 0 still brings the no-result message.
    Answering(bom + "{\"total\":0}");
    const auto rows = Search();
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(Messages(), std::vector<std::string> { kNoResults });
}

TEST_F(ClaimSearchTest, FailedRequestsShowTheReturnedText)
{
    // The status path gives a 500 answer, which is shown as the code line followed by the status
    // text.
    session.SetServerBase(test::SharedScriptedServer().BaseUrl() + "/status/500");
    EXPECT_EQ(Search(), std::nullopt);
    EXPECT_EQ(Messages(), std::vector<std::string> { kFailed + "Error Code : 500\r\nInternal Server Error" });

    // Unreachable: the client's error number, a line break and its text, which names the port.
    notice.messages.clear();
    // Connecting to a loopback port with nothing listening makes the request fail before any HTTP
    // answer arrives.
    const int port = test::ClosedLoopbackPort();
    session.SetServerBase("https://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(Search(), std::nullopt);
    ASSERT_EQ(notice.messages.size(), 1u);
    const std::string prefix = kFailed + "Error Code : 7\r\n";
    const std::string& shown = notice.messages.front().text;
    EXPECT_EQ(shown.substr(0, prefix.size()), prefix);
    // The port number is looked for only after the prefix, so the match cannot come from the
    // prefix text.
    EXPECT_NE(shown.find("port " + std::to_string(port), prefix.size()), std::string::npos) << shown;

    // A failure that is not an HTTP failure returns empty text: the message ends after "Response ".
    notice.messages.clear();
    // After Release the request fails without an HTTP status.
    session.Release();
    EXPECT_EQ(Search(), std::nullopt);
    EXPECT_EQ(Messages(), std::vector<std::string> { kFailed });
    // Even on this failure the log under Warehouse gets its header line.
    EXPECT_NE(ReadFile(ClaimsPath("Warehouse/PostClaimSearchLog.txt")).find("~~~~~Claim JSON DATA  @ "),
              std::string::npos);
}
