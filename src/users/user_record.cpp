#include "users/user_record.h"

#include "server/connection.h"

namespace korvane {

bool TUsersHistory::IsConnected() const {
  auto conn = Connection.lock();
  return conn && conn->Connected();
}

bool TUsersHistory::Send(std::string_view line) const {
  auto conn = Connection.lock();
  return conn && conn->Write(line);
}

UserRef MakeOfflineEntryCopy(const TUsersHistory& old) {
  auto entry = std::make_shared<TUsersHistory>();
  entry->Nick = old.Nick.view();
  entry->LoginField1 = old.LoginField1.view();
  entry->LoginField2 = old.LoginField2.view();
  entry->LoginField3 = old.LoginField3.view();
  entry->LoginField4 = old.LoginField4.view();
  entry->ClientId = old.ClientId.view();
  entry->LoginField6 = old.LoginField6;
  entry->LoginField7 = old.LoginField7;
  entry->LoginField8 = old.LoginField8.view();
  entry->LoginField9 = old.LoginField9.view();
  entry->LoginField10 = old.LoginField10.view();
  entry->LoginField11 = old.LoginField11;
  entry->LoginField12 = old.LoginField12;
  entry->LoginField13 = old.LoginField13.view();
  entry->LoginField14 = old.LoginField14.view();
  entry->PeerIP = old.PeerIP.view();
  entry->DisconnectTime = old.DisconnectTime;
  entry->ConnectTime = old.ConnectTime;
  entry->Status.store(4);
  return entry;
}

}  // namespace korvane
