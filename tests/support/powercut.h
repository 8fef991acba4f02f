// Power-cut sweep: a recording workload runs on the in-memory card with
// every card write and flush logged; the sweep then rebuilds the card as a
// power loss could leave it at every point of the log and runs what the
// camera runs at its next start, checking that nothing durable was lost.
//
// Crash model. The writes between two flushes form an epoch. A power loss
// inside epoch e leaves every write of the epochs before e on the card
// (their flush completed) and any subset of the writes of epoch e, each of
// them whole or, for a write of several sectors, torn at a sector boundary
// (its first sectors landed, the rest not). A crash state is one such
// choice; the in-order cut after write n is the state whose subset is the
// epoch's writes up to n.
//
// What the recorder is promised is checked on the log itself: a file entry
// (file start, stop, deletion, recovery) and a GOP header are flushed
// before the call that wrote them returns.
//
// The model of a workload is taken from its log and its script: every GOP
// is a data write of 48 zero bytes and packets, then (the next write to
// that sector) its 48-byte header, and it belongs to the file whose list
// number its header carries. The checks compare the card after the next start with
// what the recorder was told was written (the packets sent, file by file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/engine_card.h"
#include "tests/support/memcard.h"
#include "vok/records/records.h"

namespace vok::test::powercut {

// Packet-data limit of every process of the sweep.
inline constexpr uint32_t kEdataSize = 524288;

// A file as the workload's script made it.
struct FileRec {
    uint8_t mode = 0;
    std::string name;
    uint32_t list = 0;               // list number (files started in the stream, this one included)
    uint32_t start_pos = 0;          // where its entry says it starts
    size_t entry_write = 0;          // log write index of its entry at file start
    size_t delete_write = SIZE_MAX;  // log write index of its deletion, if any
    std::vector<SentPacket> media;   // media packets sent (f_type 1 or 2), in order
};

// A GOP found in the log.
struct GopRec {
    uint8_t mode = 0;
    GopHeader header{};
    size_t data_write = 0;          // log write index of the data (48 zero bytes, then packets)
    size_t head_write = 0;          // log write index of the header
    std::vector<uint8_t> bytes;     // 48 + data_size bytes as they stand once both landed
    std::vector<SentPacket> media;  // its media packets, in order
};

// Drives the engine on a card whose log is on, as the recorder would, and
// keeps the script of what it did. Every process of the session begins
// with T_Check and T_Init(4, recover, kEdataSize).
class Session {
  public:
    // scale multiplies the length of the workloads that loop over files.
    explicit Session(MemCard &card, int scale = 1);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // A new process on the card (the one before it, if any, ended as the
    // last call left it).
    void Boot(int recover = 1);
    void Start(uint8_t mode, const std::string &name);
    void Send(uint8_t mode, const std::vector<SentPacket> &packets);
    void Stop(uint8_t mode);
    void Record(uint8_t mode, const std::string &name, const std::vector<SentPacket> &packets);
    void Delete(uint8_t mode, const std::string &name);
    // Ends the process cleanly: the packets waiting in T_Edata are written.
    void Shutdown();
    // Ends the process by a power loss: what T_Edata holds is lost.
    void Power_Off();

    int Scale() const { return scale_; }
    const std::vector<FileRec> &Files() const { return files_; }
    // Log size (events) at the return of every library call made.
    const std::vector<size_t> &Returns() const { return returns_; }
    // False once any step of the script failed; Error() says which.
    bool Ok() const { return error_.empty(); }
    const std::string &Error() const { return error_; }

  private:
    void Fail(const std::string &what);
    FileRec *Open_File(uint8_t mode);
    void Returned() { returns_.push_back(card_.log.size()); }

    MemCard &card_;
    int scale_;
    std::vector<FileRec> files_;
    int open_file_[4] = {-1, -1, -1, -1};
    bool booted_ = false;
    std::string error_;
    std::vector<size_t> returns_;
};

// A workload: a name, a card (zones shaped, log started at its base), and
// the script to run on it. last_mode is the stream the next start records
// its one more file on.
struct Workload {
    std::string name;
    uint8_t last_mode = 0;
    void (*prepare)(MemCard &card);  // shapes the zones before the log starts
    void (*script)(Session &session);
};

// How much of the crash space a sweep covers.
struct SweepSize {
    // Epochs of at most this many writes get every subset; larger ones
    // get `samples` random subsets besides the in-order cuts.
    int exhaustive_writes = 8;
    int samples = 10000;
    // Every epoch_stride-th epoch gets its subsets and torn writes; the
    // others only their in-order cuts. 1 covers every epoch.
    int epoch_stride = 1;
    // Length of the workloads that loop over files (Session::Scale).
    int scale = 1;
    // Bound of the calls of each start, and of the whole sweep (0: none).
    double state_timeout_s = 120.0;
};

// The size a sweep runs at: the long one when VOK_POWERCUT_LONG=1 is set.
SweepSize Size_From_Env();

struct SweepResult {
    size_t cut_points = 0;
    size_t crash_states = 0;
    size_t failures = 0;                // crash states with at least one failed check
    std::vector<std::string> messages;  // the first failures, with their state
    std::string setup_error;            // the workload itself or its model went wrong
};

// Runs the workload on a fresh card and sweeps its crash states.
SweepResult Sweep(const Workload &workload, const SweepSize &size);

// The line the sweep prints for a workload.
std::string Summary_Line(const std::string &workload, const SweepResult &r);

}  // namespace vok::test::powercut
