// How logins ended, counted by the thread that ran them (common/thread_counts.h): accepted, or
// the rule that refused it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace korvane {

enum class LoginResult : uint8_t {
  kAccepted,
  kMalformed,
  kIPAllow,
  kNickTaken,
  kBan,
  kNickRule,
  kNickAllow,
  kOther,
};

// The label of each, in enum order.
constexpr std::array<std::string_view, 8> kLoginResultNames = {
    "accepted", "malformed", "ip_allow", "nick_taken", "ban", "nick_rule", "nick_allow", "other"};

void CountLogin(LoginResult result);
// The refusal's rule as the login logs it.
void CountLoginRefusal(std::string_view rule);
// Since the process started, in enum order.
std::array<uint64_t, 8> LoginCounts();

}  // namespace korvane
