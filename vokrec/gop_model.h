// The recorder's view of where the engine ends GOPs, so that vokrec can
// count the GOPs it has caused to be written (for the summary and for
// --cut-after) without looking inside the library.
//
// The engine's documented rules for one stream: a file start arms both
// key counters, so the first key frame of track 0 or 1 ends the GOP in
// progress; after that a GOP ends before the second key frame of track 0
// or of track 1 since the last GOP end; before every f_type 0 packet with
// p_type 0 (end marker, G-sensor block) or 4 (user data); and before a
// packet that would not fit the buffer. An end with no packets waiting
// writes no GOP. File stop sends an end marker, and when the file has
// G-sensor samples the G-sensor block and a second marker; the last marker
// waits in the buffer and is written when the buffer is released.
#pragma once

#include <cstdint>

#include <vok/vok_layout.h>

namespace vokrec {

struct GopModel {
    uint32_t edata = 0;    // the engine's GOP limit (T_Init's size)
    uint64_t waiting = 0;  // packet bytes in the buffer (header included)
    uint8_t key_count[2] = {0, 0};
    uint64_t gops = 0;  // GOPs written so far
};

// Packet kinds as the engine takes them (vok_layout.h).
inline constexpr uint8_t kFrame = VOK_FTYPE_FRAME;      // f_type of a video frame
inline constexpr uint8_t kCounted = VOK_FTYPE_MEDIA;    // f_type of GPS and G-sensor packets
inline constexpr uint8_t kControl = VOK_FTYPE_CONTROL;  // f_type of markers and user data
inline constexpr uint8_t kKey = VOK_PTYPE_KEY;          // p_type of a key frame
inline constexpr uint8_t kUserData = VOK_PTYPE_USER;    // p_type of user data
inline constexpr uint32_t kPacketHeaderBytes = VOK_PACKET_HEADER_BYTES;
inline constexpr uint32_t kGsensorBlockBytes = 524288;

// A file starts (after a successful T_Start).
void Model_File_Start(GopModel &m);
// A packet was stored by T_Enc.
void Model_Packet(GopModel &m, uint8_t track, uint8_t f_type, uint8_t p_type, uint32_t length);
// The file stopped (after T_Stop); gsensor tells whether it had samples.
void Model_File_Stop(GopModel &m, bool gsensor);
// The buffer was released (Free_T_Edata).
void Model_Release(GopModel &m);

}  // namespace vokrec
