/*
 * Makes records from the slabs and copies a leaving user's record into a new one without a peer,
 * which the table then counts as an offline entry.
 */
#include "users/user_record.h"

#include <type_traits>

#include "common/slab_pool.h"

namespace korvane {

bool TUsersHistory::Send(const LineSink& out, std::string_view line) const {
  return out.Write(Peer, line);
}

UserRef MakeRecord() { return std::allocate_shared<TUsersHistory>(SlabAllocator<TUsersHistory>()); }

UserRef MakeOfflineEntryCopy(const TUsersHistory& old) {
  auto entry = MakeRecord();
  entry->Nick = old.Nick.view();
  ForEachLoginField(
      [](int, auto& to, const auto& from) {
        if constexpr (std::is_same_v<std::decay_t<decltype(from)>, int32_t>) {
          to = from;
        } else {
          to = from.view();
        }
      },
      *entry, old);
  entry->PeerIP = old.PeerIP.view();
  entry->DisconnectTime = old.DisconnectTime;
  entry->ConnectTime = old.ConnectTime;
  // StatusMessage is not copied: in this status AppendListLines shows none.
  entry->Status.store(kStatusOffline);
  return entry;
}

}  // namespace korvane
