// The one instance of the library's state, each room's accessor of its
// part, and the tests' reset.
#include "vok/state.h"

#include <new>

namespace vok {

// Not const: the one record every mutable global of the library lives in.
// Built at compile time (constinit): a program's start runs no code for it
// and touches none of its pages, so the parts a program never uses (the
// position search's and the listing's read buffers in vokexport, say) cost
// it no memory. A part whose start value needs code breaks the build here.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
constinit Library lib;

ClockState &Clock_State() { return lib.clock; }
CardIoState &Card_Io_State() { return lib.card_io; }
CardLockState &Card_Lock_State() { return lib.card_lock; }
ListRegionState &List_Region_State() { return lib.list_region; }
PositionState &Position_State() { return lib.position; }
IdentityState &Identity_State() { return lib.identity; }
EngineState &Engine_State() { return lib.engine; }
ReadersState &Readers_State() { return lib.readers; }
ZoneState &Zone_State() { return lib.zones; }
StreamsState &Streams_State() { return lib.streams; }
PartitionState &Partition_State() { return lib.partition; }

void Library_Testing_Reset() {
    Drop_T_Edata();
    Card_Lock_Release();
    // What the test set up for the process outlives the reset: the clock's
    // hooks, the card backend and the card path.
    const ClockState clock = lib.clock;
    const CardOps *const ops = lib.card_io.ops;
    const bool read_only = lib.card_io.read_only.load();
    std::array<char, kCardPathBytes> path{};
    {
        MutexLock hold(lib.card_io.path_mutex);
        path = lib.card_io.path;
    }
    // The record is built anew in place: every part gets its start value
    // from its one definition.
    lib.~Library();
    new (&lib) Library();
    lib.clock = clock;
    lib.card_io.ops = ops;
    lib.card_io.read_only.store(read_only);
    MutexLock hold(lib.card_io.path_mutex);
    lib.card_io.path = path;
}

}  // namespace vok
