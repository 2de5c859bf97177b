#include "warehouse/ServerAnswers.h"

#include "support/json/Json.h"
#include "support/text/StringUtil.h"
#include "warehouse/ServerRequests.h"

namespace wh::warehouse {

std::string AnswerForMessage(const std::string& answer)
{
    // A refusal's "msg" when it says something; else the answer's own text.
    std::string shown;
    if (const auto parsed = json::Parse(answer); parsed && parsed->is_object() && parsed->contains("msg")) {
        shown = text::Trim(json::MemberText(*parsed, "msg"));
    }
    if (shown.empty()) {
        shown = text::Trim(answer);
    }
    if (shown.size() > 200) {
        shown = shown.substr(0, 200) + "...";
    }
    return shown.empty() ? std::string("The server sent an empty answer.") : shown;
}

std::optional<SignInIdentity> ReadSignInIdentity(const std::string& answer)
{
    // Only an object with all five numbers names a user; a refusal body in JSON does not.
    const auto parsed = json::Parse(answer);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const auto company = GetJSONInteger(*parsed, "companyid");
    const auto region = GetJSONInteger(*parsed, "regionid");
    const auto office = GetJSONInteger(*parsed, "officeid");
    const auto department = GetJSONInteger(*parsed, "departmentid");
    const auto user = GetJSONInteger(*parsed, "id");
    if (!company || !region || !office || !department || !user) {
        return std::nullopt;
    }
    return SignInIdentity { *company, *region, *office, *department, *user };
}

} // namespace wh::warehouse
