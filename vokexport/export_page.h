// The last steps of an export, inside its hidden folder before the
// publish: the MP4 of each video track and the viewer page.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "export.h"
#include "job.h"

namespace vokexport {

// What the MP4 wraps gave, for the viewer page.
struct Mp4s {
    std::array<bool, kMp4Tracks> written{};
    std::string missing;  // why there are none, and how to make them
};

// Wraps each exported video track into trackN.mp4 inside the hidden
// folder (work names it), before the export is put in place: every frame
// with its timestamps (mp4.h). An MP4 the writer said it made must be in
// the folder the export holds open. A track that is not H.264 with its
// parameter sets gets no MP4, and says so. False when a wrap failed (what
// it left is removed).
bool Make_Mp4s(Job &j, const std::string &work, Mp4s &made);

// The viewer page, index.html, in the hidden folder; false after an
// error line when it cannot be written.
bool Make_Page(Job &j, uint8_t mode, const Mp4s &made, const ExportOptions &opt);

}  // namespace vokexport
