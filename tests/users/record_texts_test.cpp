// The packed texts of a record: every field keeps its own bytes, cut at its own capacity, whatever
// the others hold and in whatever order they are written.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "users/user_record.h"

namespace korvane {
namespace {

struct TextField {
  const char* name;
  std::size_t capacity;
  std::function<void(TUsersHistory&, std::string_view)> set;
  std::function<std::string_view(const TUsersHistory&)> get;
};

#define KORVANE_FIELD(f)                                                  \
  TextField {                                                             \
    #f, decltype(TUsersHistory::f)::kCapacity,                            \
        [](TUsersHistory& r, std::string_view t) { r.f = t; },            \
        [](const TUsersHistory& r) { return r.f.view(); }                 \
  }
const std::vector<TextField> kFields = {
    KORVANE_FIELD(StatusMessage), KORVANE_FIELD(LoginField1),  KORVANE_FIELD(LoginField2),
    KORVANE_FIELD(LoginField3),   KORVANE_FIELD(LoginField4),  KORVANE_FIELD(ClientId),
    KORVANE_FIELD(LoginField8),   KORVANE_FIELD(LoginField9),  KORVANE_FIELD(LoginField10),
    KORVANE_FIELD(LoginField13),  KORVANE_FIELD(LoginField14), KORVANE_FIELD(PeerIP),
};
#undef KORVANE_FIELD

TEST(RecordTexts, EachFieldIsCutAtItsOwnCapacity) {
  const std::vector<std::size_t> expected = {255, 20, 40, 40, 20, 25, 100, 40, 40, 40, 40, 16};
  ASSERT_EQ(kFields.size(), expected.size());
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const TextField& field = kFields[i];
    EXPECT_EQ(field.capacity, expected[i]) << field.name;
    for (std::size_t length : {std::size_t{0}, field.capacity - 1, field.capacity,
                               field.capacity + 1, std::size_t{300}}) {
      TUsersHistory record;
      const std::string text(length, static_cast<char>('a' + i));
      field.set(record, text);
      EXPECT_EQ(field.get(record), text.substr(0, field.capacity)) << field.name << " " << length;
      // Nothing else was touched.
      for (const TextField& other : kFields) {
        if (&other != &field) EXPECT_EQ(other.get(record), "") << field.name << " " << other.name;
      }
    }
  }
}

// Random lengths written in random order, checked against plain strings after every write:
// growing, shrinking and emptying a field in the middle moves the others' bytes correctly.
TEST(RecordTexts, RandomWritesKeepEveryFieldApart) {
  std::mt19937 random(1325);
  TUsersHistory record;
  std::vector<std::string> model(kFields.size());
  for (int step = 0; step < 3000; ++step) {
    const std::size_t i = random() % kFields.size();
    const std::size_t length = random() % 3 == 0 ? 0 : random() % (kFields[i].capacity + 10);
    std::string text;
    for (std::size_t k = 0; k < length; ++k) text.push_back(static_cast<char>('A' + random() % 26));
    kFields[i].set(record, text);
    model[i] = text.substr(0, kFields[i].capacity);
    for (std::size_t k = 0; k < kFields.size(); ++k) {
      ASSERT_EQ(kFields[k].get(record), model[k]) << "step " << step << " " << kFields[k].name;
      ASSERT_EQ(record.LoginField1.size() + record.StatusMessage.size() + record.PeerIP.size(),
                model[1].size() + model[0].size() + model[11].size());
    }
  }
}

// A field assigned from another field of the same record (or from itself, or a part of itself):
// the text comes from the buffer that the assignment rewrites.
TEST(RecordTexts, AssigningFromTheRecordsOwnTextsCopiesFirst) {
  TUsersHistory record;
  record.StatusMessage = "a status message of some length";
  record.LoginField1 = "first";
  record.PeerIP = "10.20.30.40";
  record.LoginField8 = record.StatusMessage.view();
  record.LoginField1 = record.LoginField1.view();
  record.LoginField2 = record.PeerIP.view().substr(3);
  record.StatusMessage = record.StatusMessage.view().substr(2, 6);
  EXPECT_EQ(record.StatusMessage.view(), "status");
  EXPECT_EQ(record.LoginField1.view(), "first");
  EXPECT_EQ(record.LoginField2.view(), "20.30.40");
  EXPECT_EQ(record.LoginField8.view(), "a status message of some length");
  EXPECT_EQ(record.PeerIP.view(), "10.20.30.40");
  record.PeerIP.clear();
  EXPECT_TRUE(record.PeerIP.empty());
  EXPECT_EQ(record.LoginField8.str(), "a status message of some length");
}

TEST(RecordTexts, TheOfflineCopyKeepsEveryField) {
  TUsersHistory record;
  record.Nick = "ann";
  for (std::size_t i = 0; i < kFields.size(); ++i) kFields[i].set(record, kFields[i].name);
  record.LoginField6 = 6;
  record.LoginField12 = -12;
  const UserRef copy = MakeOfflineEntryCopy(record);
  EXPECT_EQ(copy->Nick.view(), "ann");
  for (const TextField& field : kFields) {
    // The status message is not an offline entry's.
    const std::string_view expected =
        std::string_view(field.name) == "StatusMessage" ? "" : field.name;
    EXPECT_EQ(field.get(*copy), expected) << field.name;
  }
  EXPECT_EQ(copy->LoginField6, 6);
  EXPECT_EQ(copy->LoginField12, -12);
}

}  // namespace
}  // namespace korvane
