/*
 * Tallies how logins end, one counter slot per LoginResult: accepted logins name their result
 * directly, refusals are sorted by the text of their rule, and LoginCounts reads the slots back.
 */
#include "users/login_counts.h"

#include "common/thread_counts.h"

namespace korvane {

// Results index straight into the reserved slots, so a name list longer than the range must not
// build.
static_assert(kLoginResultNames.size() <= count_slot::kLoginResults);

void CountLogin(LoginResult result) {
  ThreadCounts::Add(count_slot::kLogin + static_cast<std::size_t>(result));
}

void CountLoginRefusal(std::string_view rule) {
  // A refusal is rare; the rule's wording is the login's own (users/login.cpp).
  LoginResult result = LoginResult::kOther;
  // Rewording a rule in login.cpp can silently move its refusals to kOther; "banned by [Ban]"
  // gives kBan.
  if (rule.find("malformed") != std::string_view::npos) {
    result = LoginResult::kMalformed;
  } else if (rule.find("[IPAllow]") != std::string_view::npos) {
    result = LoginResult::kIPAllow;
  } else if (rule.find("nick is empty") != std::string_view::npos ||
             rule.find("in use") != std::string_view::npos) {
    result = LoginResult::kNickTaken;
  } else if (rule.find("[Ban]") != std::string_view::npos) {
    result = LoginResult::kBan;
  } else if (rule.find("[NickAllow]") != std::string_view::npos) {
    result = LoginResult::kNickAllow;
  } else if (rule.find("'#'") != std::string_view::npos) {
    result = LoginResult::kNickRule;
  }
  CountLogin(result);
}

std::array<uint64_t, 8> LoginCounts() {
  std::array<uint64_t, 8> counts{};
  // Starts at the same base slot as CountLogin, so the array index is the LoginResult value.
  ThreadCounts::Sum(count_slot::kLogin, counts);
  return counts;
}

}  // namespace korvane
