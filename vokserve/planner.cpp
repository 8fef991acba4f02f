#include "planner.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vok/vok_layout.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "card_view.h"

namespace vokserve {
namespace {

// The pause between two GOPs of the planner's walk while a request is at
// work, and how often the planner looks for changed listings.
constexpr auto kYield = std::chrono::milliseconds(20);
constexpr auto kLook = std::chrono::milliseconds(250);
// Nice value of the planner's thread (0 is the workers').
constexpr int kNice = 10;

constexpr std::array<uint8_t, kStreams> kOrder = {VOK_MODE_EVENT, VOK_MODE_NORMAL, VOK_MODE_PARKING,
                                                  VOK_MODE_MANUAL};

std::atomic<int> g_requests{0};
std::atomic<uint64_t> g_planned{0};
std::atomic<bool> g_stop{false};
std::mutex g_lock;  // the thread's start and stop, and the wake-up
std::condition_variable g_wake;
pthread_t g_thread{};
bool g_running = false;  // under g_lock
unsigned g_per_stream = kPlannedPerStream;

// Asked before each GOP of the planner's walks.
bool Gate() {
    if (g_requests.load() > 0 && !g_stop.load()) {
        std::unique_lock<std::mutex> lock(g_lock);
        g_wake.wait_for(lock, kYield, [] { return g_stop.load(); });
    }
    return !g_stop.load();
}

// Plans the newest stopped files of each stream the listings found; with
// relist, lists the streams first (else what the requests' listings found).
void Plan_Pass(unsigned per_stream, bool relist) {
    std::string why;
    if (relist) {
        for (const uint8_t mode : kOrder) {
            std::vector<Listed> files;
            List_Stream(mode, files, why);
        }
    }
    uint64_t ready = 0;
    for (const uint8_t mode : kOrder) {
        unsigned taken = 0;
        for (const Listed &l : Newest_Stopped(mode)) {
            if (g_stop.load()) return;
            if (taken++ >= per_stream) break;
            if (Is_Cached(l) || File_Data(l, why) != nullptr) ready++;
        }
    }
    g_planned.store(ready);
}

void *Run(void *) {
    const unsigned per_stream = g_per_stream;
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kNice);
    Set_Walk_Gate(Gate);
    uint64_t seen = 0;
    bool first = true;
    auto last = std::chrono::steady_clock::now();
    while (!g_stop.load()) {
        const uint64_t changes = Listing_Changes();
        const auto now = std::chrono::steady_clock::now();
        const bool relist = first || now - last >= kPlannerRepass;
        if (relist || changes != seen) {
            first = false;
            if (relist) last = now;
            Plan_Pass(per_stream, relist);
            seen = Listing_Changes();  // the pass's own listings included
        }
        std::unique_lock<std::mutex> lock(g_lock);
        g_wake.wait_for(lock, kLook, [] { return g_stop.load(); });
    }
    Set_Walk_Gate(nullptr);
    return nullptr;
}

}  // namespace

bool Start_Planner(unsigned per_stream) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_running) return true;
    g_stop.store(false);
    g_per_stream = per_stream;
    g_running = pthread_create(&g_thread, nullptr, Run, nullptr) == 0;
    return g_running;
}

void Stop_Planner() {
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_stop.store(true);
        running = g_running;
        g_running = false;
    }
    g_wake.notify_all();
    if (running) pthread_join(g_thread, nullptr);
}

uint64_t Planned_Files() { return g_planned.load(); }

RequestScope::RequestScope() { g_requests.fetch_add(1); }
RequestScope::~RequestScope() { g_requests.fetch_sub(1); }

}  // namespace vokserve
