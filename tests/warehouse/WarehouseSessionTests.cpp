#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/RecordingUserNotice.h"
#include "common/ScriptedServer.h"
#include "common/TempTree.h"
#include "common/Workstation.h"
#include "env/WarehouseEnv.h"
#include "support/Errors.h"
#include "warehouse/WarehouseSession.h"

using namespace wh;
using namespace wh::warehouse;
using test::ReadFile;

namespace {

class SessionTest : public ::testing::Test, protected test::Workstation
{
protected:
    SessionTest()
    {
        session = CreateWarehouseSession(env);
        session->SetServerBase(test::SharedScriptedServer().BaseUrl());
    }

    nlohmann::json Echo(const RequestSpec& call)
    {
        const RequestOutcome outcome = session->Send(call);
        EXPECT_TRUE(outcome.IsSuccess()) << outcome.FailureMessage();
        return nlohmann::json::parse(outcome.body);
    }

    std::unique_ptr<WarehouseSession> session;
};

} // namespace

TEST(ServerBase, DropsOneTrailingSeparatorAndSurroundingBlanks)
{
    test::RecordingUserNotice notice;
    text::SystemClock clock;
    env::WarehouseEnv env(notice, clock, [] {});
    WarehouseSession session(env);
    const std::pair<std::string, std::string> cases[] = {
        { "https://host/", "https://host" },          { "https://host//", "https://host/" },
        { "https://host\\", "https://host" },         { "  https://host:8443 \t", "https://host:8443" },
        { "https://host/base", "https://host/base" }, { "", "" },
    };
    for (const auto& [given, stored] : cases) {
        session.SetServerBase(given);
        EXPECT_EQ(session.ServerBase(), stored) << given;
    }
}

TEST_F(SessionTest, SuccessIncludesUnauthorisedAnswersWithTheirBodies)
{
    for (int status : { 200, 401, 407 }) {
        const RequestOutcome outcome = session->Send(RequestSpec::Get("/status/" + std::to_string(status)));
        EXPECT_EQ(outcome.kind, RequestOutcome::Kind::Success) << status;
        EXPECT_EQ(outcome.status, status);
        EXPECT_EQ(outcome.body, "body " + std::to_string(status));
    }
}

TEST_F(SessionTest, OtherErrorStatusesAreHttpFailuresWithCodeAndReasonPhrase)
{
    const std::pair<int, std::string> cases[]
        = { { 400, "Bad Request" }, { 403, "Forbidden" }, { 404, "Not Found" }, { 500, "Internal Server Error" } };
    for (const auto& [status, reason] : cases) {
        const RequestOutcome outcome = session->Send(RequestSpec::Get("/status/" + std::to_string(status)));
        EXPECT_EQ(outcome.kind, RequestOutcome::Kind::HttpFailure);
        EXPECT_EQ(outcome.failureCode, status);
        EXPECT_EQ(outcome.failureText, reason);
        EXPECT_EQ(outcome.FailureMessage(), std::to_string(status) + "\r\n" + reason);
    }
    const RequestOutcome custom = session->Send(RequestSpec::Get("/status/503?reason=Down%20for%20maintenance"));
    EXPECT_EQ(custom.failureText, "Down for maintenance");
}

