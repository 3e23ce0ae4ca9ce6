// The C library's heap: its thresholds fixed at start, its free pages given back now and then.
// Under a sanitizer the heap is the sanitizer's own, and these calls would reach a C library heap
// that was never set up, whose first set-up is not safe from two threads at once (a trim from two
// loops at the same moment brought a thread's exit down): there they do nothing.
#pragma once

namespace korvane {

// Blocks above 128 KiB come from the system and go back to it, and a freed big block no longer
// raises the thresholds (each loop's heap would then keep that much free memory at its end).
void FixHeapThresholds();
// Gives the heap's free pages back to the system.
void TrimHeap();

}  // namespace korvane
