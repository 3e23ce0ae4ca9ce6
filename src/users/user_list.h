// The user list a login is sent, kept ready: every record of the table, last to first, each as its
// "113" line followed by its "872" line when its status shows a message. Immutable once built and
// shared by every login it is sent to; the table rebuilds only the segments whose records changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/line_sink.h"
#include "users/tuning.h"
#include "users/user_record.h"

namespace korvane {

// Records go into segments by their position in the table (kListSegmentShift, users/tuning.h).

struct UserListSegment {
  UserListSegment() = default;
  UserListSegment(const UserListSegment&) = delete;
  UserListSegment& operator=(const UserListSegment&) = delete;
  ~UserListSegment();

  struct Member {
    uint64_t position;  // the record's, in the table
    std::size_t end;    // where its lines end in bytes
  };
  uint64_t key = 0;
  std::string bytes;             // the members' lines, in list order
  std::size_t lines = 0;         // the lines in `bytes`: one or two a member
  std::vector<Member> members;   // list order: descending position
};

struct UserList {
  // List order: descending key. Never holds an empty segment.
  std::vector<std::shared_ptr<const UserListSegment>> segments;
  std::size_t bytes = 0;
};

// A segment's bytes as a buffer an output queue can hold by reference.
inline SharedBytes SegmentBytes(const std::shared_ptr<const UserListSegment>& segment) {
  return SharedBytes(segment, &segment->bytes);
}

// The lines one record contributes to the list.
void AppendListLines(std::string& out, const TUsersHistory& record);

}  // namespace korvane