TEST_F(SessionTest, RefusedConnectionIsAnHttpFailureWithTheClientsNumber)
{
    session->SetServerBase("https://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()));
    const RequestOutcome outcome = session->Send(RequestSpec::Get("/api/status"));
    EXPECT_EQ(outcome.kind, RequestOutcome::Kind::HttpFailure);
    EXPECT_EQ(outcome.failureCode, 7); // could not connect
    EXPECT_FALSE(outcome.failureText.empty());
}

TEST_F(SessionTest, SilenceLongerThanTheTimeoutAbortsButSteadyTrafficDoesNot)
{
    session->SetInactivityTimeout(std::chrono::milliseconds(2000));
    int idleCalls = 0;
    session->SetIdleHook([&] { ++idleCalls; });
    const RequestOutcome stalled = session->Send(RequestSpec::Get("/stall?seconds=20"));
    EXPECT_EQ(stalled.kind, RequestOutcome::Kind::HttpFailure);
    EXPECT_EQ(stalled.failureText, "Request aborted on timeout");
    EXPECT_GT(idleCalls, 10); // the caller's event loop kept running while it waited

    // Eight bytes over more than three seconds: longer in total than the time-out, never silent that long.
    const RequestOutcome trickle = session->Send(RequestSpec::Get("/trickle?count=8&every=0.4"));
    EXPECT_TRUE(trickle.IsSuccess()) << trickle.FailureMessage();
    EXPECT_EQ(trickle.body, "xxxxxxxx");
}

TEST_F(SessionTest, AuthorisationGoesOnlyWithBothUserAndPassword)
{
    session->SetSessionCredentials("Acme/jane", "s3cret");
    EXPECT_EQ(Echo(RequestSpec::Get("/echo"))["authorization"], "Basic QWNtZS9qYW5lOnMzY3JldA==");
    session->SetSessionCredentials("Acme/jane", "");
    EXPECT_TRUE(Echo(RequestSpec::Get("/echo"))["authorization"].is_null());
    session->SetSessionCredentials("", "s3cret");
    EXPECT_TRUE(Echo(RequestSpec::Get("/echo"))["authorization"].is_null());
}

TEST_F(SessionTest, BodiesCarryJsonContentTypeAndLength)
{
    std::string archive(300000, '\0');
    for (std::size_t i = 0; i < archive.size(); ++i) {
        archive[i] = static_cast<char>(i * 7 % 251);
    }
    const std::string path = tree.Write("57.KVZ", archive);
    const auto put = Echo(RequestSpec::Put("/echo", http::RequestBody::FromFile(path)));
    EXPECT_EQ(put["content_type"], "application/json");
    EXPECT_EQ(put["content_length"], "300000");
    EXPECT_EQ(put["received"], 300000);

    const auto post = Echo(RequestSpec::Post("/echo", http::RequestBody::FromText("")));
    EXPECT_EQ(post["content_type"], "application/json");
    EXPECT_EQ(post["content_length"], "0");

    const auto get = Echo(RequestSpec::Get("/echo"));
    EXPECT_TRUE(get["content_type"].is_null());
}

TEST_F(SessionTest, DownloadsStreamToTheirFileAndBrokenOnesKeepWhatArrived)
{
    const std::string target = tree.Path("download.kvz");
    const RequestOutcome outcome = session->Send(RequestSpec::Download("/big?bytes=3000000", target));
    ASSERT_TRUE(outcome.IsSuccess()) << outcome.FailureMessage();
    EXPECT_TRUE(outcome.body.empty());
    const std::string content = ReadFile(target);
    ASSERT_EQ(content.size(), 3000000u);
    EXPECT_EQ(static_cast<unsigned char>(content[70000]), 70000 % 256);

    const std::string cutTarget = tree.Path("cut.kvz");
    const RequestOutcome cut = session->Send(RequestSpec::Download("/cut", cutTarget));
    EXPECT_EQ(cut.kind, RequestOutcome::Kind::HttpFailure);
    EXPECT_EQ(ReadFile(cutTarget), "partial!!!");
}

TEST_F(SessionTest, LocalFilesThatCannotBeOpenedSendNothing)
{
    EXPECT_THROW(session->Send(RequestSpec::Put("/echo", http::RequestBody::FromFile(tree.Path("missing.kvz")))),
                 FileError);
    EXPECT_THROW(session->Send(RequestSpec::Download("/big", tree.Path("no/such/folder/x.kvz"))), FileError);
    EXPECT_FALSE(session->InRequest());
}

TEST_F(SessionTest, WireLogGrowsAcrossRequestsWithTimeStampedLines)
{
    const std::string wireLog = tree.Path("tmp/Korvan_Warehouse_Log.txt");
    EXPECT_EQ(session->WireLogPath(), wireLog);
    session->Send(RequestSpec::Get("/status/200"));
    const std::string first = ReadFile(wireLog);
    session->Send(RequestSpec::Get("/status/404"));
    const std::string second = ReadFile(wireLog);
    ASSERT_FALSE(first.empty());
    EXPECT_GT(second.size(), first.size());
    EXPECT_EQ(second.substr(0, first.size()), first); // appended, never rewritten
    // "HH:MM:SS:mmm " and no body bytes.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(first[0])) && first[2] == ':' && first[8] == ':'
                && first[12] == ' ')
        << first.substr(0, 40);
    EXPECT_EQ(second.find("body 404"), std::string::npos);
    // One message per line: the failure's code and reason, joined by CR LF, share one line.
    EXPECT_EQ(second.find('\r'), std::string::npos);
    EXPECT_NE(second.find(" Error: 404 Not Found\n"), std::string::npos) << second;
}

