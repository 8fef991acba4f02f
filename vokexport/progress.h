// The live progress of an export of many files on a terminal: one line on
// standard error, rewritten in place (carriage return, no escape
// sequences), with the files done of the total, the bytes read, the speed
// and the time left; cleared before any other line is printed and at the
// end. Off the terminal (a pipe, a file) nothing is drawn.
#pragma once

#include <cstdint>
#include <cstdio>

namespace vokexport {

struct Progress {
    std::FILE *to = nullptr;   // the terminal; nullptr: nothing drawn
    uint32_t files_total = 0;  // files the run is to export
    uint64_t bytes_total = 0;  // bytes their entries count (0: not known)
    uint32_t files_done = 0;
    uint64_t bytes_done = 0;
    double started = 0;        // monotonic seconds at Progress_Start
    double drawn_at = -1;      // when the line was drawn last; < 0: not on screen
    unsigned drawn_chars = 0;  // length of the line on screen
    unsigned columns = 80;     // the terminal's width
};

// Whether the live line is wanted: standard error is a terminal.
bool Progress_Wanted();

// Begins the progress of files files of bytes bytes (as far as known),
// drawn on to (nullptr: never drawn), and draws it once.
void Progress_Start(Progress &p, std::FILE *to, uint32_t files, uint64_t bytes);

// bytes more were read; the line is redrawn at most a few times a second.
// p may be null.
void Progress_Bytes(Progress *p, uint64_t bytes);

// One more file is done (exported or not); the line is redrawn.
void Progress_File_Done(Progress *p);

// Takes the line off the screen (before another line is printed); the next
// update draws it again. p may be null.
void Progress_Clear(Progress *p);

// The progress line for the figures given, into buf (cut to cap - 1,
// NUL-terminated): "12/240 files, 1.2 of 35.0 GB, 23.4 MB/s, 25:03 left".
// Without a speed yet (elapsed below a second or nothing read) or a known
// total, the speed and time left are left out.
void Progress_Text(char *buf, unsigned cap, uint32_t files_done, uint32_t files_total,
                   uint64_t bytes_done, uint64_t bytes_total, double elapsed);

}  // namespace vokexport
