// H.264 Annex B byte streams split into access units, for recording a real
// video stream: each access unit becomes one frame packet, an access unit
// that holds an IDR picture a key frame.
//
// Where an access unit begins: at an access unit delimiter, a sequence or
// picture parameter set, an SEI message or NAL unit types 14 to 18, and at
// the first slice of a picture (first_mb_in_slice 0), each time only once
// the access unit being built already holds a picture; parameter sets and
// SEI in front of a picture thus belong to that picture's access unit. A
// 4-byte start code (zero_byte and 00 00 01) goes with the NAL unit it
// introduces; further zero bytes stay behind the NAL unit before them.
// Every byte of the stream lands in exactly one access unit, in order, so
// the access units joined again give the stream byte for byte: leading
// zeros go to the first one, NAL units behind the last picture (an end of
// stream, a trailing parameter set) to the last one.
//
// Memory is bounded: the splitter holds at most two access units and one
// read chunk; an access unit larger than the limit given at the start is
// an error, as is anything that is no Annex B stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vokrec {

// Reads up to cap bytes into buf; returns the count, 0 at the end of the
// stream, or -1 on a read error.
using Read_Fn = long (*)(void *ctx, uint8_t *buf, size_t cap);

enum class AuResult : uint8_t {
    kAu,     // an access unit is ready
    kEnd,    // the stream ended; no more access units
    kError,  // malformed stream or read error; the reason is in Splitter::error
};

struct AccessUnit {
    std::span<const uint8_t> bytes;  // valid until the next call
    bool key = false;                // holds an IDR picture
};

struct Splitter {
    Read_Fn read = nullptr;
    void *ctx = nullptr;
    size_t max_au = 0;     // largest access unit accepted
    size_t chunk = 65536;  // bytes asked of read at a time

    // Scanning state; all offsets count bytes of buf.
    std::vector<uint8_t> buf;  // [released AU | finished AU | AU in progress]
    size_t release = 0;        // bytes at the front handed out by the last call
    size_t scan = 0;           // next byte to scan
    size_t cut = 0;            // end of the finished AU; 0 while there is none
    bool prev_key = false;     // the finished AU holds an IDR picture
    bool cur_vcl = false;      // the AU in progress holds a picture
    bool cur_key = false;
    uint32_t zeros = 0;  // zero bytes in a row just scanned
    uint8_t want = 0;    // bytes still wanted of the current NAL unit's start (0 to 2)
    uint8_t nal_type = 0;
    size_t nal_start = 0;  // where the current NAL unit's start code begins
    bool in_nal = false;   // a start code has been seen
    bool ended = false;    // read reported the end
    uint64_t offset = 0;   // stream bytes scanned before buf[0]
    uint64_t units = 0;    // access units handed out
    char error[160] = {};
};

// Prepares a splitter reading through read(ctx, ...); access units larger
// than max_au bytes are refused.
void Splitter_Start(Splitter &s, Read_Fn read, void *ctx, size_t max_au, size_t chunk = 65536);

// The next access unit of the stream.
AuResult Next_Access_Unit(Splitter &s, AccessUnit &out);

// A Read_Fn over a stdio stream (ctx is the FILE *).
long Read_File(void *ctx, uint8_t *buf, size_t cap);

}  // namespace vokrec
