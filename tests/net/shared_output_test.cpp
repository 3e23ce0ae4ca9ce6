// A buffer many connections share is queued by reference: each connection sends it whole, in its
// place among the lines around it, from wherever its own socket stopped, and lets go of it once
// sent or closed without touching what the others still owe.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/connection.h"
#include "net/output_queue.h"
#include "net/write_batch.h"

namespace korvane {
namespace {

// A connection over a socket pair with small buffers, so a shared buffer goes out in parts.
struct SmallPair {
  SmallPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int size = 16 << 10;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    conn = std::make_shared<Connection>(fds[0], "127.0.0.1");
    peer = fds[1];
  }
  ~SmallPair() { ::close(peer); }
  // Reads what is there now; "<eof>" once the stream has ended.
  std::string ReadNow(std::size_t most = 1u << 30) {
    std::string out;
    char buffer[4096];
    while (out.size() < most) {
      const ssize_t n =
          ::recv(peer, buffer, std::min(sizeof buffer, most - out.size()), MSG_DONTWAIT);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) out += "<eof>";
      break;
    }
    return out;
  }
  // Reads and flushes, as the owning loop would, until nothing is pending.
  std::string Drain() {
    std::string out;
    for (int i = 0; i < 100000 && conn->PendingBytes() > 0; ++i) {
      out += ReadNow();
      if (!conn->Flush()) break;
    }
    return out + ReadNow();
  }
  std::shared_ptr<Connection> conn;
  int peer;
};

SharedBytes ManyLines(int count, char fill) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "113 " + std::to_string(i) + "|" + std::string(static_cast<std::size_t>(60 + i % 50), fill) +
            "|\r\n";
  }
  return std::make_shared<const std::string>(std::move(text));
}

// Two connections share two buffers between lines of their own, written directly and through a
// batch, while their sockets take the bytes in parts.
TEST(SharedOutput, EachConnectionSendsTheSharedBytesInTheirPlace) {
  const SharedBytes list = ManyLines(3000, 'a');  // far more than the socket buffers
  const SharedBytes tail = ManyLines(3, 'z');
  SmallPair one, two;
  std::vector<std::string> expected(2);
  {
    WriteBatch batch;
    int k = 0;
    for (SmallPair* pair : {&one, &two}) {
      const std::string mine = "212 " + std::to_string(k) + "\r\n";
      ASSERT_TRUE(batch.Write(*pair->conn, mine));
      ASSERT_TRUE(batch.WriteShared(*pair->conn, list, 1));
      ASSERT_TRUE(batch.Write(*pair->conn, "128 after the list\r\n"));
      ASSERT_TRUE(batch.WriteShared(*pair->conn, tail, 1));
      expected[static_cast<std::size_t>(k++)] = mine + *list + "128 after the list\r\n" + *tail;
    }
    EXPECT_EQ(one.ReadNow(), "");  // nothing before the batch ends
  }
  // Lines written later, while the shared bytes are still going out, come after them.
  ASSERT_TRUE(one.conn->Write("028 late\r\n"));
  ASSERT_TRUE(two.conn->WriteShared(tail, 1));
  expected[0] += "028 late\r\n";
  expected[1] += *tail;
  EXPECT_GT(one.conn->PendingBytes(), 0u);
  EXPECT_EQ(one.Drain(), expected[0]);
  EXPECT_EQ(two.Drain(), expected[1]);
  EXPECT_EQ(list.use_count(), 1);  // both let go once sent
}

