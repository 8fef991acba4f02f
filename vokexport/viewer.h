// The viewer pages of an export: index.html in each file's folder (both
// video tracks on one clock, the route, speed and G-sensor plots, the
// file's facts) and index.html above the file folders (one row per file).
// The pages are the web files' templates (web/file.html, web/card.html,
// carried by the program) with the data in them. Each page is one file
// with its script and style inline; it loads nothing from a network and
// works opened straight from the folder (file://).
//
// What a page shows comes from the card, so it goes into the page only as
// JSON inside <script type="application/json">, every string escaped so
// that the JSON is ASCII and holds no "<", ">" or "&": nothing from the
// card can end the script element or become markup; the page's script
// puts it into the document as text only.
//
// The G-sensor block is put in as stored (base64) and decoded by the page
// with the recorder's sample layout (15 bytes, little-endian): 0x5A, u32
// milliseconds since the file's start, i16 x (longitudinal), y (lateral)
// and z (vertical) in mg, u16 sample number, flags (bit 0: horizontal
// acceleration above 400 mg), XOR of bytes 0 to 13. Records that do not
// fit it are counted, not drawn, and their bytes' count is shown.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vokexport {

// One valid fix of the route and when in the file it came.
struct RoutePoint {
    double t = 0;  // seconds: track 0's frames before it at track 0's frame rate
    double lat = 0, lon = 0;
    bool has_speed = false;
    double speed_knots = 0;
    bool has_course = false;
    double course = 0;
};

struct PageTrack {
    uint64_t frames = 0, bytes = 0;  // exported frames and their bytes
    unsigned fps = 0;                // the entry's frame rate (0: none)
    bool mp4 = false;                // trackN.mp4 was written
};

struct FilePage {
    std::string name, stream, text;
    uint32_t start_time = 0;  // the entry's start time (seconds since 1970, UTC)
    bool complete = true;     // stopped by the recorder, not cut by a power loss
    std::string ended_at;     // where the export's walk ended
    std::array<PageTrack, 2> tracks;
    std::vector<RoutePoint> route;
    uint64_t gps_sentences = 0, no_fix = 0, refused = 0;
    std::vector<uint8_t> gsensor;  // gsensor.bin as written
    std::vector<std::string> warnings;
    std::string no_mp4;  // why there are no MP4s, with how to make them; empty when there are
};

struct CardRow {
    std::string name, stream;
    uint32_t start_time = 0;
    double seconds = 0;
    bool complete = true;
    std::string status;  // "exported", "incomplete", "kept" (an earlier export), "failed"
    bool page = false;   // NAME/index.html is there
    std::string thumb;   // the thumbnail's source in NAME/ (track0.mp4 or track1.mp4), or none
};

// The file's data as its page reads it: one JSON object, ASCII only,
// safe to stand inside a script element (a server answers it as the
// file's data for the same page).
std::string File_Page_Json(const FilePage &page);

// The file's page: the whole text of its index.html; empty when the
// program carries no file page template.
std::string File_Page_Html(const FilePage &page);

// Writes the file's page to path (replacing it). False with the reason in error.
bool Write_File_Page(const std::string &path, const FilePage &page, char *error, size_t cap);

// Writes the card page to path (replacing it). False with the reason in error.
bool Write_Card_Page(const std::string &path, const std::vector<CardRow> &rows, char *error,
                     size_t cap);

// The JSON string literal of bytes, quotes included, ASCII only: besides
// quote, backslash and control characters, "<", ">", "&" and every byte
// outside printable ASCII are \u00XX, so that the literal can stand inside
// a script element.
std::string Json_For_Script(const std::string &bytes);

}  // namespace vokexport
