// The numbers of the stored-messages layer that were chosen rather than given, each with why it
// is what it is. The wire's own numbers are not here; the caps on stored messages are settings.
#pragma once

#include <chrono>
#include <cstddef>

#include "net/line_sink.h"

namespace korvane {

// --- the list a 467 asks for (stored/stored_commands.cpp)
// Lines formatted per hold of the list's lock, their bytes then written at once: the lock is
// never held across a write, and a long list costs the other commands a short wait per chunk.
constexpr std::size_t kListChunkLines = 64;

// --- the file's writer (stored/stored_writer.cpp)
// A commit that fails is tried again after a pause that doubles from the first to the longest:
// a full disk or a lost mount is retried soon, and no faster than twice a minute once it lasts.
constexpr std::chrono::milliseconds kFirstRetryPause{1000};
constexpr std::chrono::milliseconds kLongestRetryPause{30000};
// How often a commit also checks that the path still names the file (one stat): an operator who
// moves or deletes it is noticed within a second, at one stat a second.
constexpr std::chrono::milliseconds kPathCheckInterval{1000};
// While a command waits for its change, a failed commit is tried again this often (a tenth of
// the patience, but no faster than this): a disk that comes back within the patience is caught.
constexpr std::chrono::milliseconds kShortestRetryPause{5};
// How long a 468 or 469 waits for its change to be in the file before it fails: long enough for
// a disk that is being cleaned up, short enough that a client is not left hanging for long.
constexpr std::chrono::milliseconds kCommitPatience{10000};
// A failure that lasts is logged once per interval (and once when it starts and when it ends),
// so a broken disk cannot fill the log.
constexpr std::chrono::seconds kFailureLogInterval{60};

// --- delivery (stored/delivery.cpp)
// What one run may leave queued for one recipient, its own lines and what was there before:
// half the lag threshold, so a recipient who reads at all is never dropped by the lag rule (nor
// by the output cap) for what a run handed it. A mailbox of 200-byte messages drains at about
// 600 a run.
constexpr std::size_t kDeliveryShareBytes = kOutputLagBytes / 2;

}  // namespace korvane
