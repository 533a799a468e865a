#ifndef COMM_SHORTPAUSE_H
#define COMM_SHORTPAUSE_H

#include <chrono>

// Pauses the calling thread for about `microseconds`.
//
// The links pause for 1, 2 or 50 microseconds between packets. A sleep that
// short is stretched by the kernel's timer slack and wake-up latency to tens
// of microseconds (a 2 us usleep lasts 30-90 us on a virtual machine), which
// would dominate every register round trip. Pauses up to 50 us therefore wait
// on the steady clock; longer ones sleep, with this thread's timer slack
// reduced to 1 ns the first time.
void shortPause(unsigned int microseconds);

// Pauses the calling thread until the steady clock reaches `end`; returns at
// once when it already has. Waits the same way as shortPause.
void pauseUntil(std::chrono::steady_clock::time_point end);

#endif
