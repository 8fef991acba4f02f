/*
 * Looks up files embedded in the program and builds pages from them. Expand_Page finds a page by
 * its name, and Expand copies it with other embedded files and the caller's data put in place of
 * its {{...}} markers.
 */
#include "web/web_files.h"

namespace vok::web {

// The generated table (web/embed.cmake).
extern const Embedded kEmbedded[];
extern const size_t kEmbeddedCount;

std::span<const Embedded> Files() { return {kEmbedded, kEmbeddedCount}; }

bool Find(std::string_view name, std::string_view &bytes) {
    for (const Embedded &f : Files()) {
        if (f.name == name) {
            bytes = f.bytes;
            return true;
        }
    }
    return false;
}

// Endings are compared with their case, so a name in .HTML gets the fallback type.
std::string_view Content_Type(std::string_view name) {
    const auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".json")) return "application/json; charset=utf-8";
    return "application/octet-stream";
}

bool Expand(std::string_view page, std::string_view data, std::string &out) {
    constexpr std::string_view kOpen = "{{", kClose = "}}", kInclude = "include ", kData = "data";
    std::string text;
    size_t at = 0;
    while (at < page.size()) {
        const size_t open = page.find(kOpen, at);
        if (open == std::string_view::npos) {
            text += page.substr(at);
            break;
        }
        text += page.substr(at, open - at);
        const size_t close = page.find(kClose, open + kOpen.size());
        if (close == std::string_view::npos) return false;
        const std::string_view marker =
            page.substr(open + kOpen.size(), close - open - kOpen.size());
        std::string_view part;
        if (marker == kData) {
            text += data;
        } else if (marker.starts_with(kInclude) && Find(marker.substr(kInclude.size()), part)) {
            // Inserted text is not scanned again: markers inside an included file, or inside the
            // data, stay as they are.
            text += part;
        } else {
            return false;
        }
        at = close + kClose.size();
    }
    // Appended only after the whole page has been expanded, so a failure leaves out as it was.
    out += text;
    return true;
}

bool Expand_Page(std::string_view page_name, std::string_view data, std::string &out) {
    std::string_view page;
    return Find(page_name, page) && Expand(page, data, out);
}

}  // namespace vok::web
