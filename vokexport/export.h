// The export of one recorded file from the card into a folder of standard
// files: the file is played back through the library's reader and every
// packet goes to the file of its kind.
//
// The rooms: the walk of a file (walk.h), its output files (outputs.h),
// the publish of its folder (publish.h), info.json (info_json.h), the MP4
// and page steps (export_page.h); this file puts them together.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <vok/vok_layout.h>

#include "console.h"
#include "entry.h"
#include "publish.h"
#include "walk.h"

namespace vokexport {

struct ExportOptions {
    std::string out_dir = ".";
    bool mp4 = true;  // trackN.mp4 of each H.264 video track
    bool force = false;
    bool html = true;  // the viewer page, index.html, in the export's folder
};

enum class ExportStatus {
    kExported,    // everything the entry names was written
    kIncomplete,  // written, but part of the file could not be read or is missing
    kRefused,     // nothing written: the output exists (no --force) or the name is unsafe
    kFailed,      // the output could not be written or the card not read
};

// What an export of one file gave, for the card page.
struct ExportSummary {
    double seconds = 0;  // track 0's frames at its frame rate (track 1's without track 0)
    bool mp4 = false;    // track0.mp4 (or track1.mp4) was written
};

// Exports the file of stream mode described by entry (its list slot when
// known, else -1) into opt.out_dir/NAME/. packet is emptied: the walk
// needs no packet buffer. The library must have passed T_Check. summary,
// when given, receives what was exported.
ExportStatus Export_File(const Console &con, uint8_t mode, const FileEntry &entry, long slot,
                         const ExportOptions &opt, std::vector<uint8_t> &packet,
                         ExportSummary *summary = nullptr);

}  // namespace vokexport