TEST_F(SessionTest, OnlyWebAddressesAreFollowedAndPlainHttpIsNoted)
{
    // A file:// base would make an upload write a local file and a download read one.
    const std::string target = tree.MakeDir("elsewhere/api/claims");
    tree.Write("elsewhere/api/claims/57.kvz", "local secret");
    session->SetServerBase("file://" + tree.Path("elsewhere"));
    const std::string archive = tree.Write("up/58.KVZ", "archive bytes");
    const RequestOutcome put
        = session->Send(RequestSpec::Put("/api/claims/58.kvz", http::RequestBody::FromFile(archive)));
    EXPECT_EQ(put.kind, RequestOutcome::Kind::HttpFailure);
    EXPECT_FALSE(std::filesystem::exists(target + "/58.kvz"));
    const std::string download = tree.Path("claims/Warehouse/Downloads/57.kvz");
    const RequestOutcome get = session->Send(RequestSpec::Download("/api/claims/57.kvz", download));
    EXPECT_EQ(get.kind, RequestOutcome::Kind::HttpFailure);
    EXPECT_EQ(ReadFile(download), "");

    const std::string wireLog = tree.Path("tmp/Korvan_Warehouse_Log.txt");
    EXPECT_EQ(ReadFile(wireLog).find("plain http"), std::string::npos);
    session->SetServerBase("http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()));
    session->Send(RequestSpec::Get("/api/status"));
    const std::string log = ReadFile(wireLog);
    const auto warning = log.find("Warning: the server address is plain http");
    ASSERT_NE(warning, std::string::npos) << log;
    EXPECT_EQ(log.find("plain http", log.find('\n', warning)), std::string::npos) << log; // one line per request
}

TEST_F(SessionTest, FailureLogsAppendHeadingAndMessage)
{
    session->WriteFailureLog("Authenticate.txt", "~~~~~Authentication INFORMATION", "7\r\nrefused");
    session->WriteFailureLog("Authenticate.txt", "~~~~~Authentication INFORMATION", "again");
    EXPECT_EQ(ReadFile(tree.Path("claims/Warehouse/Authenticate.txt")),
              "~~~~~Authentication INFORMATION @ 03/04/2026 2:05:09 PM\r\n7\r\nrefused\r\n"
              "~~~~~Authentication INFORMATION @ 03/04/2026 2:05:09 PM\r\nagain\r\n");
    std::filesystem::remove_all(tree.Path("claims/Warehouse"));
    EXPECT_THROW(session->WriteFailureLog("Authenticate.txt", "~~~~~x", "y"), FileError);
}

TEST_F(SessionTest, ReleasedSessionSendsNothing)
{
    FreeWarehouseSession(session);
    const RequestOutcome outcome = session->Send(RequestSpec::Get("/status/200"));
    EXPECT_EQ(outcome.kind, RequestOutcome::Kind::OtherFailure);
}
