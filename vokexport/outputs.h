// The files of one export inside its folder: each created at its first
// write, the small ones through stdio, the track files through plain
// (gathering) writes, and the names an export may write.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vokexport {

inline constexpr uint8_t kReaderTracks = 5;  // the reader hands out tracks 0 to 4
inline constexpr uint8_t kMp4Tracks = 2;     // the MP4s are of the video of tracks 0 and 1

// The folder the outputs go into, and the first write error (the export
// then fails).
struct OutputFolder {
    std::string dir;  // its name, for messages
    int dir_fd = -1;
    bool failed = false;  // an output could not be written
    char error[512] = {};
};

// An output file inside the export folder, created at its first write.
// A track file (direct) is written through its own buffer with plain
// writes; the others through stdio.
struct Out {
    std::string name;
    std::FILE *f = nullptr;
    std::vector<char> buffer;  // f's buffer while it is open
    bool direct = false;
    int fd = -1;                     // a direct file's descriptor while it is open
    std::vector<uint8_t> collected;  // its buffer, used bytes of it
    size_t used = 0;
    std::vector<iovec> held;  // bytes held where they lie, written behind collected
    uint64_t bytes = 0;
    uint64_t packets = 0;
};

// Creates o in the folder when it is not open yet; false (with the folder
// failed) when it cannot be, or when the folder failed before.
bool Open_Out(OutputFolder &j, Out &o);

// Writes n bytes at data to o (opened when needed); false, the folder
// failed, when the write fails.
bool Write(OutputFolder &j, Out &o, const void *data, size_t n);

// Takes n bytes at data, which must stay where they are until the next
// Write_Held or Close_Out of o, into the direct file o: written then,
// copied not at all.
bool Hold(OutputFolder &j, Out &o, const void *data, size_t n);

// Writes what o holds and has collected in one gathering write; false,
// the folder failed, when that fails.
bool Write_Held(OutputFolder &j, Out &o);

// Writes what o still has and closes it; false, the folder failed (unless
// it failed before), when that fails.
bool Close_Out(OutputFolder &j, Out &o);

// Every name an export may write into its folder; nothing else there is
// ever removed.
std::vector<std::string> Output_Names();
bool Is_Output_Name(std::string_view n);

// Removes from the folder dir_fd every name an export writes.
void Remove_Outputs(int dir_fd);

}  // namespace vokexport
