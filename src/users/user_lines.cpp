#include "users/user_lines.h"

namespace korvane {

namespace {

void Field(std::string& out, std::string_view text) { out.append(text).push_back('|'); }
void Field(std::string& out, int32_t value) { Field(out, std::to_string(value)); }

}  // namespace

void Append113Line(std::string& out, const TUsersHistory& r) {
  out.append("113 ");
  Field(out, r.Nick.view());
  Field(out, r.LoginField1.view());
  Field(out, r.LoginField2.view());
  Field(out, r.LoginField3.view());
  Field(out, r.LoginField4.view());
  Field(out, r.ClientId.view());
  Field(out, r.LoginField6);
  Field(out, r.LoginField7);
  Field(out, r.LoginField8.view());
  Field(out, r.LoginField9.view());
  Field(out, r.LoginField10.view());
  Field(out, r.LoginField11);
  Field(out, r.LoginField12);
  Field(out, r.LoginField13.view());
  Field(out, r.LoginField14.view());
  Field(out, r.Status.load());
  Field(out, r.PeerIP.view());
  AppendDateTime(out, r.ConnectTime);
  out.push_back('|');
  AppendDateTime(out, r.DisconnectTime);
  out.push_back('|');
  out.append("\r\n");
}

std::string Build113Line(const TUsersHistory& record) {
  std::string line;
  line.reserve(160);
  Append113Line(line, record);
  return line;
}

std::string Build872Line(std::string_view nick, std::string_view message) {
  std::string line;
  line.reserve(nick.size() + message.size() + 7);
  line.append("872 ").append(nick).append(" ").append(message).append("\r\n");
  return line;
}

}  // namespace korvane
