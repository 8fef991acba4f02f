// A file's list entry as the library hands it out (Find_File_Entry,
// Read_File_Entry: 512 bytes, little-endian), decoded field by field, and
// the safety rule for names taken from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vokexport {

inline constexpr size_t kEntryBytes = 512;
inline constexpr size_t kTracks = 16;

struct FileEntry {
    std::string name;  // up to the first NUL of the 40-byte field
    uint32_t start_pos = 0;
    uint32_t start_code = 0;
    uint8_t info1 = 0, info2 = 0, text_len = 0;
    std::array<uint8_t, kTracks> frame_rate{};
    std::array<uint16_t, kTracks> frame{};
    std::array<uint32_t, kTracks> size{};
    std::array<uint16_t, kTracks> param1{};
    std::array<uint16_t, kTracks> param2{};
    uint32_t start_time = 0;
    uint32_t open_time = 0;  // 0 once the recorder stopped the file
    uint32_t gsen_pos = 0, gsen_size = 0;
    std::string gps;  // up to the first NUL of the 128-byte field
    uint32_t user_pos = 0, user_size = 0;
    std::string text;  // the first text_len bytes (at most 128)
};

FileEntry Decode_Entry(const std::array<uint8_t, kEntryBytes> &raw);

// The recorder stopped the file: its counts are final. A file cut by a
// power loss keeps open_time (its counts are zero, or recounted from the
// GOPs that reached the card).
inline bool Is_Complete(const FileEntry &e) { return e.open_time == 0; }

// Stream of a file name: the first letter, R normal (1), P parking (2), M
// manual (3), anything else event (0), as the library reads it.
uint8_t Mode_Of_Name(std::string_view name);

// Writes every field of the entry as JSON object members (no braces),
// one a line, each indented by indent and followed by a comma (defined
// with info.json's writer, info_json.cpp).
void Put_Entry_Json(std::FILE *f, const FileEntry &e, const char *indent);

// A name from the card may become a folder name only when it cannot leave
// the output folder or confuse a terminal: 1 to 39 printable ASCII
// characters, none of them "/" or "\", not beginning with "." (so neither
// "." nor ".." nor a hidden name). False with the reason in why.
bool Safe_Name(std::string_view name, const char **why);

// The name with every byte outside printable ASCII as \xHH, for messages.
std::string Printable(std::string_view name);

}  // namespace vokexport
