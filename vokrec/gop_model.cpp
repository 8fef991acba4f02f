/*
 * Counts GOPs from packet kinds and lengths alone; each end goes through End_Gop, which counts
 * only when bytes are waiting.
 */
#include "gop_model.h"

namespace vokrec {
namespace {

void End_Gop(GopModel &m) {
    if (m.waiting > 0) m.gops++;
    m.waiting = 0;
}

}  // namespace

void Model_File_Start(GopModel &m) {
    m.key_count[0] = 1;
    m.key_count[1] = 1;
}

void Model_Packet(GopModel &m, uint8_t track, uint8_t f_type, uint8_t p_type, uint32_t length) {
    const uint64_t bytes = uint64_t{kPacketHeaderBytes} + length;
    if (f_type == kFrame && p_type == kKey && track < 2) {
        m.key_count[track]++;
        // From {1, 1}, a track 0 key frame makes 2 and ends the GOP; reset and recount leave {1,
        // 0}, so track 1's next key frame joins the new GOP.
        if (m.key_count[0] == 2 || m.key_count[1] == 2) {
            m.key_count[0] = m.key_count[1] = 0;
            End_Gop(m);
            m.key_count[track]++;
            m.waiting = bytes;
            return;
        }
    } else if (f_type == kControl && (p_type == 0 || p_type == kUserData)) {
        m.key_count[0] = m.key_count[1] = 0;
        End_Gop(m);
    }
    // The engine compares without the new packet's header.
    if (m.waiting + length > m.edata) End_Gop(m);
    m.waiting += bytes;
}

void Model_File_Stop(GopModel &m, bool gsensor) {
    // With packets waiting, the stop adds one GOP, or three with G-sensor samples; the last marker
    // stays in waiting.
    Model_Packet(m, 0, kControl, 0, 1);
    if (gsensor) {
        Model_Packet(m, 0, kControl, 0, kGsensorBlockBytes);
        Model_Packet(m, 0, kControl, 0, 1);
    }
}

void Model_Release(GopModel &m) { End_Gop(m); }

}  // namespace vokrec
