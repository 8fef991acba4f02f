/*
 * Turns the text of a request into typed values without reading the card. Route_Of maps a path to
 * a Route, and a path that matches nothing gives a default one; Query_Value and Small_Number read
 * the query, Parse_Range the Range header. File names from the path are percent-decoded and
 * checked here, but whether such a file exists is not.
 */
#include "route.h"

#include <array>

namespace vokserve {
namespace {

constexpr std::string_view kApiFiles = "/api/files";
constexpr std::string_view kFilesPrefix = "/files/";

struct DownloadName {
    Download d;
    const char *name;
    const char *type;
};

// Read both ways: Route_Of goes from name to kind, Download_Name and Download_Type from kind to
// name and type. The HLS kinds have no row and get those two functions' fallbacks. The count must
// equal the rows, as a spare row would have a null name, which Route_Of would compare with.
constexpr std::array<DownloadName, 8> kDownloads = {{
    {Download::kTrack0Mp4, "track0.mp4", "video/mp4"},
    {Download::kTrack1Mp4, "track1.mp4", "video/mp4"},
    {Download::kRouteGpx, "route.gpx", "application/gpx+xml"},
    {Download::kGpsNmea, "gps.nmea", "text/plain; charset=us-ascii"},
    {Download::kGsensorBin, "gsensor.bin", "application/octet-stream"},
    {Download::kInfoJson, "info.json", "application/json"},
    {Download::kThumb0Mp4, "thumb0.mp4", "video/mp4"},
    {Download::kThumb1Mp4, "thumb1.mp4", "video/mp4"},
}};

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Digits(std::string_view s, uint64_t &v) {
    // 18 digits stay below 10^18, so the sum cannot overflow 64 bits. After a false return v may
    // hold the digits read so far.
    if (s.empty() || s.size() > 18) return false;
    v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// trackN.m3u8, trackN/init.mp4 or trackN/SEQ.m4s (N 0 or 1; SEQ decimal
// digits without a leading zero, at most 9).
bool Hls_Part(std::string_view file, Route &r) {
    if (file.size() < 7 || file.substr(0, 5) != "track" || (file[5] != '0' && file[5] != '1'))
        return false;
    // Set before the rest is matched: "track1.mp4" returns false with track already 1, and
    // Route_Of goes on to its table with the same Route.
    r.track = static_cast<unsigned>(file[5] - '0');
    const std::string_view rest = file.substr(6);
    if (rest == ".m3u8") {
        r.download = Download::kPlaylist;
        return true;
    }
    if (rest == "/init.mp4") {
        r.download = Download::kInit;
        return true;
    }
    constexpr std::string_view kExt = ".m4s";
    // The shortest match is "/7.m4s": slash, one digit, extension. The size test also keeps the
    // substr lengths from wrapping below zero.
    if (rest.size() < 1 + 1 + kExt.size() || rest[0] != '/' ||
        rest.substr(rest.size() - kExt.size()) != kExt) {
        return false;
    }
    const std::string_view seq = rest.substr(1, rest.size() - 1 - kExt.size());
    uint64_t n = 0;
    // "0" passes and "07" does not, so a segment has one spelling. Nine digits, at most 999999999,
    // fit in 32 bits.
    if (seq.size() > 9 || (seq.size() > 1 && seq[0] == '0') || !Digits(seq, n)) return false;
    r.download = Download::kSegment;
    r.segment = static_cast<uint32_t>(n);
    return true;
}

}  // namespace

// Decodes once only, so "%252F" becomes the text "%2F". On false, out may hold a part of the name.
bool Decode_Path_Part(std::string_view raw, std::string &out) {
    out.clear();
    for (size_t i = 0; i < raw.size(); i++) {
        auto b = static_cast<unsigned char>(raw[i]);
        if (b == '%') {
            // Both hex digits must be there: "%4" at the end is refused.
            if (i + 2 >= raw.size()) return false;
            const int hi = Hex(raw[i + 1]), lo = Hex(raw[i + 2]);
            if (hi < 0 || lo < 0) return false;
            b = static_cast<unsigned char>(hi * 16 + lo);
            i += 2;
            // An encoded slash would put a separator into a name after the path was split at its
            // slashes.
            if (b == '/') return false;
        }
        // Tested after decoding, so "%00" and "%0A" are refused like the raw bytes.
        if (b < 0x20 || b == 0x7F) return false;
        out += static_cast<char>(b);
    }
    return true;
}

Route Route_Of(std::string_view path) {
    Route r;
    if (path.size() > kMaxPath) return r;
    if (path == "/") {
        r.resource = Resource::kPhonePage;
        return r;
    }
    if (path == "/api/card") {
        r.resource = Resource::kCard;
        return r;
    }
    if (path == kApiFiles) {
        r.resource = Resource::kFiles;
        return r;
    }
    if (path.size() > kApiFiles.size() + 1 &&
        path.substr(0, kApiFiles.size() + 1) == "/api/files/") {
        const std::string_view raw = path.substr(kApiFiles.size() + 1);
        // On failure a fresh Route is returned, since r.name may hold a half-decoded name.
        if (raw.find('/') != std::string_view::npos || !Decode_Path_Part(raw, r.name) ||
            r.name.empty()) {
            return Route{};
        }
        r.resource = Resource::kFile;
        return r;
    }
    if (path.size() > kFilesPrefix.size() && path.substr(0, kFilesPrefix.size()) == kFilesPrefix) {
        const std::string_view rest = path.substr(kFilesPrefix.size());
        const size_t slash = rest.find('/');
        // "/files/NAME" without a slash behind the name matches nothing; "/files/NAME/" is the
        // file's page.
        if (slash == std::string_view::npos || slash == 0) return r;
        const std::string_view file = rest.substr(slash + 1);
        if (file.empty()) {
            if (!Decode_Path_Part(rest.substr(0, slash), r.name) || r.name.empty()) return Route{};
            r.resource = Resource::kFilePage;
            return r;
        }
        if (Hls_Part(file, r)) {
            if (!Decode_Path_Part(rest.substr(0, slash), r.name) || r.name.empty()) return Route{};
            r.resource = Resource::kDownload;
            return r;
        }
        for (const DownloadName &d : kDownloads) {
            // Compared undecoded, so "track0%2Emp4" is not a download.
            if (file != d.name) continue;
            if (!Decode_Path_Part(rest.substr(0, slash), r.name) || r.name.empty()) return Route{};
            r.resource = Resource::kDownload;
            r.download = d.d;
            return r;
        }
    }
    return r;
}

const char *Download_Name(Download d) {
    for (const DownloadName &n : kDownloads) {
        if (n.d == d) return n.name;
    }
    return "";
}

const char *Download_Type(Download d) {
    for (const DownloadName &n : kDownloads) {
        if (n.d == d) return n.type;
    }
    return "application/octet-stream";
}

bool Query_Value(std::string_view query, std::string_view key, std::string &value) {
    size_t at = 0;
    // The "<=" lets an empty last pair take its turn; end + 1 then passes the size and ends the
    // loop. The first pair with the key wins, "limit=" gives an empty value and true, a bare
    // "limit" is skipped, and values are not percent-decoded.
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair = query.substr(at, end - at);
        const size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == key) {
            value.assign(pair.substr(eq + 1));
            return true;
        }
        at = end + 1;
    }
    return false;
}

