#include "users/user_list.h"

#include "users/user_lines.h"

namespace korvane {

UserListSegment::~UserListSegment() {
  // Freed segments count towards the loops' next heap trim, as freed output buffers do.
  NoteBufferFreed(bytes.capacity() + members.capacity() * sizeof(Member));
}

void AppendListLines(std::string& out, const TUsersHistory& record) {
  AppendUserDescriptionLine(out, record);
  if (StatusShowsMessage(record.Status.load()) && !record.StatusMessage.empty()) {
    out.append("872 ").append(record.Nick.view()).append(" ");
    out.append(record.StatusMessage.view()).append("\r\n");
  }
}

}  // namespace korvane
