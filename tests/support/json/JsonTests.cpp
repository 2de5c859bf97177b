/*
 * Pins the exact text of the JSON writer and the reading rules of the parser. ObjectBuilder
 * collects members through chained Add calls and Text renders them in one fixed form; FormatNumber
 * is checked on its own and through the builder, including under a locale whose decimal mark is a
 * comma. Parse gives an optional value that is empty for any invalid text. MemberText and
 * MemberInteger read one member as the tool's own single-byte text or as a whole number, giving
 * empty text or no value when the member is missing or unfit.
 */
#include <gtest/gtest.h>

#include "common/ChildProcess.h"
#include "common/TempTree.h"
#include "support/json/Json.h"

#include <clocale>
#include <string>

using namespace wh::json;

TEST(JsonWriter, WritesEveryKindOfValueInTheExactForm)
{
    // The nested object is finished before AddObject takes it, and an empty ObjectBuilder renders
    // as {}.
    ObjectBuilder range;
    range.AddText("start_date", "2024-01-31").AddText("end_date", "2024-02-01");
    ObjectBuilder doc;
    doc.AddInteger("claim_version", 3)
        .AddText("claim_ver_date", "1899-12-30")
        .AddText("claimnumber", "12/345")
        .AddText("policy", "say \"hi\" C:\\x")
        .AddText("controls", std::string("\b\t\n\f\r|\x0B|\x01|\x1F|\0", 13))
        .AddText("insured", "Caf\xE9 \x80 5")
        .AddText("empty", "")
        .AddNumber("total_miles", 0)
        .AddNumber("total_hours", 12.5)
        .AddNumber("small", 1e-6)
        .AddNumber("big", 1.5e20)
        .AddNumber("whole", 3.0)
        .AddNumber("negative", -2.25)
        .AddInteger("claim_type", -7)
        .AddBoolean("yes", true)
        .AddBoolean("no", false)
        .AddNull("nothing")
        .AddObject("date_range", range)
        .AddObject("option", ObjectBuilder());

    // A slash is written as \/, whole doubles lose their point (3.0 gives 3), exponents use an
    // uppercase E with no plus sign, and the single-byte insured text comes out as multi-byte
    // UTF-8.
    EXPECT_EQ(doc.Text(),
              R"({"claim_version":3,"claim_ver_date":"1899-12-30","claimnumber":"12\/345",)"
              R"("policy":"say \"hi\" C:\\x","controls":"\b\t\n\f\r|\u000B|\u0001|\u001F|\u0000",)"
              "\"insured\":\"Caf\xC3\xA9 \xE2\x82\xAC 5\",\"empty\":\"\","
              R"("total_miles":0,"total_hours":12.5,"small":1E-6,"big":1.5E20,"whole":3,"negative":-2.25,)"
              R"("claim_type":-7,"yes":true,"no":false,"nothing":null,)"
              R"("date_range":{"start_date":"2024-01-31","end_date":"2024-02-01"},"option":{}})");
}

TEST(JsonWriter, KeepsMemberOrderAndReplacesARepeatedName)
{
    ObjectBuilder doc;
    // The second "a" takes over the value but keeps the place where "a" was first added.
    doc.AddText("z", "1").AddText("a", "2").AddText("m", "3").AddText("a", "4");
    EXPECT_EQ(doc.Text(), R"({"z":"1","a":"4","m":"3"})");
    EXPECT_EQ(ObjectBuilder().Text(), "{}");
}

TEST(JsonWriter, FormatsNumbersInTheShortestGeneralForm)
{
    struct Case
    {
        double number;
        const char* text;
    };
    // At most 15 significant digits are kept. The plain form holds up to 15 digits before the
    // point and down to 0.00001; outside that range the exponent form is used. For example,
    // 9999999999999999.0 rounds to 15 digits as 1.00000000000000E16, which has 16 digits before
    // the point, so it is written 1E16.
    const Case cases[] = {
        { 0.0, "0" },
        { -0.0, "0" },
        { 3.0, "3" },
        { 12.5, "12.5" },
        { 0.1, "0.1" },
        { 0.3, "0.3" }, // 0.299999999999999988898 in binary
        { 2.675, "2.675" }, // 2.67499999999999982236431605997495353221893310546875
        { 1.0 / 3.0, "0.333333333333333" },
        { 2.0 / 3.0, "0.666666666666667" },
        { 100.0, "100" },
        { 1234567.125, "1234567.125" },
        { 123456789012345.0, "123456789012345" }, // 15 digits before the point: plain
        { 999999999999999.0, "999999999999999" },
        { 1e15, "1E15" }, // 16 digits: exponent form
        { 1234567890123456789.0, "1.23456789012346E18" },
        { 1.5e20, "1.5E20" },
        { -1.5e20, "-1.5E20" },
        { 0.00001, "0.00001" }, // the smallest plain magnitude
        { 0.000012345, "0.000012345" },
        { 0.0000099, "9.9E-6" },
        { 1e-6, "1E-6" },
        { -1e-6, "-1E-6" },
        { 1.25e-300, "1.25E-300" },
        { 9.9999999999999995e-6, "0.00001" }, // rounds up into the plain range
        { 9999999999999999.0, "1E16" }, // rounds up to 16 digits
        { 1e308, "1E308" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatNumber(c.number), c.text) << "for " << c.text;
    }
}

