/*
 * Formats users' lines, each with its own CR LF, and takes no lock itself. In the 113 line every
 * value is followed by a bar, so one stands after the last date too. The append form lets the user
 * list put many lines into one buffer; the others return a new string.
 */
#include "users/user_lines.h"

namespace korvane {

namespace {

void Field(std::string& out, std::string_view text) { out.append(text).push_back('|'); }
void Field(std::string& out, int32_t value) { Field(out, std::to_string(value)); }
template <std::size_t I, std::size_t N>
void Field(std::string& out, const PackedText<I, N>& text) {
  Field(out, text.view());
}

}  // namespace

void AppendUserDescriptionLine(std::string& out, const TUsersHistory& r) {
  out.append("113 ");
  Field(out, r.Nick.view());
  // The index is ignored; the stored type of each field picks the number or the packed-text
  // overload of Field.
  ForEachLoginField([&out](int, const auto& field) { Field(out, field); }, r);
  Field(out, r.Status.load());
  Field(out, r.PeerIP.view());
  AppendDateTime(out, r.ConnectTime);
  out.push_back('|');
  AppendDateTime(out, r.DisconnectTime);
  out.push_back('|');
  out.append("\r\n");
}

std::string BuildUserDescriptionLine(const TUsersHistory& record) {
  std::string line;
  line.reserve(160);
  AppendUserDescriptionLine(line, record);
  return line;
}

std::string BuildStatusMessageLine(std::string_view nick, std::string_view message) {
  std::string line;
  // The fixed part is 7 bytes: 4 for the code and its space, 1 between the texts, 2 for CR LF.
  line.reserve(nick.size() + message.size() + 7);
  line.append("872 ").append(nick).append(" ").append(message).append("\r\n");
  return line;
}

const std::string_view kVersionErrorLine =
    "128 System Incompatible Korvane client or server version\r\n";

std::string NoticeLine(std::string_view from, std::string_view text) {
  std::string line;
  line.reserve(8 + from.size() + text.size());
  line.append("128 ").append(from).append(" ").append(text).append("\r\n");
  return line;
}

}  // namespace korvane
