/*
 * Turns a raw list entry into a FileEntry, and judges and escapes names taken from the card.
 * Decode_Entry reads the fields at the library's offsets through U16, U32 and Zero_Ended and
 * accepts any name; Safe_Name then decides whether one may name a folder, and Printable makes one
 * fit for a message.
 */
#include "entry.h"

#include <vok/vok_layout.h>

namespace vokexport {
namespace {

// Offsets of the list entry's fields, as the library defines them.
constexpr size_t kName = VOK_ENTRY_NAME, kNameBytes = VOK_ENTRY_NAME_BYTES;
constexpr size_t kStartPos = VOK_ENTRY_START_POS, kStartCode = VOK_ENTRY_START_CODE;
constexpr size_t kInfo1 = VOK_ENTRY_INFO1, kInfo2 = VOK_ENTRY_INFO2, kTextLen = VOK_ENTRY_TEXT_LEN;
constexpr size_t kFrameRate = VOK_ENTRY_FRAME_RATE, kFrame = VOK_ENTRY_FRAME,
                 kSize = VOK_ENTRY_SIZE;
constexpr size_t kParam1 = VOK_ENTRY_PARAM1, kParam2 = VOK_ENTRY_PARAM2;
constexpr size_t kStartTime = VOK_ENTRY_START_TIME, kOpenTime = VOK_ENTRY_OPEN_TIME;
constexpr size_t kGsenPos = VOK_ENTRY_GSEN_POS, kGsenSize = VOK_ENTRY_GSEN_SIZE;
constexpr size_t kGps = VOK_ENTRY_GPS, kGpsBytes = VOK_ENTRY_GPS_BYTES;
constexpr size_t kUserPos = VOK_ENTRY_USER_POS, kUserSize = VOK_ENTRY_USER_SIZE;
constexpr size_t kText = VOK_ENTRY_TEXT, kTextBytes = VOK_ENTRY_TEXT_BYTES;
static_assert(kEntryBytes == VOK_ENTRY_BYTES);

// Built byte by byte, so the host's byte order does not matter: 0x34, 0x12 gives 0x1234.
uint16_t U16(const std::array<uint8_t, kEntryBytes> &b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t U32(const std::array<uint8_t, kEntryBytes> &b, size_t at) {
    // Widened before the shift: as int, a top byte of 0x80 or more would reach the sign bit.
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The bytes of a fixed field up to its first NUL.
std::string Zero_Ended(const std::array<uint8_t, kEntryBytes> &b, size_t at, size_t n) {
    // n bounds the scan, so a field without a NUL is taken whole.
    size_t len = 0;
    while (len < n && b[at + len] != 0) len++;
    return std::string(reinterpret_cast<const char *>(b.data() + at), len);
}

}  // namespace

FileEntry Decode_Entry(const std::array<uint8_t, kEntryBytes> &b) {
    FileEntry e;
    e.name = Zero_Ended(b, kName, kNameBytes);
    e.start_pos = U32(b, kStartPos);
    e.start_code = U32(b, kStartCode);
    e.info1 = b[kInfo1];
    e.info2 = b[kInfo2];
    e.text_len = b[kTextLen];
    // The per-track arrays have no gaps: track 3's size is at kSize + 12.
    for (size_t i = 0; i < kTracks; i++) {
        e.frame_rate[i] = b[kFrameRate + i];
        e.frame[i] = U16(b, kFrame + 2 * i);
        e.size[i] = U32(b, kSize + 4 * i);
        e.param1[i] = U16(b, kParam1 + 2 * i);
        e.param2[i] = U16(b, kParam2 + 2 * i);
    }
    e.start_time = U32(b, kStartTime);
    e.open_time = U32(b, kOpenTime);
    e.gsen_pos = U32(b, kGsenPos);
    e.gsen_size = U32(b, kGsenSize);
    e.gps = Zero_Ended(b, kGps, kGpsBytes);
    e.user_pos = U32(b, kUserPos);
    e.user_size = U32(b, kUserSize);
    // The length byte can say up to 255; the cap keeps the copy inside the text field, while
    // e.text_len keeps the raw value.
    const size_t text_len = e.text_len < kTextBytes ? e.text_len : kTextBytes;
    e.text.assign(reinterpret_cast<const char *>(b.data() + kText), text_len);
    return e;
}

uint8_t Mode_Of_Name(std::string_view name) {
    // A string_view need not end in a NUL, so the letter gets a terminated string of its own.
    const char first[2] = {name.empty() ? '\0' : name[0], '\0'};
    return vok_stream_of_name(first);
}

bool Safe_Name(std::string_view name, const char **why) {
    const char *reason = nullptr;
    if (name.empty()) {
        reason = "the name is empty";
    } else if (name.size() > 39) {
        // A 40-byte name field without a NUL ends up here, being 40 characters long.
        reason = "the name is longer than 39 characters";
    } else if (name[0] == '.') {
        reason = "the name begins with \".\"";
    } else {
        for (char ch : name) {
            // Unsigned, so that bytes from 0x80 up do not compare as negative where char is
            // signed.
            const auto c = static_cast<unsigned char>(ch);
            if (c == '/' || c == '\\') {
                reason = "the name holds a path separator";
                break;
            }
            if (c <= 0x20 || c >= 0x7F) {
                reason = "the name holds a blank, a control character or a non-ASCII byte";
                break;
            }
        }
    }
    if (why != nullptr) *why = reason;
    return reason == nullptr;
}

std::string Printable(std::string_view name) {
    std::string out;
    // Sized for the whole name, so each shorter rest fits too.
    std::string form(VOK_TERM_TEXT_SIZE(name.size()), '\0');
    // The escaping ends at a NUL; one inside the name is shown as well.
    for (;;) {
        out.append(form.data(),
                   vok_term_text(form.data(), form.size(), name.data(), name.size(), 0));
        const size_t nul = name.find('\0');
        if (nul == std::string_view::npos) return out;
        out += "\\x00";
        // Goes on behind the NUL: an a, a NUL and a b come out as a\x00b.
        name.remove_prefix(nul + 1);
    }
}

}  // namespace vokexport
