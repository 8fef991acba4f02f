// The planner: one background thread that plans (File_Data) the newest
// stopped files of each stream before a client asks for them, so that
// the first request for such a file's MP4 answers from the cache instead
// of walking the whole file first.
//
// It runs after start and whenever a listing shows the stopped files of a
// stream changed (and at least every kPlannerRepass), one file at a time,
// at a lower CPU priority, with reader handles of its own (as any client
// reads the card: never beside the recorder's lock), and between the GOPs
// of its walk it pauses while a request is at work.
#pragma once

#include <chrono>
#include <cstdint>

namespace vokserve {

// The newest stopped files planned of each stream: the event stream's
// first, then normal, parking and manual. With four streams within the
// file cache's bound (kCacheFiles), leaving room for the files clients ask.
inline constexpr unsigned kPlannedPerStream = 3;
inline constexpr auto kPlannerRepass = std::chrono::seconds(30);

// Starts the thread (once); false when it cannot be started.
bool Start_Planner(unsigned per_stream = kPlannedPerStream);

// Ends the thread: a walk under way stops at its next GOP. Safe to call
// when none runs.
void Stop_Planner();

// The files the planner's last whole pass found planned (the newest
// stopped files of each stream it looks at, in the file cache).
uint64_t Planned_Files();

// A request at work, for the time the object lives: the planner yields.
class RequestScope {
  public:
    RequestScope();
    ~RequestScope();
    RequestScope(const RequestScope &) = delete;
    RequestScope &operator=(const RequestScope &) = delete;
};

}  // namespace vokserve