TEST(JsonWriter, NumbersKeepTheirPointUnderACommaLocale)
{
    // The name is copied at once because setlocale returns a buffer that the next setlocale call
    // may overwrite.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
#ifdef _WIN32
    // Windows has its German locale built in, under either of its names.
    if (std::setlocale(LC_ALL, "de-DE") == nullptr && std::setlocale(LC_ALL, "German_Germany.1252") == nullptr) {
        GTEST_SKIP() << "this Windows has no German locale";
    }
#else
    wh::test::TempTree tree;
    const std::string localeDir = tree.MakeDir("locales");
    // localedef builds the locale into the temporary folder, and LOCPATH points the C library
    // there, so no system-wide install is needed.
    if (wh::test::RunCommand({ "localedef", "-i", "de_DE", "-f", "UTF-8", localeDir + "/de_DE.UTF-8" }) != 0) {
        GTEST_SKIP() << "localedef cannot build a German locale on this machine";
    }
    wh::test::ScopedEnv path("LOCPATH", localeDir);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
#endif
    // Both texts are taken while the comma locale is in force and compared only after the previous
    // locale is restored, so whatever the outcome, later tests run in the locale they had.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    const std::string probeText = probe;

    ObjectBuilder doc;
    doc.AddNumber("hours", 1234.5).AddNumber("tiny", 2.5e-7).AddNumber("huge", 2.5e18);
    const std::string text = doc.Text();
    std::setlocale(LC_ALL, previous.c_str());

    EXPECT_EQ(probeText, "1,5"); // the locale really was in force
    EXPECT_EQ(text, R"({"hours":1234.5,"tiny":2.5E-7,"huge":2.5E18})");
}

TEST(JsonWriter, NonFiniteNumbersBecomeNull)
{
    // NaN and infinities have no JSON form, so each one becomes null.
    ObjectBuilder doc;
    doc.AddNumber("a", std::numeric_limits<double>::quiet_NaN())
        .AddNumber("b", -std::numeric_limits<double>::infinity());
    EXPECT_EQ(doc.Text(), R"({"a":null,"b":null})");
}

TEST(JsonParse, SkipsAByteOrderMarkAndKeepsMemberOrder)
{
    // The byte order mark is skipped. ToText then renders the value again, keeping member order,
    // the \/ escape and the é as UTF-8.
    const auto value
        = Parse("\xEF\xBB\xBF{\"total\": 2, \"results\": [{\"id\": 57, \"z\": \"a\\/b\\u00e9\"}], \"a\": 1.5}");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(ToText(*value), "{\"total\":2,\"results\":[{\"id\":57,\"z\":\"a\\/b\xC3\xA9\"}],\"a\":1.5}");
    EXPECT_EQ((*value)["results"][0]["id"].get<int>(), 57);
}

TEST(JsonParse, InvalidTextGivesNoValue)
{
    const char* texts[] = {
        "",
        "\xEF\xBB\xBF",
        "Error Code : 500\r\nInternal Server Error",
        "{\"a\":1",
        "{\"a\":1}}",
        "{'a':1}",
        "[1,]",
        "{\"a\":\"\xC3\"}", // broken UTF-8 inside a string
    };
    for (const char* text : texts) {
        EXPECT_FALSE(Parse(text).has_value()) << text;
    }
    // Whitespace around a complete value is accepted.
    EXPECT_TRUE(Parse(" [] ").has_value());
}

TEST(JsonParse, MembersReadAsTheToolsOwnText)
{
    // Numbers come back as their text, and null, a missing member or a non-object as empty text;
    // MemberInteger takes a quoted "57" but not a fraction or trailing letters.
    const auto value = Parse(R"({"msg":"Caf\u00e9 \u20ac","zip":12345,"rate":2.5,"id":"57","bad":"5x","none":null})");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(MemberText(*value, "msg"), "Caf\xE9 \x80");
    EXPECT_EQ(MemberText(*value, "zip"), "12345");
    EXPECT_EQ(MemberText(*value, "rate"), "2.5");
    EXPECT_EQ(MemberText(*value, "none"), "");
    EXPECT_EQ(MemberText(*value, "missing"), "");
    EXPECT_EQ(MemberInteger(*value, "zip"), 12345);
    EXPECT_EQ(MemberInteger(*value, "id"), 57);
    EXPECT_EQ(MemberInteger(*value, "rate"), std::nullopt);
    EXPECT_EQ(MemberInteger(*value, "bad"), std::nullopt);
    EXPECT_EQ(MemberInteger(*value, "missing"), std::nullopt);
    EXPECT_EQ(MemberText(Value::array(), "msg"), "");
}

// A server's number beyond the 64-bit range, or a text with more than a whole number in it, is no
// whole number: it must not come back as some other number.
TEST(JsonParse, MemberIntegerTakesOnlyWholeNumbersItCanHold)
{
    // Only the int64 maximum and "-5" are whole numbers that fit. The value 2^63, the largest
    // unsigned 64-bit value, an embedded NUL, leading whitespace and a trailing blank all give no
    // value.
    const auto value = Parse(R"({"max":9223372036854775807,"beyond":9223372036854775808,"top":18446744073709551615,)"
                             R"("nul":"5\u0000x","tab":"\t5","newline":"\n5","blank":" 5","after":"5 ","minus":"-5"})");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(MemberInteger(*value, "max"), 9223372036854775807LL);
    EXPECT_EQ(MemberInteger(*value, "minus"), -5);
    for (const char* name : { "beyond", "top", "nul", "tab", "newline", "blank", "after" }) {
        EXPECT_EQ(MemberInteger(*value, name), std::nullopt) << name;
    }
}
