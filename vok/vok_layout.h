/*
 * VOK storage library: what a tool needs to know of the card's records,
 * installed beside vok.h. Compiles as C11 and as C++.
 *
 * The packet kinds a recorder sends through T_Enc and a reader gets back
 * from T_PB_Read, the largest GOP a card can hold, the file entry's field
 * offsets (as Find_File_Entry and Read_File_Entry hand the entry out, in
 * the card's little-endian encoding), the file-name prefixes of the
 * streams and the stream a name belongs to. The library checks every
 * figure here against its own record definitions when it is built.
 */
#ifndef VOK_VOK_LAYOUT_H
#define VOK_VOK_LAYOUT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Streams (modes). */
enum {
    VOK_MODE_EVENT = 0,
    VOK_MODE_NORMAL = 1,
    VOK_MODE_PARKING = 2,
    VOK_MODE_MANUAL = 3,
    VOK_MODES = 4
};

/* Packet kinds. f_type: 0 not counted (with p_type 0 a control packet:
 * the end marker or the G-sensor block; with p_type 4 user data; both
 * close the GOP), 1 counted media bytes, 2 a video frame (p_type 1: a key
 * frame). Tracks: 0 and 1 video, 2 GPS, 3 G-sensor. */
enum {
    VOK_FTYPE_CONTROL = 0,
    VOK_FTYPE_MEDIA = 1,
    VOK_FTYPE_FRAME = 2,
    VOK_PTYPE_CONTROL = 0,
    VOK_PTYPE_KEY = 1,
    VOK_PTYPE_USER = 4,
    VOK_TRACK_GPS = 2,
    VOK_TRACK_GSENSOR = 3,
    VOK_PACKET_HEADER_BYTES = 20,
    VOK_TRACKS = 16 /* per-track fields of the file entry */
};

/* The end marker a file stop stores as its file's last packet: track 0,
 * f_type VOK_FTYPE_CONTROL, p_type VOK_PTYPE_CONTROL, this one byte. */
enum { VOK_END_MARKER = 'w' };

/* T_PB_Read's results: a step done, the end of the record, a failed read
 * (or no handle, no T_Edata). A packet too large for the caller's buffer
 * is handed out with the placeholder values, aux1 0 and *size 0. */
enum {
    VOK_PB_STEP = 0,
    VOK_PB_END = 2,
    VOK_PB_FAILED = 3,
    VOK_PLACEHOLDER_TRACK = 4,
    VOK_PLACEHOLDER_FTYPE = 5,
    VOK_PLACEHOLDER_PTYPE = 3
};

/* The largest packet data of one GOP a card can hold (the T_Init size
 * limit): 48 + this + 20 bytes fill the 10,000-sector gap behind a zone. */
#define VOK_MAX_GOP_BYTES 5119932u

/* The list ring of a stream: a file entry per slot, slots 0 to
 * VOK_LIST_SLOTS - 1; the files of a stream wrap round it. */
enum { VOK_LIST_SLOTS = 10000 };

/* The file entry: 512 bytes; u16 and u32 fields little-endian. */
enum {
    VOK_ENTRY_BYTES = 512,
    VOK_ENTRY_NAME = 0, /* 40 bytes, at most 39 characters, zero-padded; 'D' first: deleted */
    VOK_ENTRY_NAME_BYTES = 40,
    VOK_ENTRY_DELETED = 'D',   /* the first byte of a deleted file's name */
    VOK_ENTRY_START_POS = 40,  /* u32 */
    VOK_ENTRY_START_CODE = 44, /* u32 */
    VOK_ENTRY_INFO1 = 48,
    VOK_ENTRY_INFO2 = 49,
    VOK_ENTRY_TEXT_LEN = 50,
    VOK_ENTRY_FRAME_RATE = 52, /* u8 per track */
    VOK_ENTRY_FRAME = 68,      /* u16 per track */
    VOK_ENTRY_SIZE = 100,      /* u32 per track */
    VOK_ENTRY_PARAM1 = 164,    /* u16 per track */
    VOK_ENTRY_PARAM2 = 196,    /* u16 per track */
    VOK_ENTRY_START_TIME = 228,
    VOK_ENTRY_OPEN_TIME = 232,
    VOK_ENTRY_GSEN_POS = 236,
    VOK_ENTRY_GSEN_SIZE = 240,
    VOK_ENTRY_GPS = 244, /* the file's first GPS record */
    VOK_ENTRY_GPS_BYTES = 128,
    VOK_ENTRY_USER_POS = 372,
    VOK_ENTRY_USER_SIZE = 376,
    VOK_ENTRY_TEXT = 380,
    VOK_ENTRY_TEXT_BYTES = 128
};

