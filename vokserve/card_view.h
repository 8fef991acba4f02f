// What the server reads of the card, through the library's reading
// interface only: the streams' listings, one file's entry, what its
// viewer page and downloads carry, and its tracks as MP4 byte ranges.
//
// The listing is one thread's at a time (the library's listing pair);
// the walks of the files use reader handles (T_Reader) of their own, so
// any number of clients read the card at once without waiting on one
// another. A file is walked once for its data and the places of its GOPs;
// an MP4 range is then read from the GOP that holds its first frame.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vok/vok.h>

#include "mp4/mp4.h"
#include "vokexport/entry.h"
#include "vokexport/mp4.h"
#include "vokexport/viewer.h"
#include "vokexport/walk.h"

namespace vokserve {

inline constexpr uint8_t kStreams = 4;
inline constexpr uint8_t kVideoTracks = 2;
// The most files one listing holds (the library's own bound).
inline constexpr uint32_t kMaxListed = 500;

// "event", "normal", "parking", "manual".
const char *Stream_Name(uint8_t mode);
// The stream of one of those words; -1 for anything else.
int Stream_Of_Word(std::string_view word);

enum class FileState : uint8_t {
    kComplete,      // stopped by the recorder
    kCut,           // never stopped (a power loss): its counts are what reached the card
    kRecording,     // the newest file of its stream while a recorder holds the card
    kRecordedOver,  // its entry is there, its recording is not
};
const char *State_Text(FileState s);

// One file of a stream's listing.
struct Listed {
    uint8_t mode = 0;
    uint32_t slot = 0;
    ListItem item{};
    vokexport::FileEntry entry;
    FileState state = FileState::kComplete;
};

// Names the card of the process (before anything else reads it): the
// library opens path read-only instead of the card device. -1 for an
// empty path.
int Use_Card(const std::string &path);

// Readies the library for playback (the card's check, the playback handle)
// when it is not yet; safe to call again. False when the card cannot be
// played back now (the reason in why).
bool Ready_Playback(std::string &why);

// The files of stream mode, newest first (at most kMaxListed). False when
// the card cannot be read at all.
bool List_Stream(uint8_t mode, std::vector<Listed> &out, std::string &why);

// The listed file of that exact name, looked up in the listing of the
// stream its first letter names. False when there is none.
bool Find_Listed(std::string_view name, Listed &out);

struct StreamFacts {
    uint32_t zone_kib = 0;  // the zone's size
    // The part of the zone recordings hold: from the oldest file's start to
    // the newest GOP's end; once the stream has wrapped (it records over its
    // oldest files), all of it.
    uint32_t used_kib = 0;
    bool wrapped = false;
    uint32_t files = 0;          // files listed whose recordings are on the card
    uint32_t recorded_over = 0;  // entries listed whose recordings are not
    uint64_t file_bytes = 0;     // their bytes (tracks 0 and 1, packet headers included)
};

struct CardFacts {
    std::string card;         // the card device or image
    uint64_t size_bytes = 0;  // the card's size; 0 when unknown
    int readable = -1;  // T_Check_Read: 1 a card of this library, 0 another header, -1 unreadable
    VOK_CARD_ID id{};   // the unit identity its header carries
    int identity = -1;  // T_Check_Detail: 0 this unit's, 1..4 the field that differs, -1 unreadable
    std::string identity_detail;
    int zone_table = -1;  // Check_Zone_Table: 0 sound, 1 by layout, 2 unusable, -1 unreadable
    std::string zone_table_detail;
    bool recorder = false;  // another program (a recorder) holds the card lock
    bool io_error = false;  // a card transfer of this process failed since it started
    std::array<StreamFacts, kStreams> streams{};
};

CardFacts Card_Facts();

// A video track's MP4, planned once from the file's frames.
struct TrackData {
    uint64_t frames = 0;    // frame packets of the track
    uint64_t bytes = 0;     // their payload bytes (the elementary stream)
    unsigned fps = 0;       // the entry's rate (0: none stored)
    bool playable = false;  // layout holds the MP4
    std::string why;        // why not, when not
    bool reordered = false;
    mp4::Layout layout;
    // The thumbnail: the first GOP's frames as an MP4 of their own (its
    // frames are the track's first ones, read as the whole track's are).
    bool thumb_playable = false;
    mp4::Layout thumb;
    // What the walk learned of each frame (in decoding order), so that a
    // download sends the frames as they lie in the loaded GOP without
    // searching them for their NAL units again: its packet's bytes, and
    // its NAL units (where each begins in the packet and its bytes, as the
    // MP4 writer finds them), those of frame i from nal_first[i] to
    // nal_first[i + 1].
    struct Nal {
        uint32_t at = 0;
        uint32_t bytes = 0;
    };
    std::vector<uint32_t> packet_bytes;
    std::vector<uint32_t> nal_first{0};
    std::vector<Nal> nals;
};

// Everything the file's page and downloads carry, read once.
struct FileData {
    Listed listed;
    std::array<TrackData, kVideoTracks> tracks;
    std::string nmea;  // gps.nmea: the GPS sentences, one a line
    std::string gpx;   // route.gpx; empty without a valid fix
    std::vector<vokexport::RoutePoint> route;
    uint64_t gps_sentences = 0, no_fix = 0, refused = 0;
    std::vector<uint8_t> gsensor;  // the G-sensor block as stored
    std::vector<uint8_t> user;     // the last user data
    bool has_user = false;
    std::string ended_at;  // "end marker", "next file", "end of chain", "read error"
    // Where each GOP of the walk lies on the card and the frames of each
    // video track before it: an MP4 range is read from the GOP it needs.
    struct Gop {
        uint32_t pos = 0;
        uint32_t bytes = 0;  // its packets' bytes
        std::array<uint32_t, kVideoTracks> first{};
    };
    std::vector<Gop> gops;
    // Where the card holds the file up to: the sector behind its newest GOP,
    // its G-sensor block's GOP (written when the file is stopped) included.
    uint32_t end_pos = 0;
};

// The file's data, from a small cache while the file stays as it was read
// (a file being recorded is read afresh). Null when its walk could not
// begin (why says so).
std::shared_ptr<const FileData> File_Data(const Listed &l, std::string &why);

// Whether the file's data, as the file now is, is in that cache.
bool Is_Cached(const Listed &l);

// The files the cache holds at most.
inline constexpr size_t kCacheFiles = 16;

// A walk of a file by File_Data on the calling thread asks gate before
// each GOP when one is set (nullptr: none); false ends the walk, and the
// file's data is neither kept nor handed out.
using Walk_Gate = bool (*)();
void Set_Walk_Gate(Walk_Gate gate);

// Counts the listings that found a stream's stopped files other than the
// listing before had them (a file stopped, deleted or recorded over).
uint64_t Listing_Changes();

// The newest stopped files (complete or cut) of stream mode as the last
// listing that walked the card found them, newest first (at most 8).
std::vector<Listed> Newest_Stopped(uint8_t mode);

// Buffers kept for the downloads: a few sets of a reader's GOP buffer and
// a gather buffer. A download takes a set at its first read and gives it
// back when its reader goes, so that its buffers' pages are resident
// already (a fresh buffer costs a page fault a page). When every set is
// taken, the reader allocates its own, as one that keeps nothing.
struct KeptBuffers;
inline constexpr size_t kKeptBufferSets = 4;

// One client's reading of a track's MP4: a reader handle of its own.
struct Mp4Reader {
    T_Reader reader{};
    bool open = false;    // the handle walks the file
    bool loaded = false;  // a GOP is loaded
    uint32_t next = 0;    // the track's frame the walk comes to next
    // The index in FileData::gops of the GOP loaded (while loaded), and a
    // card handle of the library's sector I/O for the read-ahead hint of
    // the GOP behind it (0: none yet, -1: none to be had).
    size_t gop = 0;
    int hint_handle = 0;
    // The kept set this reader holds (null: none, or not yet asked for).
    KeptBuffers *kept = nullptr;
    bool kept_asked = false;
    // Small pieces of the MP4 (box headers, NAL lengths, small NAL units)
    // gathered here for one large write; frames' large NAL units go out
    // from the loaded GOP as they lie.
    std::vector<uint8_t> gather;
    // The frame handed out last, while its GOP stays loaded: a range that
    // begins inside it is served without reading its GOP again.
    bool have_last = false;
    uint32_t last = 0;
    std::span<const uint8_t> last_au;
    Mp4Reader() = default;
    Mp4Reader(const Mp4Reader &) = delete;
    Mp4Reader &operator=(const Mp4Reader &) = delete;
    ~Mp4Reader();
};

// The kept sets made so far (at most kKeptBufferSets) and those now taken;
// for tests and measuring.
struct KeptCount {
    size_t made = 0;
    size_t taken = 0;
};
KeptCount Kept_Buffers();

// Where a download's bytes go: write(ctx, p, n) is true when all n bytes
// were taken (false: the client went away).
struct Mp4Writer {
    bool (*write)(void *ctx, const uint8_t *p, size_t n) = nullptr;
    void *ctx = nullptr;
};

enum class SendResult : uint8_t {
    kDone,
    kWriteFailed,  // the writer refused bytes
    kReadFailed,  // the card could not give a frame, or gave another one than planned (why says so)
};

// Sends bytes [from, to) of track's MP4 (to clipped to its size; with
// thumb, of the track's thumbnail) to w, as the frames lie in the GOPs the
// reader loads: large NAL units straight from the loaded GOP, the rest
// gathered into writes of up to kGatherBytes. While one GOP's frames go
// out, the card is told to read the next GOP (a read-ahead hint).
inline constexpr size_t kGatherBytes = 256u << 10;
inline constexpr size_t kDirectBytes = 64u << 10;
SendResult Send_Mp4(const FileData &d, unsigned track, bool thumb, uint64_t from, uint64_t to,
                    Mp4Reader &r, Mp4Writer w, std::string &why);

// Appends bytes [from, to) of track's MP4 (to clipped to its size) to out;
// with thumb, of the track's thumbnail. False when the card could not give
// a frame or gave another one than the one planned (why says so).
bool Read_Mp4(const FileData &d, unsigned track, bool thumb, uint64_t from, uint64_t to,
              Mp4Reader &r, std::vector<uint8_t> &out, std::string &why);

}  // namespace vokserve
