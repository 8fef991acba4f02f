/*
 * Turns the facts of an export into HTML pages and puts them on disk. Both page kinds take the
 * same path: a JsonWriter builds one JSON object under the script rule, Page sets it into a
 * template behind the kDoctype marker, and Put_File swaps the finished text into place. The marker
 * ties two runs together, since Write_Card_Page looks for it in an existing file before replacing
 * that file. Failures come back as false with a message in the caller's error buffer.
 */
#include "viewer.h"

#include "web/web_files.h"

#include "json_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace vokexport {
namespace {

// The first bytes of every page this program writes: a card page is
// replaced only when the file in its place begins with them.
constexpr std::string_view kDoctype = "<!DOCTYPE html>\n<!-- written by vokexport -->\n";

// Packs three bytes into 24 bits and emits them as four 6-bit letters. Missing bytes of the last
// group count as zero and their letters become "=": the single byte 0x5A gives "Wg==". Empty input
// gives an empty string.
std::string Base64(const std::vector<uint8_t> &b) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((b.size() + 2) / 3 * 4);
    for (size_t i = 0; i < b.size(); i += 3) {
        const uint32_t v = (uint32_t{b[i]} << 16) |
                           (i + 1 < b.size() ? uint32_t{b[i + 1]} << 8 : 0) |
                           (i + 2 < b.size() ? uint32_t{b[i + 2]} : 0);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < b.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < b.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// The page of the template page_name with data in it, after kDoctype.
// False when the program's web files lack the template.
bool Page(std::string_view page_name, const std::string &data, std::string &page) {
    // The marker has to come first, because Write_Card_Page compares a file's opening bytes with
    // it.
    page.assign(kDoctype);
    return vok::web::Expand_Page(page_name, data, page);
}

// Writes text to path through a hidden file beside it, renamed into place.
bool Put_File(const std::string &path, const std::string &text, char *error, size_t cap) {
    // The temporary file shares the target's directory so that rename stays on one file system and
    // replaces the page in one step. For "out/index.html" and process 123 it is
    // "out/.index.html.vokexport-123"; a path without a slash uses the current directory.
    const size_t slash = path.rfind('/');
    const std::string tmp =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
        ".index.html.vokexport-" + std::to_string(getpid());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::snprintf(error, cap, "cannot create %s: %s", tmp.c_str(), std::strerror(errno));
        return false;
    }
    size_t at = 0;
    while (at < text.size()) {
        // write may take only part of the text, so at advances by what was taken and the loop goes
        // on from there.
        const ssize_t w = write(fd, text.data() + at, text.size() - at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // The message is made before close and unlink, which may change errno. A write of 0
            // sets no errno, so it is reported as a full disk.
            std::snprintf(error, cap, "cannot write %s: %s", path.c_str(),
                          std::strerror(w < 0 ? errno : ENOSPC));
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        at += static_cast<size_t>(w);
    }
    // close can report a late write error, so the old page is replaced only after it succeeds.
    if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        std::snprintf(error, cap, "cannot write %s: %s", path.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string Json_For_Script(const std::string &bytes) {
    std::string out;
    Json_String(out, bytes, JsonRule::kScript);
    return out;
}

std::string File_Page_Json(const FilePage &p) {
    std::string j;
    JsonWriter w(j, JsonRule::kScript);
    w.Open_Object().Key("name").String(p.name).Key("stream").String(p.stream).Key("text").String(
        p.text);
    w.Key("start_time")
        .Uint(p.start_time)
        .Key("complete")
        .Bool(p.complete)
        .Key("ended_at")
        .String(p.ended_at);
    w.Key("tracks").Open_Array();
    for (const PageTrack &k : p.tracks) {
        w.Open_Object().Key("frames").Uint(k.frames).Key("bytes").Uint(k.bytes).Key("fps").Uint(
            k.fps);
        w.Key("mp4").Bool(k.mp4).Close_Object();
    }
    w.Close_Array().Key("route").Open_Array();
    for (const RoutePoint &r : p.route) {
        // A route point is an array read by position: t, lat, lon, speed, course. A missing speed
        // or course is written as null, which keeps the later places fixed and differs from a real
        // 0.
        w.Open_Array().Fixed(r.t, 4).Fixed(r.lat, 7).Fixed(r.lon, 7);
        if (r.has_speed)
            w.Fixed(r.speed_knots, 3);
        else
            w.Null();
        if (r.has_course)
            w.Fixed(r.course, 2);
        else
            w.Null();
        w.Close_Array();
    }
    w.Close_Array();
    w.Key("gps_sentences")
        .Uint(p.gps_sentences)
        .Key("no_fix")
        .Uint(p.no_fix)
        .Key("refused")
        .Uint(p.refused);
    w.Key("gsensor").String(Base64(p.gsensor));
    w.Key("warnings").Open_Array();
    for (const std::string &warning : p.warnings) w.String(warning);
    w.Close_Array().Key("no_mp4").String(p.no_mp4).Close_Object();
    return j;
}

std::string File_Page_Html(const FilePage &p) {
    std::string page;
    // Empty can stand for failure because a built page holds at least the marker.
    if (!Page("file.html", File_Page_Json(p), page)) return {};
    return page;
}

bool Write_File_Page(const std::string &path, const FilePage &p, char *error, size_t cap) {
    const std::string page = File_Page_Html(p);
    if (page.empty()) {
        std::snprintf(error, cap, "cannot write %s: this program carries no file page",
                      path.c_str());
        return false;
    }
    return Put_File(path, page, error, cap);
}

bool Write_Card_Page(const std::string &path, const std::vector<CardRow> &rows, char *error,
                     size_t cap) {
    // A page of the user's own in its place is left alone.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        char head[64] = {};
        // head must stay at least as long as kDoctype. A shorter file or a failed read gives
        // another count and is refused like a foreign page.
        const ssize_t n = read(fd, head, kDoctype.size());
        close(fd);
        if (n != static_cast<ssize_t>(kDoctype.size()) ||
            std::string_view(head, kDoctype.size()) != kDoctype) {
            std::snprintf(error, cap, "%s exists and was not written by vokexport: not replaced",
                          path.c_str());
            return false;
        }
    } else if (errno != ENOENT) {
        // Only a missing file lets the write go on; a symbolic link at path fails the open through
        // O_NOFOLLOW and ends here.
        std::snprintf(error, cap, "cannot look at %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    std::string j;
    JsonWriter w(j, JsonRule::kScript);
    w.Open_Object().Key("rows").Open_Array();
    for (const CardRow &r : rows) {
        w.Open_Object().Key("name").String(r.name).Key("stream").String(r.stream);
        w.Key("start_time").Uint(r.start_time).Key("seconds").Fixed(r.seconds, 3);
        w.Key("complete").Bool(r.complete).Key("status").String(r.status).Key("page").Bool(r.page);
        w.Key("thumb").String(r.thumb).Close_Object();
    }
    w.Close_Array().Close_Object();
    std::string page;
    if (!Page("card.html", j, page)) {
        std::snprintf(error, cap, "cannot write %s: this program carries no card page",
                      path.c_str());
        return false;
    }
    return Put_File(path, page, error, cap);
}

}  // namespace vokexport
