// The numbers of the stored-messages layer that were chosen rather than given, each with why it
// is what it is. The wire's own numbers are not here; the caps on stored messages are settings.
#pragma once

#include <chrono>
#include <cstddef>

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
// A failure that lasts is logged once per interval, so a broken disk cannot fill the log.
constexpr std::chrono::seconds kFailureLogInterval{10};

}  // namespace korvane
