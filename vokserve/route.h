// The server's requests, parsed without touching the card: which resource
// a path names, and which bytes a Range header asks for. Pure functions
// over the request's text, bounded by it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vokserve {

enum class Resource : uint8_t {
    kNone,       // nothing here: 404
    kCard,       // /api/card
    kFiles,      // /api/files (the stream and page in the query)
    kFile,       // /api/files/NAME
    kDownload,   // /files/NAME/<one of the file's downloads>
    kPhonePage,  // /: the list of the card's files
    kFilePage,   // /files/NAME/: the file's page (its data from /api/files/NAME)
};

enum class Download : uint8_t {
    kTrack0Mp4,
    kTrack1Mp4,
    kRouteGpx,
    kGpsNmea,
    kGsensorBin,
    kInfoJson,
    kPlaylist,  // trackN.m3u8: the track as HLS, one fMP4 segment per GOP
    kInit,      // trackN/init.mp4: the segments' init segment
    kSegment,   // trackN/SEQ.m4s: segment SEQ (0 the first)
    kThumb0Mp4,
    kThumb1Mp4,  // thumbN.mp4: the track's first GOP as an MP4 of its own
};

struct Route {
    Resource resource = Resource::kNone;
    std::string name;  // the file's name as the path gives it (decoded)
    Download download = Download::kTrack0Mp4;
    unsigned track = 0;    // of kPlaylist, kInit and kSegment
    uint32_t segment = 0;  // of kSegment
};

// The longest path taken, before decoding.
inline constexpr size_t kMaxPath = 512;

// Decodes %XX escapes of a path. False when an escape is malformed or
// gives a control byte (NUL included), DEL or "/" (a name never holds one).
bool Decode_Path_Part(std::string_view raw, std::string &out);

// The resource of a request's path (the raw path, without the query).
Route Route_Of(std::string_view raw_path);

// The file name a download is saved under and its content type.
const char *Download_Name(Download d);
const char *Download_Type(Download d);

// The value of key in a query string ("a=1&b=2"), undecoded; false when absent.
bool Query_Value(std::string_view query, std::string_view key, std::string &value);

// A decimal of at most 9 digits; false for anything else.
bool Small_Number(std::string_view s, uint32_t &v);

enum class RangeKind : uint8_t {
    kWhole,  // no Range header, or one not taken (other units, several ranges, malformed): 200
    kPart,   // bytes [from, to): 206
    kUnsatisfiable,  // a range past the end: 416
};

struct ByteRange {
    RangeKind kind = RangeKind::kWhole;
    uint64_t from = 0, to = 0;
};

// The bytes a Range header asks of a resource of size bytes (RFC 9110:
// "bytes=first-last", "bytes=first-", "bytes=-suffix"; one range only).
ByteRange Parse_Range(const char *header, uint64_t size);

}  // namespace vokserve
