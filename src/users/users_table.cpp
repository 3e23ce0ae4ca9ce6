#include "users/users_table.h"

#include <algorithm>

namespace korvane {

void TtblUsers::Append(UserRef record) {
  auto lock = Acquire();
  records_.push_back(std::move(record));
}

bool TtblUsers::Remove(const TUsersHistory* record) {
  UserRef removed;  // released after the unlock
  {
    auto lock = Acquire();
    auto it = std::find_if(records_.rbegin(), records_.rend(),
                           [record](const UserRef& r) { return r.get() == record; });
    if (it == records_.rend()) return false;
    removed = std::move(*it);
    records_.erase(std::next(it).base());
  }
  return true;
}

std::size_t TtblUsers::Size() const {
  auto lock = Acquire();
  return records_.size();
}

bool TtblUsers::IsNickFree(std::string_view nick) const { return !FindOnlineUser(nick); }

UserRef TtblUsers::FindOfflineEntry(std::string_view nick) const {
  auto lock = Acquire();
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if ((*it)->Nick == nick && (*it)->Status.load(std::memory_order_relaxed) == 4) return *it;
  }
  return nullptr;
}

UserRef TtblUsers::FindOnlineUser(std::string_view nick) const {
  auto lock = Acquire();
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if ((*it)->Nick == nick && (*it)->Status.load(std::memory_order_relaxed) != 4) return *it;
  }
  return nullptr;
}

}  // namespace korvane
