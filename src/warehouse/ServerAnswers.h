#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The readers of the server's answers that the sign-in and the upload run act on. Answers are
// untrusted input: every reader takes any bytes and says "none" rather than guess.
namespace wh::warehouse {

// The signed-in user's organisation ids and user id on the server; a ServerUserID of -1 marks a
// failed sign-in.
struct SignInIdentity
{
    std::int32_t CompanyID = 0;
    std::int32_t RegionID = 0;
    std::int32_t OfficeID = 0;
    std::int32_t DepartmentID = 0;
    std::int32_t ServerUserID = -1;
};

// A server answer shown to the user: the "msg" of a JSON refusal, else the trimmed text cut to one
// line's worth, so a long page does not fill the balloon.
std::string AnswerForMessage(const std::string& answer);

// The identity in a sign-in answer; none unless it is a JSON object with the five whole numbers.
std::optional<SignInIdentity> ReadSignInIdentity(const std::string& answer);

} // namespace wh::warehouse