bool Small_Number(std::string_view s, uint32_t &v) {
    uint64_t n = 0;
    if (s.size() > 9 || !Digits(s, n)) return false;
    v = static_cast<uint32_t>(n);
    return true;
}

// The result is half-open, [from, to). Of 1000 bytes, "bytes=0-499" gives 0 to 500, "bytes=900-"
// gives 900 to 1000 and "bytes=-200" gives 800 to 1000. A header that cannot be parsed is ignored
// and leaves the whole resource.
ByteRange Parse_Range(const char *header, uint64_t size) {
    ByteRange r;
    r.to = size;
    if (header == nullptr) return r;
    std::string_view h = header;
    while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
    while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.remove_suffix(1);
    if (h.substr(0, 6) != "bytes=") return r;
    h.remove_prefix(6);
    if (h.find(',') != std::string_view::npos) return r;  // several ranges: the whole resource
    const size_t dash = h.find('-');
    if (dash == std::string_view::npos) return r;
    const std::string_view first = h.substr(0, dash), last = h.substr(dash + 1);
    uint64_t a = 0, b = 0;
    if (first.empty()) {
        // The last b bytes.
        if (!Digits(last, b)) return r;
        if (b == 0 || size == 0) {
            r.kind = RangeKind::kUnsatisfiable;
            return r;
        }
        r.kind = RangeKind::kPart;
        // A suffix longer than the resource means all of it; a plain subtraction would wrap
        // around.
        r.from = b < size ? size - b : 0;
        r.to = size;
        return r;
    }
    if (!Digits(first, a)) return r;
    if (!last.empty() && (!Digits(last, b) || b < a)) return r;
    // Also catches size 0, so size - 1 below cannot wrap.
    if (a >= size) {
        r.kind = RangeKind::kUnsatisfiable;
        return r;
    }
    r.kind = RangeKind::kPart;
    r.from = a;
    // The header's last byte is inclusive, hence the + 1; of 1000 bytes, a last byte of 999 or
    // 5000 both give 1000.
    r.to = last.empty() || b >= size - 1 ? size : b + 1;
    return r;
}

}  // namespace vokserve
