// Counts that each thread owns: the thread that counts is the only one that writes its block (a
// relaxed load and store, no locked instruction, no line shared between loops), and a reader sums
// every block when it is asked. A block of a thread that ends is folded into the retired sums, so
// a count never goes down while the process lives.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane {

// The slots, one space for the whole process so that no two areas share one.
namespace count_slot {
// One per client code 000-999 (the command table's codes; the rest are counted as kOtherCommand).
constexpr std::size_t kCommand = 0;
constexpr std::size_t kOtherCommand = 1000;   // no code, or one the protocol does not have
constexpr std::size_t kFailedCommand = 1001;  // a handler threw
// Command time, sampled (kDurationSampleEvery): buckets, then the sum in ns and the count.
constexpr std::size_t kDurationBuckets = 12;
constexpr std::size_t kDurationBucket = 1002;
constexpr std::size_t kDurationSumNs = kDurationBucket + kDurationBuckets;
constexpr std::size_t kDurationCount = kDurationSumNs + 1;
// Logins: accepted, then one per refusing rule (users/login_counts.h).
constexpr std::size_t kLoginResults = 8;
constexpr std::size_t kLogin = kDurationCount + 1;
// Connections: accepted, then closed by reason: the client, the server, the ban rule, the stop
// (app/chat_server.cpp).
constexpr std::size_t kConnectionAccepted = kLogin + kLoginResults;
constexpr std::size_t kCloseReasons = 4;
constexpr std::size_t kConnectionClosed = kConnectionAccepted + 1;
// Stored messages that left the list by delivery, and by expiry (app's worker runs).
constexpr std::size_t kStoredDelivered = kConnectionClosed + kCloseReasons;
constexpr std::size_t kStoredExpired = kStoredDelivered + 1;
// The net loops' traffic: lines queued to clients (a line each, every line of shared bytes),
// bytes the sockets took, bytes read from them.
constexpr std::size_t kLinesSent = kStoredExpired + 1;
constexpr std::size_t kBytesSent = kLinesSent + 1;
constexpr std::size_t kBytesReceived = kBytesSent + 1;
constexpr std::size_t kCount = kBytesReceived + 1;
}  // namespace count_slot

class ThreadCounts {
 public:
  // On the calling thread's own block (made at its first count).
  static void Add(std::size_t slot, uint64_t n = 1);
  // Every thread's count, and the retired ones, for slots [first, first + out.size()).
  static void Sum(std::size_t first, std::span<uint64_t> out);
  static uint64_t Sum(std::size_t slot);
};

}  // namespace korvane