/* The stream a file name belongs to, by its first letter: "E" event,
 * "R" normal, "P" parking, "M" manual. -1 for any other name. */
static inline int vok_mode_of_name(const char *name) {
    if (name == 0) return -1;
    switch (name[0]) {
        case 'E': return VOK_MODE_EVENT;
        case 'R': return VOK_MODE_NORMAL;
        case 'P': return VOK_MODE_PARKING;
        case 'M': return VOK_MODE_MANUAL;
        default: return -1;
    }
}

/* The stream the file information read and playback look a name up in:
 * the stream of its first letter, and the event stream for any other name. */
static inline unsigned char vok_stream_of_name(const char *name) {
    const int mode = vok_mode_of_name(name);
    return (unsigned char)(mode < 0 ? VOK_MODE_EVENT : mode);
}

/* The name of a stream (mode 0 to 3) as the tools print and take it:
 * "event", "normal", "parking", "manual"; "" for another mode. */
static inline const char *vok_stream_name(int mode) {
    switch (mode) {
        case VOK_MODE_EVENT: return "event";
        case VOK_MODE_NORMAL: return "normal";
        case VOK_MODE_PARKING: return "parking";
        case VOK_MODE_MANUAL: return "manual";
        default: return "";
    }
}

/* The name prefix of a stream's files (mode 0 to 3), as the recorder
 * names them: "EVENT_", "REC_", "PARK_", "MANUAL_"; "" for another mode. */
static inline const char *vok_name_prefix(int mode) {
    switch (mode) {
        case VOK_MODE_EVENT: return "EVENT_";
        case VOK_MODE_NORMAL: return "REC_";
        case VOK_MODE_PARKING: return "PARK_";
        case VOK_MODE_MANUAL: return "MANUAL_";
        default: return "";
    }
}

/* Whether a 40-byte entry name belongs to the files of mode (0 to 3) that
 * the listing counts: the stream's letter first, and "_" where the
 * prefix ends and 9 bytes behind it ("REC_YYYYMMDD_..."). */
static inline int vok_name_in_stream(int mode, const char *name) {
    const char *prefix = vok_name_prefix(mode);
    unsigned bar = 0;
    if (name == 0 || prefix[0] == '\0') return 0;
    while (prefix[bar + 1] != '\0') bar++;
    return name[0] == prefix[0] && name[bar] == '_' && name[bar + 9] == '_';
}

/* Card text for a terminal. A name or text on the card holds whatever bytes
 * a recorder or a damaged card left there; printed raw, its control bytes
 * would drive the terminal (move the cursor, retitle the window, hide what
 * follows). vok_term_text writes it as printable ASCII: bytes 0x20 to 0x7E
 * as they are, except the backslash, which becomes \x5c, so the form reads
 * back without doubt; every other byte as \x and two lower-case hex digits:
 * the control bytes below 0x20, DEL (0x7F), and every byte from 0x80 on
 * (the card names no encoding, and 0x80 to 0x9F are the 8-bit controls,
 * 0x9B starting a control sequence as ESC [ does). With VOK_TERM_LINES,
 * line feed and tab are kept as they are, for a text of several lines.
 * Files the tools write keep the card's bytes; only what is printed is
 * escaped.
 *
 * Requires: out holds out_size bytes, at least 1; in holds in_len bytes
 * (it may be null when in_len is 0). Reads in up to its first NUL byte or
 * in_len bytes, whichever comes first. Writes the escaped text and a NUL;
 * when the whole of it does not fit, it ends before the first byte whose
 * form would not fit (never within one). VOK_TERM_TEXT_SIZE(n) bytes hold
 * the form of any n bytes. Returns the length written, without the NUL. */
#define VOK_TERM_TEXT_SIZE(n) (4 * (n) + 1)
enum { VOK_TERM_LINES = 1 };
static inline unsigned long vok_term_text(char *out, unsigned long out_size, const char *in,
                                          unsigned long in_len, int flags) {
    static const char hex[] = "0123456789abcdef";
    unsigned long n = 0, i;
    if (out == 0 || out_size == 0) return 0;
    for (i = 0; i < in_len && in[i] != '\0'; i++) {
        const unsigned char c = (unsigned char)in[i];
        const int lines = (flags & VOK_TERM_LINES) != 0 && (c == '\n' || c == '\t');
        if (lines || (c >= 0x20 && c < 0x7F && c != '\\')) {
            if (out_size - n < 2) break;
            out[n++] = (char)c;
        } else {
            if (out_size - n < 5) break;
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = hex[c >> 4];
            out[n++] = hex[c & 0x0F];
        }
    }
    out[n] = '\0';
    return n;
}

#ifdef __cplusplus
}
#endif

#endif /* VOK_VOK_LAYOUT_H */
