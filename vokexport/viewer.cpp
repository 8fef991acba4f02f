#include "viewer.h"

#include "web/web_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace vokexport {
namespace {

// The first bytes of every page this program writes: a card page is
// replaced only when the file in its place begins with them.
constexpr std::string_view kDoctype = "<!DOCTYPE html>\n<!-- written by vokexport -->\n";

std::string Base64(const std::vector<uint8_t> &b) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((b.size() + 2) / 3 * 4);
    for (size_t i = 0; i < b.size(); i += 3) {
        const uint32_t v = (uint32_t{b[i]} << 16) | (i + 1 < b.size() ? uint32_t{b[i + 1]} << 8 : 0) |
                           (i + 2 < b.size() ? uint32_t{b[i + 2]} : 0);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < b.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < b.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

std::string Number(double v, int decimals) {
    if (!std::isfinite(v)) return "null";
    char s[64];
    std::snprintf(s, sizeof s, "%.*f", decimals, v);
    return s;
}

std::string U(uint64_t v) { return std::to_string(v); }

// The page of the template page_name with data in it, after kDoctype.
// False when the program's web files lack the template.
bool Page(std::string_view page_name, const std::string &data, std::string &page) {
    page.assign(kDoctype);
    return vok::web::Expand_Page(page_name, data, page);
}

// Writes text to path through a hidden file beside it, renamed into place.
bool Put_File(const std::string &path, const std::string &text, char *error, size_t cap) {
    const size_t slash = path.rfind('/');
    const std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                            ".index.html.vokexport-" + std::to_string(getpid());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::snprintf(error, cap, "cannot create %s: %s", tmp.c_str(), std::strerror(errno));
        return false;
    }
    size_t at = 0;
    while (at < text.size()) {
        const ssize_t w = write(fd, text.data() + at, text.size() - at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            std::snprintf(error, cap, "cannot write %s: %s", path.c_str(), std::strerror(w < 0 ? errno : ENOSPC));
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        at += static_cast<size_t>(w);
    }
    if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        std::snprintf(error, cap, "cannot write %s: %s", path.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string Json_For_Script(const std::string &bytes) {
    std::string out = "\"";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b >= 0x20 && b < 0x7F && b != '<' && b != '>' && b != '&') {
            out += static_cast<char>(b);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", b);
            out += esc;
        }
    }
    return out + "\"";
}

namespace {

// One JSON object appended to out member by member, the commas between
// them. Values go in as JSON text (a number, true or false, or a string
// from Json_For_Script). Built by appending only: a string literal added
// to a temporary string is what GCC 12's restrict check misreads.
class JsonObject {
  public:
    explicit JsonObject(std::string &out) : out_(out) { out_ += '{'; }
    JsonObject &Member(std::string_view key, std::string_view value) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += key;
        out_ += "\":";
        out_ += value;
        return *this;
    }
    JsonObject &Member(std::string_view key, bool value) {
        return Member(key, std::string_view(value ? "true" : "false"));
    }
    void End() { out_ += '}'; }

  private:
    std::string &out_;
    bool first_ = true;
};

// A JSON array of the items, each appended by put.
template <typename Items, typename Put>
std::string Json_Array(const Items &items, Put put) {
    std::string a = "[";
    for (size_t i = 0; i < items.size(); i++) {
        if (i != 0) a += ',';
        put(a, items[i]);
    }
    a += ']';
    return a;
}

}  // namespace

std::string File_Page_Json(const FilePage &p) {
    const std::string tracks = Json_Array(p.tracks, [](std::string &a, const PageTrack &k) {
        JsonObject(a).Member("frames", U(k.frames)).Member("bytes", U(k.bytes)).Member("fps", U(k.fps))
            .Member("mp4", k.mp4).End();
    });
    const std::string route = Json_Array(p.route, [](std::string &a, const RoutePoint &r) {
        a += '[';
        a += Number(r.t, 4);
        a += ',';
        a += Number(r.lat, 7);
        a += ',';
        a += Number(r.lon, 7);
        a += ',';
        a += r.has_speed ? Number(r.speed_knots, 3) : std::string("null");
        a += ',';
        a += r.has_course ? Number(r.course, 2) : std::string("null");
        a += ']';
    });
    const std::string warnings =
        Json_Array(p.warnings, [](std::string &a, const std::string &w) { a += Json_For_Script(w); });
    std::string gsensor = "\"";
    gsensor += Base64(p.gsensor);
    gsensor += '"';
    std::string j;
    JsonObject(j)
        .Member("name", Json_For_Script(p.name))
        .Member("stream", Json_For_Script(p.stream))
        .Member("text", Json_For_Script(p.text))
        .Member("start_time", U(p.start_time))
        .Member("complete", p.complete)
        .Member("ended_at", Json_For_Script(p.ended_at))
        .Member("tracks", tracks)
        .Member("route", route)
        .Member("gps_sentences", U(p.gps_sentences))
        .Member("no_fix", U(p.no_fix))
        .Member("refused", U(p.refused))
        .Member("gsensor", gsensor)
        .Member("warnings", warnings)
        .Member("no_mp4", Json_For_Script(p.no_mp4))
        .End();
    return j;
}

std::string File_Page_Html(const FilePage &p) {
    std::string page;
    if (!Page("file.html", File_Page_Json(p), page)) return {};
    return page;
}

bool Write_File_Page(const std::string &path, const FilePage &p, char *error, size_t cap) {
    const std::string page = File_Page_Html(p);
    if (page.empty()) {
        std::snprintf(error, cap, "cannot write %s: this program carries no file page", path.c_str());
        return false;
    }
    return Put_File(path, page, error, cap);
}

bool Write_Card_Page(const std::string &path, const std::vector<CardRow> &rows, char *error, size_t cap) {
    // A page of the user's own in its place is left alone.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        char head[64] = {};
        const ssize_t n = read(fd, head, kDoctype.size());
        close(fd);
        if (n != static_cast<ssize_t>(kDoctype.size()) || std::string_view(head, kDoctype.size()) != kDoctype) {
            std::snprintf(error, cap, "%s exists and was not written by vokexport: not replaced", path.c_str());
            return false;
        }
    } else if (errno != ENOENT) {
        std::snprintf(error, cap, "cannot look at %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    const std::string list = Json_Array(rows, [](std::string &a, const CardRow &r) {
        JsonObject(a)
            .Member("name", Json_For_Script(r.name))
            .Member("stream", Json_For_Script(r.stream))
            .Member("start_time", U(r.start_time))
            .Member("seconds", Number(r.seconds, 3))
            .Member("complete", r.complete)
            .Member("status", Json_For_Script(r.status))
            .Member("page", r.page)
            .Member("thumb", Json_For_Script(r.thumb))
            .End();
    });
    std::string j;
    JsonObject(j).Member("rows", list).End();
    std::string page;
    if (!Page("card.html", j, page)) {
        std::snprintf(error, cap, "cannot write %s: this program carries no card page", path.c_str());
        return false;
    }
    return Put_File(path, page, error, cap);
}

}  // namespace vokexport