// One connection closes partway through a shared buffer: it drops its reference, the other still
// sends every byte; a connection that ends by Disconnect still delivers the rest of it.
TEST(SharedOutput, AConnectionClosingPartwayLeavesTheBufferWholeForTheOthers) {
  const SharedBytes list = ManyLines(2000, 'b');
  SmallPair aborted, closed, leaving, reader;
  for (SmallPair* pair : {&aborted, &closed, &leaving, &reader}) {
    ASSERT_TRUE(pair->conn->Write("212\r\n"));
    ASSERT_TRUE(pair->conn->WriteShared(list, 1));
  }
  for (SmallPair* pair : {&aborted, &closed, &leaving}) {
    const std::string part = pair->ReadNow(5000);  // some of it, not all
    ASSERT_TRUE(pair->conn->Flush());
    ASSERT_EQ(part, ("212\r\n" + *list).substr(0, 5000));
    ASSERT_GT(pair->conn->PendingBytes(), 0u);
  }
  EXPECT_EQ(list.use_count(), 5);

  aborted.conn->Abort();  // a client over its cap
  EXPECT_EQ(aborted.conn->PendingBytes(), 0u);
  closed.conn->CloseSocket();  // the loop's final close
  EXPECT_EQ(closed.conn->PendingBytes(), 0u);
  EXPECT_EQ(list.use_count(), 3);
  EXPECT_FALSE(aborted.conn->WriteShared(list, 1));
  EXPECT_EQ(list.use_count(), 3);

  leaving.conn->Disconnect();
  EXPECT_FALSE(leaving.conn->Write("000\r\n"));
  EXPECT_EQ(leaving.Drain(), ("212\r\n" + *list).substr(5000) + "<eof>");
  EXPECT_EQ(reader.Drain(), "212\r\n" + *list);
  EXPECT_EQ(list.use_count(), 1);
}

// Shared bytes are owed output: they pause the input above the soft cap and a client that stays
// above it past the grace is dropped. They cost the connection no copy, so the hard cap, which
// bounds what a connection holds, does not count them: a user list bigger than it still goes out.
TEST(SharedOutput, SharedBytesCountTowardsTheSoftCapOnly) {
  SmallPair pair;
  const SharedBytes big = std::make_shared<const std::string>(kOutputHardCapBytes + (1u << 20), 'c');
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pair.conn->WriteShared(big, 1));
  ASSERT_TRUE(pair.conn->Write("128 after\r\n"));
  EXPECT_GT(pair.conn->PendingBytes(), kOutputHardCapBytes);
  EXPECT_TRUE(pair.conn->Connected());
  EXPECT_TRUE(pair.conn->InputPaused());
  EXPECT_FALSE(pair.conn->CheckSoftCap(start + kSoftCapGrace - std::chrono::seconds(1)));
  EXPECT_TRUE(pair.conn->CheckSoftCap(std::chrono::steady_clock::now() + kSoftCapGrace +
                                      std::chrono::seconds(1)));
  EXPECT_FALSE(pair.conn->Connected());
  EXPECT_EQ(pair.conn->PendingBytes(), 0u);
  EXPECT_EQ(big.use_count(), 1);
}

// The queue's bookkeeping of shared bytes is dropped once it has sat idle with nothing owed, and
// built again by the next shared write; bytes still owed keep it, and the order holds throughout.
TEST(SharedOutput, TheSharedBookkeepingGoesWhenIdleAndComesBack) {
  SmallPair pair;
  OutputQueue queue;
  const int fd = pair.conn->fd();
  const SharedBytes list = ManyLines(2000, 'q');
  std::string expected, got;
  for (int round = 0; round < 2; ++round) {
    queue.Append("212 before\r\n");
    queue.AppendShared(list);
    queue.Append("212 after\r\n");
    expected += "212 before\r\n" + *list + "212 after\r\n";
    ASSERT_TRUE(queue.Send(fd));
    ASSERT_GT(queue.Pending(), 0u);  // the socket took only part of it
    queue.ReleaseIfIdle();
    queue.ReleaseIfIdle();  // idle, but still owing: kept
    EXPECT_TRUE(queue.HoldsSharedState());
    for (int i = 0; i < 100000 && queue.Pending() > 0; ++i) {
      got += pair.ReadNow();
      ASSERT_TRUE(queue.Send(fd));
    }
    got += pair.ReadNow();
    EXPECT_EQ(list.use_count(), 1);
    queue.ReleaseIfIdle();
    EXPECT_FALSE(queue.HoldsSharedState());
    EXPECT_EQ(queue.CapacityBytes(), std::string().capacity());  // nothing held on the heap
  }
  EXPECT_EQ(got, expected);
  queue.AppendShared(list);
  queue.Clear(/*release=*/true);
  EXPECT_FALSE(queue.HoldsSharedState());
  EXPECT_EQ(list.use_count(), 1);
}

}  // namespace
}  // namespace korvane
