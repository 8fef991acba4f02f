// The viewer's web files, carried by the program (embedded at build time
// from the files in web/): the pages' templates, their style and scripts,
// and the phone list page.
//
// A page template (file.html, card.html, phone.html) holds two kinds of marker, each
// replaced once by Expand_Page: {{include NAME}} by the web file NAME as
// it stands (the page's style and scripts go inline, so that a page is
// one file that loads nothing else), and {{data}} by the page's data (the
// JSON the page's script reads from its <script id="vok-data"> element).
// A file page whose data is empty fetches it: at /files/NAME/ it asks for
// /api/files/NAME, and its videos are track0.mp4 and track1.mp4 beside it.
//
//   file.html   one file's page (data: the file's JSON, see vokexport/viewer.h)
//   card.html   an export's card page (data: {"rows": [...]})
//   phone.html  the camera's list page at /: streams as tabs, fed from
//               /api/files?stream=NAME&offset=N&limit=N (no data)
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vok::web {

// One embedded file: its name in web/ and its bytes.
struct Embedded {
    std::string_view name;
    std::string_view bytes;
};

// Every embedded file.
std::span<const Embedded> Files();

// The bytes of the file name; false when the program carries no such file.
bool Find(std::string_view name, std::string_view &bytes);

// The Content-Type for the file name by its extension: text/html, text/css,
// text/javascript, application/json (UTF-8), else application/octet-stream.
std::string_view Content_Type(std::string_view name);

// Appends to out the template text with its markers replaced (data
// inserted as it is, never looked into for markers). False, out
// unchanged, when text names a file the program does not carry, holds a
// marker that is not one of the two, or one without its end.
bool Expand(std::string_view text, std::string_view data, std::string &out);

// Expand of the template page_name: false, out unchanged, also when the
// program carries no such file.
bool Expand_Page(std::string_view page_name, std::string_view data, std::string &out);

}  // namespace vok::web
