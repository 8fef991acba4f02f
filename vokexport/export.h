// The export of one recorded file from the card into a folder of standard
// files: the file is played back through the library's reader and every
// packet goes to the file of its kind.
//
// Where a file ends. A stopped file ends at its end marker (a one-byte "w"
// control packet); an end marker in front of the file's first packet is the
// previous file's, which the recorder writes into the next file's first
// GOP, and is passed over. A file cut by a power loss has no end marker:
// it ends where the stream's chain ends or where the reader sees the next
// file's GOPs; since the reader only tells files apart from the sixth GOP
// after the start on, a short cut file would run into the next file, so
// the export also stops at the next file's first packet (read from the
// next list slot's start position, when that entry is newer).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <vok/vok_layout.h>

#include "entry.h"

namespace vokexport {

struct ExportOptions {
    std::string out_dir = ".";
    bool mp4 = true;  // trackN.mp4 of each H.264 video track
    bool force = false;
    bool html = true;  // the viewer page, index.html, in the export's folder
};

struct Progress;  // progress.h

// Where messages go: out for the lines of what was written, err for
// progress, warnings and errors.
struct Console {
    std::FILE *out = stdout;
    std::FILE *err = stderr;
    // When set, every warning and error line (without "vokexport: ") is
    // also kept here, for the viewer page.
    std::vector<std::string> *warnings = nullptr;
    // When set, the live progress line on the terminal: told of the bytes
    // read, taken off the screen before each line; the per-file progress
    // lines are then left out.
    Progress *progress = nullptr;
};

enum class ExportStatus {
    kExported,    // everything the entry names was written
    kIncomplete,  // written, but part of the file could not be read or is missing
    kRefused,     // nothing written: the output exists (no --force) or the name is unsafe
    kFailed,      // the output could not be written or the card not read
};

// The largest GOP a card can hold, and so the largest packet: the reader's
// buffer and the packet buffer are this large.
inline constexpr uint32_t kMaxGopBytes = VOK_MAX_GOP_BYTES;

// One packet of a file as the reader handed it out; data points into the
// caller's buffer.
struct FilePacket {
    uint8_t track = 0, f_type = 0, p_type = 0;
    uint32_t size = 0, aux1 = 0;
    const uint8_t *data = nullptr;
};

// Where the walk of a file ended (see the top of this file).
enum class FileEnd {
    kEndMarker,  // the file's end marker
    kNextFile,   // the next file's first packet
    kChainEnd,   // the end of the stream's chain (the reader's end of record)
    kReadError,  // the seek to the file's start or a read failed
    kStopped,    // the caller's take asked to stop
};

// Plays the file of stream mode that entry e describes (its list slot when
// known, else -1) from its start to its end, handing each of its packets
// in turn to take(ctx, packet); a take that returns false ends the walk
// (kStopped). The walk is a reader handle of its own (T_Reader): one card
// transfer per GOP, each packet handed out in place (packet.data points
// into the reader's GOP buffer, valid during the take). The GOPs load into
// buf when it holds anything (a GOP larger than buf is passed over as the
// reader passes over damage), else into the reader's own buffer. Every
// packet comes whole, so too_large is left as it is. leave(ctx), when
// given, is called before each next GOP is loaded and once at the end:
// the packets taken since its last call stay valid until it returns (a
// take may keep pointers to them until then); one that returns false ends
// the walk (kStopped). The library must have passed T_Check.
FileEnd Walk_File(uint8_t mode, const FileEntry &e, long slot, std::vector<uint8_t> &buf,
                  bool (*take)(void *ctx, const FilePacket &p), void *ctx, uint32_t &too_large,
                  bool (*leave)(void *ctx) = nullptr);

// Creates the output folder (and the folders above it) when missing. False
// after an error line when it cannot be created or is no folder.
bool Make_Output_Folder(const Console &con, const std::string &dir);

// What an export of one file gave, for the card page.
struct ExportSummary {
    double seconds = 0;    // track 0's frames at its frame rate (track 1's without track 0)
    bool mp4 = false;      // track0.mp4 (or track1.mp4) was written
};

// Exports the file of stream mode described by entry (its list slot when
// known, else -1) into opt.out_dir/NAME/. packet is emptied: the walk
// needs no packet buffer. The library must have passed T_Check. summary,
// when given, receives what was exported.
ExportStatus Export_File(const Console &con, uint8_t mode, const FileEntry &entry, long slot,
                         const ExportOptions &opt, std::vector<uint8_t> &packet,
                         ExportSummary *summary = nullptr);

}  // namespace vokexport
