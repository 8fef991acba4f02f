/*
 * Answers each HTTP request on a civetweb worker thread: Handle checks the password, the method
 * and the path, looks the recording up, and passes on to a function that sends JSON, a page, a
 * playlist or MP4 bytes. Small bodies are built whole in memory and leave through Send_Body. MP4
 * bytes leave piece by piece through Write_Out, after Start_Part has settled the range and sent
 * the head. Handlers return the HTTP status they answered with, and that nonzero value tells
 * civetweb that the request is done. The workers share g_options, which Start_Server sets before
 * they start.
 */
#include "server.h"

#include <civetweb.h>

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include "card_view.h"
#include "json.h"
#include "planner.h"
#include "route.h"
#include "web/web_files.h"

namespace vokserve {
namespace {

// Caps of the server (civetweb's options). A worker serves one connection
// at a time, from the request's first byte to the response's last, and
// civetweb starts them all at once (100 KiB stacks, the buffers on the
// heap): enough of them that 50 connections which send nothing leave
// workers free for the next requests; beyond them, connections wait in
// the queue and the listen backlog.
constexpr const char *kThreads = "64";
constexpr const char *kQueue = "64";  // accepted connections waiting for a worker
constexpr const char *kBacklog = "64";
constexpr const char *kRequestBytes = "8192";  // request line and headers
// The request line and headers must all have come this long after the
// connection's first byte was awaited (a client sending a byte a second is
// dropped at the first byte past it); also the longest a response's write
// waits on a client that reads nothing (a paused player then asks again
// with a range).
constexpr const char *kRequestTimeoutMs = "5000";
// Files listed by /api/files when the query gives no limit; a limit that is given may go up to
// kMaxListed.
constexpr uint32_t kDefaultLimit = 50;

// Points at the caller's options and is no copy, so they must outlive the server: the workers read
// the password file's path and the log from them while requests run.
const ServerOptions *g_options = nullptr;

// A status that a handler newly sends needs its case here, or the status line reads "Error";
// clients go by the number, so that is a matter of looks.
const char *Status_Text(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

// The status line and headers, with the exact length of the body.
void Send_Head(mg_connection *c, int status, const char *type, uint64_t length,
               const std::string &extra) {
    std::string h = "HTTP/1.1 ";
    h += std::to_string(status);
    h += ' ';
    h += Status_Text(status);
    h += "\r\nContent-Type: ";
    h += type;
    // For a HEAD request this is the length a GET would have sent, though no body follows.
    h += "\r\nContent-Length: ";
    h += std::to_string(length);
    // One request per connection, in step with enable_keep_alive being off. A body cut short is
    // noticed because the connection closes before Content-Length is reached.
    h += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    // extra holds whole header lines, each ending in CRLF, because the next append is the blank
    // line that ends the head.
    h += extra;
    h += "\r\n";
    mg_write(c, h.data(), h.size());
}

bool Is_Head(mg_connection *c) {
    return std::strcmp(mg_get_request_info(c)->request_method, "HEAD") == 0;
}

// Sends the head and, unless the request is a HEAD, the body. It returns the status so that a
// handler can answer and finish in one return statement.
int Send_Body(mg_connection *c, int status, const char *type, const std::string &body,
              const std::string &extra = "") {
    Send_Head(c, status, type, body.size(), extra);
    if (!Is_Head(c)) mg_write(c, body.data(), body.size());
    return status;
}

int Send_Json(mg_connection *c, int status, const std::string &json,
              const std::string &extra = "") {
    return Send_Body(c, status, "application/json", json, extra);
}

int Send_Error(mg_connection *c, int status, std::string_view message,
               const std::string &extra = "") {
    return Send_Json(c, status, Json_Error(message), extra);
}

// Takes t as seconds since 1970 and writes it as UTC: 0 gives 1970-01-01T00:00:00Z. It uses
// gmtime_r because several workers format times at once and gmtime shares one buffer.
std::string Iso_Time(uint32_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    char b[32] = "";
    if (gmtime_r(&tt, &tm) != nullptr) std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return b;
}

double Seconds(const vokexport::FileEntry &e) {
    const unsigned fps = e.frame_rate[0];
    return fps == 0 ? 0.0 : static_cast<double>(e.frame[0]) / fps;
}

// The members of a listed file.
void Put_Listed(Json &j, const Listed &l) {
    // Writes into an object the caller has opened and will close. Api_Files and Api_File both use
    // it, so a recording has the same members in the list and on its own.
    const vokexport::FileEntry &e = l.entry;
    j.Key("name").String(e.name);
    j.Key("stream").String(Stream_Name(l.mode));
    j.Key("start_time").String(Iso_Time(e.start_time));
    j.Key("duration").Number(Seconds(e));
    j.Key("frames").Open_Array().Uint(e.frame[0]).Uint(e.frame[1]).Close_Array();
    j.Key("fps").Open_Array().Uint(e.frame_rate[0]).Uint(e.frame_rate[1]).Close_Array();
    j.Key("bytes").Open_Array().Uint(e.size[0]).Uint(e.size[1]).Close_Array();
    j.Key("total_size").Uint(l.item.total_size);
    j.Key("state").String(State_Text(l.state));
}

int Api_Card(mg_connection *c) {
    const CardFacts f = Card_Facts();
    Json j;
    j.Open_Object();
    j.Key("card").String(f.card);
    j.Key("size_bytes").Uint(f.size_bytes);
    // Only the value 1 counts as readable; anything else is reported as false.
    j.Key("readable").Bool(f.readable == 1);
    j.Key("identity").Open_Object();
    j.Key("company")
        .String(f.id.company)
        .Key("date")
        .String(f.id.date)
        .Key("version")
        .String(f.id.version);
    j.Key("model").String(f.id.model).Key("serial").String(f.id.serial);
    // For identity, and for zone_table below, 0 is the good result; the detail text goes out in
    // either case.
    j.Key("matches").Bool(f.identity == 0).Key("detail").String(f.identity_detail);
    j.Close_Object();
    j.Key("zone_table").Open_Object();
    j.Key("sound").Bool(f.zone_table == 0).Key("detail").String(f.zone_table_detail);
    j.Close_Object();
    j.Key("recorder_holds_card").Bool(f.recorder);
    j.Key("io_error").Bool(f.io_error);
    j.Key("planned").Uint(Planned_Files());
    j.Key("streams").Open_Array();
    for (uint8_t m = 0; m < kStreams; m++) {
        const StreamFacts &s = f.streams[m];
        j.Open_Object();
        j.Key("stream").String(Stream_Name(m));
        // Zones only where a table (or the layout standing in for it) gives them.
        const bool zones = f.zone_table == 0 || f.zone_table == 1;
        if (zones) {
            j.Key("zone_kib").Uint(s.zone_kib);
        } else {
            // Null and not 0, so that a client can tell an unknown zone from an empty one.
            j.Key("zone_kib").Null();
        }
        j.Key("files").Uint(s.files);
        j.Key("recorded_over").Uint(s.recorded_over);
        if (zones) {
            j.Key("used_kib").Uint(s.used_kib);
            // Percent to one decimal: 1 KiB used of 3 gives 333.3, rounded to 333, then 33.3. The
            // 1000.0 keeps the sum in floating point, and a zone of size 0 is answered with 0.0
            // before the division.
            j.Key("used_percent")
                .Number(s.zone_kib == 0 ? 0.0 : std::round(1000.0 * s.used_kib / s.zone_kib) / 10);
        } else {
            j.Key("used_kib").Null().Key("used_percent").Null();
        }
        j.Key("wrapped").Bool(s.wrapped);
        j.Key("file_bytes").Uint(s.file_bytes);
        j.Close_Object();
    }
    j.Close_Array();
    j.Close_Object();
    return Send_Json(c, 200, j.Text());
}

// Lists one page of one stream. The stream is required; offset and limit keep their defaults when
// absent, but a value that is present and malformed is answered 400 and not ignored.
int Api_Files(mg_connection *c) {
    const char *q = mg_get_request_info(c)->query_string;
    const std::string_view query = q != nullptr ? q : "";
    std::string word, number;
    if (!Query_Value(query, "stream", word)) {
        return Send_Error(c, 400, "stream=event|normal|parking|manual is needed");
    }
    const int mode = Stream_Of_Word(word);
    if (mode < 0) return Send_Error(c, 400, "stream must be event, normal, parking or manual");
    uint32_t offset = 0, limit = kDefaultLimit;
    if (Query_Value(query, "offset", number) && !Small_Number(number, offset)) {
        return Send_Error(c, 400, "offset must be a number");
    }
    if (Query_Value(query, "limit", number) &&
        (!Small_Number(number, limit) || limit > kMaxListed)) {
        // The text spells the cap out, so a change of kMaxListed has to be made here as well.
        return Send_Error(c, 400, "limit must be a number from 0 to 500");
    }
    std::vector<Listed> files;
    std::string why;
    // The whole stream is listed first and the page is cut from it below.
    if (!List_Stream(static_cast<uint8_t>(mode), files, why)) {
        return Send_Error(c, 503, why.empty() ? "the card cannot be read" : why);
    }
    Json j;
    j.Open_Array();
    // Offset 50 with limit 50 gives entries 50 to 99. An offset past the end or a limit of 0 gives
    // an empty array, not an error.
    for (size_t i = offset; i < files.size() && i < size_t{offset} + limit; i++) {
        j.Open_Object();
        Put_Listed(j, files[i]);
        j.Close_Object();
    }
    j.Close_Array();
    return Send_Json(c, 200, j.Text());
}

// The export's page data of a file.
vokexport::FilePage Page_Of(const FileData &d) {
    vokexport::FilePage p;
    const vokexport::FileEntry &e = d.listed.entry;
    p.name = e.name;
    p.stream = Stream_Name(d.listed.mode);
    p.text = e.text;
    p.start_time = e.start_time;
    p.complete = vokexport::Is_Complete(e);
    p.ended_at = d.ended_at;
    for (unsigned t = 0; t < kVideoTracks; t++) {
        p.tracks[t].frames = d.tracks[t].frames;
        p.tracks[t].bytes = d.tracks[t].bytes;
        p.tracks[t].fps = d.tracks[t].fps;
        p.tracks[t].mp4 = d.tracks[t].playable;
    }
    p.route = d.route;
    p.gps_sentences = d.gps_sentences;
    p.no_fix = d.no_fix;
    p.refused = d.refused;
    p.gsensor = d.gsensor;
    // The reason is given only when neither track plays, and track 0's then stands for both.
    if (!d.tracks[0].playable && !d.tracks[1].playable) p.no_mp4 = d.tracks[0].why;
    return p;
}

// Builds the entry's JSON object by letting Put_Entry_Json print into a memory stream. The object
// is opened and closed by hand around it, with mode and slot as the first members.
std::string Entry_Json(const FileData &d) {
    char *text = nullptr;
    size_t bytes = 0;
    FILE *f = open_memstream(&text, &bytes);
    // Still valid JSON, which matters because Api_File inserts the result unquoted.
    if (f == nullptr) return "{}";
    std::fprintf(f, "{\n  \"mode\": %u,\n  \"slot\": %" PRIu32 ",\n", d.listed.mode, d.listed.slot);
    vokexport::Put_Entry_Json(f, d.listed.entry, "  ");
    // The stream must be closed before text and bytes are read: open_memstream brings them up to
    // date only on a flush or close.
    std::fclose(f);
    std::string s(text != nullptr ? text : "", bytes);
    // After the close the buffer belongs to the caller, hence the free once it is copied.
    std::free(text);
    // Every member ends with a comma: the last one's goes.
    while (!s.empty() && (s.back() == '\n' || s.back() == ',')) s.pop_back();
    // If the last member printed were "slot": 3 with its comma and newline, both are gone by now
    // and the brace lands on a line of its own.
    s += "\n}";
    return s;
}

// The path under which a recording's page and downloads are reached; it ends in a slash so that
// callers just append the download's name.
std::string Url_Base(const std::string &name) {
    std::string u = "/files/";
    u += name;
    u += '/';
    return u;
}

// Everything the file page needs in one object: the listed members, the raw entry, the page data,
// then the tracks and downloads with their URLs.
int Api_File(mg_connection *c, const Listed &l) {
    std::string why;
    const std::shared_ptr<const FileData> d = File_Data(l, why);
    // A recording that is listed but whose data cannot be had is a 503, not a 404: the name itself
    // was found.
    if (d == nullptr) return Send_Error(c, 503, why);
    Json j;
    j.Open_Object();
    Put_Listed(j, l);
    // Raw, here and for the page, because the text is JSON already and String would turn it into
    // one quoted string.
    j.Key("entry").Raw(Entry_Json(*d));
    j.Key("page").Raw(vokexport::File_Page_Json(Page_Of(*d)));
    j.Key("tracks").Open_Array();
    for (unsigned t = 0; t < kVideoTracks; t++) {
        const TrackData &td = d->tracks[t];
        j.Open_Object();
        j.Key("track").Uint(t).Key("frames").Uint(td.frames).Key("fps").Uint(td.fps);
        // Only a playable track gets URLs; otherwise mp4 is null and why says the reason. The
        // thumbnail has a condition of its own, so a track can play and yet list no thumb.
        if (td.playable) {
            std::string url = Url_Base(l.entry.name);
            url += t == 0 ? "track0.mp4" : "track1.mp4";
            j.Key("mp4").String(url).Key("mp4_bytes").Uint(td.layout.total_bytes);
            std::string hls = Url_Base(l.entry.name);
            hls += t == 0 ? "track0.m3u8" : "track1.m3u8";
            j.Key("hls").String(hls);
            if (td.thumb_playable) {
                std::string thumb = Url_Base(l.entry.name);
                thumb += t == 0 ? "thumb0.mp4" : "thumb1.mp4";
                j.Key("thumb").String(thumb);
            }
            // Ticks over ticks per second: a duration of 5400 at a timescale of 90 is 60 seconds.
            j.Key("duration")
                .Number(td.layout.timescale == 0
                            ? 0.0
                            : static_cast<double>(td.layout.duration) / td.layout.timescale);
        } else {
            j.Key("mp4").Null().Key("why").String(td.why);
        }
        j.Close_Object();
    }
    j.Close_Array();
    // These four are listed for every file without a look at their content; one with nothing in it
    // answers 404 when fetched.
    j.Key("downloads").Open_Array();
    for (const Download k :
         {Download::kRouteGpx, Download::kGpsNmea, Download::kGsensorBin, Download::kInfoJson}) {
        std::string url = Url_Base(l.entry.name);
        url += Download_Name(k);
        j.String(url);
    }
    j.Close_Array();
    j.Close_Object();
    return Send_Json(c, 200, j.Text());
}

// The name a download is saved under: the recording's name and what it is.
std::string Disposition(const Listed &l, Download k, bool inline_use) {
    // The name ends up inside a quoted header value, where a quote would end it early. A name with
    // a quote or semicolon, or one that Safe_Name refuses, is replaced by "recording".
    const char *why = nullptr;
    std::string saved = vokexport::Safe_Name(l.entry.name, &why) &&
                                l.entry.name.find_first_of("\";") == std::string::npos
                            ? l.entry.name
                            : std::string("recording");
    saved += '_';
    saved += Download_Name(k);
    std::string h = "Content-Disposition: ";
    // Inline lets a browser play the video in place, while attachment makes it save the file.
    h += inline_use ? "inline" : "attachment";
    h += "; filename=\"";
    h += saved;
    h += "\"\r\n";
    return h;
}

// A response body's writes to the connection.
struct Connection_Out {
    mg_connection *c;
    // Bytes written so far, kept so that a failed read can be logged with the position it stopped
    // at.
    uint64_t sent;
};

// The callback through which Send_Mp4 delivers its bytes; ctx is the Connection_Out of this
// request.
bool Write_Out(void *ctx, const uint8_t *p, size_t n) {
    Connection_Out &o = *static_cast<Connection_Out *>(ctx);
    // A short write counts as a failure, as the client has gone or has stopped reading. Such a
    // piece is not added to sent.
    if (mg_write(o.c, p, n) != static_cast<int>(n)) return false;
    o.sent += n;
    return true;
}

// Answers the head of a resource of length bytes, ranges answered: false
// when nothing more is to be sent (a range that cannot be met, answered
// 416 into *status, or a HEAD request); else r holds the bytes to send.
bool Start_Part(mg_connection *c, uint64_t length, const char *type, const std::string &disposition,
                ByteRange &r, int *status) {
    // The code below takes the length from r.to - r.from for a whole answer too, so it relies on
    // Parse_Range giving 0 and length when there is no range.
    r = Parse_Range(mg_get_header(c, "Range"), length);
    std::string extra = "Accept-Ranges: bytes\r\n";
    extra += disposition;
    if (r.kind == RangeKind::kUnsatisfiable) {
        // A 416 names the full size, so that the client can ask again with a range that fits.
        std::string cr = "Content-Range: bytes */";
        cr += std::to_string(length);
        cr += "\r\n";
        cr += extra;
        *status = Send_Error(c, 416, "the range lies past the end", cr);
        return false;
    }
    *status = 200;
    if (r.kind == RangeKind::kPart) {
        *status = 206;
        extra += "Content-Range: bytes ";
        extra += std::to_string(r.from);
        extra += '-';
        // r.to is one past the last byte but the header names the last byte itself: [0, 100) of
        // 5000 bytes is written as 0-99/5000.
        extra += std::to_string(r.to - 1);
        extra += '/';
        extra += std::to_string(length);
        extra += "\r\n";
    }
    Send_Head(c, *status, type, r.to - r.from, extra);
    // A HEAD request gets the same head, range included, and stops here.
    return !Is_Head(c);
}

// Bytes [base, base + length) of the track's MP4 as one resource (the
// whole file, its init segment or one of its fragments), ranges answered.
int Send_Mp4_Part(mg_connection *c, const Listed &l, const FileData &d, unsigned track, bool thumb,
                  uint64_t base, uint64_t length, const char *type,
                  const std::string &disposition) {
    ByteRange r;
    int status = 0;
    // Past this point the head is out, so the status can no longer change whatever happens to the
    // body.
    if (!Start_Part(c, length, type, disposition, r, &status)) return status;
    Mp4Reader reader;
    Connection_Out out{c, 0};
    std::string why;
    // The range counts from the start of the resource, the reader from the start of the MP4. For a
    // segment at base 10000, a range of [0, 500) reads bytes 10000 to 10500, the end not included.
    const SendResult sent =
        Send_Mp4(d, track, thumb, base + r.from, base + r.to, reader, {Write_Out, &out}, why);
    if (sent == SendResult::kReadFailed) {
        // The connection closes short of its length: the client sees the cut.
        std::fprintf(g_options->log, "vokserve: %s track %u: stopped at byte %" PRIu64 ": %s\n",
                     l.entry.name.c_str(), track, base + r.from + out.sent, why.c_str());
        std::fflush(g_options->log);
    }
    return status;  // kWriteFailed: the client went away
}

// The track's whole MP4 as one resource. This overload answers a request; the one called in
// Send_Mp4_Part takes the FileData first and produces the bytes.
int Send_Mp4(mg_connection *c, const Listed &l, const FileData &d, unsigned track) {
    const TrackData &td = d.tracks[track];
    if (!td.playable) return Send_Error(c, 404, td.why);
    const Download k = track == 0 ? Download::kTrack0Mp4 : Download::kTrack1Mp4;
    return Send_Mp4_Part(c, l, d, track, false, 0, td.layout.total_bytes, "video/mp4",
                         Disposition(l, k, true));
}

// The track's first GOP as an MP4 of its own: the list's thumbnail.
int Send_Thumb(mg_connection *c, const Listed &l, const FileData &d, unsigned track) {
    const TrackData &td = d.tracks[track];
    if (!td.playable) return Send_Error(c, 404, td.why);
    if (!td.thumb_playable)
        return Send_Error(c, 404, "the track's first GOP makes no MP4 of its own");
    const Download k = track == 0 ? Download::kThumb0Mp4 : Download::kThumb1Mp4;
    // The thumbnail has a layout of its own, so its positions count from 0 in that small MP4 and
    // not in the track's.
    return Send_Mp4_Part(c, l, d, track, true, 0, td.thumb.total_bytes, "video/mp4",
                         Disposition(l, k, true));
}

// The track as an HLS playlist: the init segment, then one segment per
// GOP; a file being recorded lists what is on the card so far and no end.
int Send_Playlist(mg_connection *c, const Listed &l, const FileData &d, unsigned track) {
    const TrackData &td = d.tracks[track];
    if (!td.playable) return Send_Error(c, 404, td.why);
    const mp4::Layout &lay = td.layout;
    // Frames per second out of the timescale: a timescale of 30 times kTicksPerFrame gives 30.
    const double fps = static_cast<double>(lay.timescale) / mp4::kTicksPerFrame;
    // Starts at 1 so that a track without fragments still announces a target duration above zero.
    uint32_t longest = 1;
    for (const mp4::FragmentPlace &f : lay.fragments)
        longest = f.count > longest ? f.count : longest;
    const char *dir = track == 0 ? "track0" : "track1";
    std::string m = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:";
    // HLS wants a whole number of seconds that no segment exceeds, hence the rounding up: a
    // longest GOP of 45 frames at 30 fps is 1.5 s and gives 2.
    m += std::to_string(static_cast<uint64_t>(std::ceil(longest / fps)));
    m += "\n#EXT-X-MEDIA-SEQUENCE:0\n";
    // EVENT tells players that segments may still be added at the end, VOD that the list will not
    // change.
    m += l.state == FileState::kRecording ? "#EXT-X-PLAYLIST-TYPE:EVENT\n"
                                          : "#EXT-X-PLAYLIST-TYPE:VOD\n";
    // The URIs are relative to the playlist's own address, so track0/init.mp4 resolves beside it
    // under /files/NAME/.
    m += "#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"";
    m += dir;
    m += "/init.mp4\"\n";
    char line[64];
    for (size_t k = 0; k < lay.fragments.size(); k++) {
        // A GOP of 30 frames at 30 fps gives 1.000. The number k in the URI is the index by which
        // Send_Download finds the fragment again, so the order of the fragments must not change
        // between requests.
        std::snprintf(line, sizeof line, "#EXTINF:%.3f,\n%s/%zu.m4s\n",
                      lay.fragments[k].count / fps, dir, k);
        m += line;
    }
    // Without the end mark a player fetches the playlist again to look for new segments.
    if (l.state != FileState::kRecording) m += "#EXT-X-ENDLIST\n";
    return Send_Body(c, 200, "application/vnd.apple.mpegurl", m);
}

// Serves one download of a recording. route_track counts only for kPlaylist, kInit and kSegment,
// where it indexes the tracks directly and so must be below kVideoTracks; the other kinds carry
// their track in k.
int Send_Download(mg_connection *c, const Listed &l, Download k, unsigned route_track,
                  uint32_t segment) {
    std::string why;
    // This pointer holds the data until the last byte is sent, since the MP4 functions below only
    // borrow it.
    const std::shared_ptr<const FileData> d = File_Data(l, why);
    if (d == nullptr) return Send_Error(c, 503, why);
    switch (k) {
        case Download::kTrack0Mp4: return Send_Mp4(c, l, *d, 0);
        case Download::kTrack1Mp4: return Send_Mp4(c, l, *d, 1);
        case Download::kRouteGpx:
            // Data the recording does not have is a 404 with its reason, not an empty file; the
            // NMEA and G-sensor cases do the same.
            if (d->gpx.empty()) return Send_Error(c, 404, "the file holds no valid GPS fix");
            return Send_Body(c, 200, Download_Type(k), d->gpx, Disposition(l, k, false));
        case Download::kGpsNmea:
            if (d->nmea.empty()) return Send_Error(c, 404, "the file holds no GPS sentences");
            return Send_Body(c, 200, Download_Type(k), d->nmea, Disposition(l, k, false));
        case Download::kGsensorBin:
            if (d->gsensor.empty()) return Send_Error(c, 404, "the file holds no G-sensor block");
            return Send_Body(c, 200, Download_Type(k),
                             std::string(d->gsensor.begin(), d->gsensor.end()),
                             Disposition(l, k, false));
        case Download::kThumb0Mp4: return Send_Thumb(c, l, *d, 0);
        case Download::kThumb1Mp4: return Send_Thumb(c, l, *d, 1);
        case Download::kPlaylist: return Send_Playlist(c, l, *d, route_track);
        case Download::kInit: {
            const TrackData &td = d->tracks[route_track];
            if (!td.playable) return Send_Error(c, 404, td.why);
            // The init segment is the start of the track's MP4, so it is served as its first
            // init.size() bytes. It is meant for a player, not for saving, and gets no file name.
            return Send_Mp4_Part(c, l, *d, route_track, false, 0, td.layout.init.size(),
                                 "video/mp4", "");
        }
        case Download::kSegment: {
            const TrackData &td = d->tracks[route_track];
            if (!td.playable) return Send_Error(c, 404, td.why);
            // While a recording goes on, a number past the end may exist later, hence the "yet".
            if (segment >= td.layout.fragments.size())
                return Send_Error(c, 404, "no such segment (yet)");
            // The offset counts within the whole MP4, so a segment is the same bytes as that
            // stretch of the full download.
            const mp4::FragmentPlace &f = td.layout.fragments[segment];
            return Send_Mp4_Part(c, l, *d, route_track, false, f.offset, f.bytes,
                                 "video/iso.segment", "");
        }
        case Download::kInfoJson: {
            std::string info = Entry_Json(*d);
            info += '\n';
            return Send_Body(c, 200, Download_Type(k), info, Disposition(l, k, false));
        }
    }
    return Send_Error(c, 404, "no such file");
}

// One of the embedded pages, without data: its script asks the API.
int Send_Page(mg_connection *c, std::string_view name) {
    // Expand_Page appends to the string, which keeps the doctype first.
    std::string page = "<!DOCTYPE html>\n";
    if (!vok::web::Expand_Page(name, "", page))
        return Send_Error(c, 500, "this program carries no such page");
    return Send_Body(c, 200, "text/html; charset=utf-8", page, "");
}

// The one entry point for requests. The order matters: the password comes before everything else,
// so a client without it learns neither which methods nor which names exist.
int Handle(mg_connection *c) {
    // It must be a named local: a temporary would end at once, while this one lasts until the
    // response has been written.
    const RequestScope at_work;
    const mg_request_info *ri = mg_get_request_info(c);
    // civetweb returns 1 for a good login, 0 for a refused one and a negative value on an error;
    // the last two both ask for the password again.
    if (!g_options->password_file.empty() &&
        mg_check_digest_access_authentication(c, kRealm, g_options->password_file.c_str()) <= 0) {
        // This call sends the 401 response itself; the return value only reports it.
        mg_send_digest_access_authentication_request(c, kRealm);
        return 401;
    }
    const bool get = std::strcmp(ri->request_method, "GET") == 0;
    // HTTP requires a 405 to name the methods that are allowed.
    if (!get && !Is_Head(c)) return Send_Error(c, 405, "only GET and HEAD", "Allow: GET, HEAD\r\n");
    // The path is taken undecoded because Route_Of splits it first and decodes afterwards: an
    // escaped slash must not be taken for a separator.
    const char *raw = ri->local_uri_raw != nullptr ? ri->local_uri_raw : ri->request_uri;
    const Route route = Route_Of(raw != nullptr ? raw : "");
    switch (route.resource) {
        case Resource::kNone: break;
        case Resource::kCard: return Api_Card(c);
        case Resource::kFiles: return Api_Files(c);
        case Resource::kPhonePage: return Send_Page(c, "phone.html");
        case Resource::kFile:
        case Resource::kDownload:
        case Resource::kFilePage: {
            Listed l;
            // The file page is looked up as well, so an unknown name is a 404 at once and not a
            // page whose script then fails.
            if (!Find_Listed(route.name, l)) return Send_Error(c, 404, "no such file on the card");
            // Such a recording still has an entry and can be found by name, so it is refused here
            // before its data is asked for.
            if (l.state == FileState::kRecordedOver) {
                std::string why = l.entry.name;
                why += " was recorded over: its recording is no longer on the card";
                return Send_Error(c, 404, why);
            }
            if (route.resource == Resource::kFilePage) return Send_Page(c, "file.html");
            return route.resource == Resource::kFile
                       ? Api_File(c, l)
                       : Send_Download(c, l, route.download, route.track, route.segment);
        }
    }
    return Send_Error(c, 404, "not found");
}

// Returning nonzero tells civetweb that the message is dealt with, so it does not log it a second
// time. The flush makes the line appear at once.
int Log_Message(const mg_connection *, const char *message) {
    std::fprintf(g_options->log, "vokserve: %s\n", message);
    std::fflush(g_options->log);
    return 1;
}

}  // namespace

mg_context *Start_Server(const ServerOptions &options) {
    // Must come before mg_start: a worker may enter Handle before that call returns.
    g_options = &options;
    mg_init_library(0);
    // The braces zero the struct, so the callbacks that are not set stay null.
    mg_callbacks cb{};
    cb.begin_request = Handle;
    cb.log_message = Log_Message;
    // Names and values in turn, closed by a null pointer; a name without its value would shift all
    // that follow.
    const char *opts[] = {"listening_ports",
                          options.listen.c_str(),
                          "num_threads",
                          kThreads,
                          "connection_queue",
                          kQueue,
                          "listen_backlog",
                          kBacklog,
                          "max_request_size",
                          kRequestBytes,
                          "request_timeout_ms",
                          kRequestTimeoutMs,
                          "enable_keep_alive",
                          "no",
                          "decode_url",
                          "no",
                          "enable_directory_listing",
                          "no",
                          "authentication_domain",
                          kRealm,
                          "enable_auth_domain_check",
                          "no",
                          "access_control_allow_origin",
                          "",
                          nullptr};
    mg_context *ctx = mg_start(&cb, nullptr, opts);
    if (ctx == nullptr) {
        std::fprintf(options.log,
                     "vokserve: cannot listen on %s (the address in use or not this machine's?)\n",
                     options.listen.c_str());
    }
    // On success the caller owns the context and ends the server with mg_stop.
    return ctx;
}

// Asks civetweb rather than the options, so that listening on port 0 gives the port really chosen.
// With several listening ports the first one is returned.
int Server_Port(mg_context *ctx) {
    mg_server_port ports[4] = {};
    const int n = mg_get_server_ports(ctx, 4, ports);
    return n > 0 ? ports[0].port : 0;
}

}  // namespace vokserve
