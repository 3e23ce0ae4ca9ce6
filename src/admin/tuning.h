// The numbers of the operator's window that were chosen rather than given, each with why it is
// what it is. The limits the listener promises (64 KiB bodies, 8 KiB headers, 10 s a request, 64
// connections, an hour of 10-second samples) are given, and stay beside their code.
#pragma once

#include <chrono>
#include <cstddef>

namespace korvane::admin {

// --- the HTTP listener (admin/http_listener.cpp)
// Two threads answer every admin request: a scrape and a listing side by side, and a slow client
// on one costs the other nothing; the chat never waits on either.
constexpr unsigned kAdminThreads = 2;
// The library's memory for one connection, headers included: past 8 KiB the API answers 431 with
// a JSON body; only past this the library answers 431 on its own. 64 connections take 2 MiB at most.
constexpr std::size_t kConnectionMemoryBytes = 32 * 1024;

// --- health (admin/api.h)
// An idle loop turns every 250 ms (its sweep) and a worker sleeps between its runs, so a loop that
// has not turned for 5 s is stuck, not quiet; short enough for a watchdog of 10 s or more.
constexpr std::chrono::seconds kHealthStale{5};

// --- /v1/users (admin/api.cpp)
// Users read in one short hold of the users table: 256 entries are a few tens of KiB of JSON and
// a few microseconds of the lock.
constexpr std::size_t kUsersPage = 256;

}  // namespace korvane::admin
