#include "annexb.h"

#include <cstdarg>
#include <cstdio>

namespace vokrec {
namespace {

// NAL unit types that matter here.
constexpr uint8_t kSliceNonIdr = 1;
constexpr uint8_t kSlicePartitionA = 2;
constexpr uint8_t kSliceIdr = 5;
constexpr uint8_t kSei = 6;
constexpr uint8_t kSps = 7;
constexpr uint8_t kPps = 8;
constexpr uint8_t kAud = 9;

bool Is_Vcl(uint8_t type) { return type >= kSliceNonIdr && type <= kSliceIdr; }

// Slices whose header begins with first_mb_in_slice.
bool Has_First_Mb(uint8_t type) {
    return type == kSliceNonIdr || type == kSlicePartitionA || type == kSliceIdr;
}

// NAL units that open a new access unit once the one being built holds a
// picture.
bool Opens_Access_Unit(uint8_t type) {
    return type == kAud || type == kSei || type == kSps || type == kPps ||
           (type >= 14 && type <= 18);
}

// Keeps the reason in s.error; the splitter stays stopped.
__attribute__((format(printf, 2, 3))) AuResult Fail(Splitter &s, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(s.error, sizeof s.error, format, args);
    va_end(args);
    return AuResult::kError;
}

unsigned long long At(const Splitter &s, size_t index) {
    return static_cast<unsigned long long>(s.offset + index);
}

// Start of the access unit in progress.
size_t Cur_Start(const Splitter &s) { return s.cut != 0 ? s.cut : s.release; }

// The current NAL unit's type (and, for a slice, whether it starts a
// picture) is known: decides whether it opens a new access unit, then adds
// it to the one in progress. True when a finished access unit is ready.
bool Place_Nal(Splitter &s, bool first_mb_zero) {
    const uint8_t t = s.nal_type;
    const bool opens = Opens_Access_Unit(t) || (Has_First_Mb(t) && first_mb_zero);
    if (opens && s.cur_vcl) {
        s.cut = s.nal_start;
        s.prev_key = s.cur_key;
        s.cur_vcl = false;
        s.cur_key = false;
    }
    if (Is_Vcl(t)) s.cur_vcl = true;
    if (t == kSliceIdr) s.cur_key = true;
    return s.cut != 0 && s.cur_vcl;
}

// Hands out buf[release, end) as the next access unit.
AuResult Hand_Out(Splitter &s, size_t end, bool key, AccessUnit &out) {
    if (end - s.release > s.max_au) {
        return Fail(s, "access unit %llu at byte %llu has %llu bytes, more than the %llu allowed",
                    static_cast<unsigned long long>(s.units + 1), At(s, s.release),
                    static_cast<unsigned long long>(end - s.release),
                    static_cast<unsigned long long>(s.max_au));
    }
    out.bytes = std::span<const uint8_t>(s.buf.data() + s.release, end - s.release);
    out.key = key;
    s.units++;
    return AuResult::kAu;
}

// Scans one byte (buf[i]). kAu with out set when an access unit became
// ready, kError on a malformed stream, kEnd to go on scanning.
AuResult Scan_Byte(Splitter &s, size_t i, AccessUnit &out) {
    const uint8_t b = s.buf[i];
    bool ready = false;
    if (s.want == 2) {  // the NAL header
        if ((b & 0x80) != 0) {
            return Fail(s, "NAL unit at byte %llu has its forbidden bit set", At(s, i));
        }
        s.nal_type = b & 0x1F;
        if (s.nal_type == 0) return Fail(s, "NAL unit of type 0 at byte %llu", At(s, i));
        if (Has_First_Mb(s.nal_type)) {
            s.want = 1;
        } else {
            s.want = 0;
            ready = Place_Nal(s, false);
        }
    } else if (s.want ==
               1) {  // a slice's first byte: first_mb_in_slice is 0 when its top bit is set
        s.want = 0;
        ready = Place_Nal(s, (b & 0x80) != 0);
    }

    if (b == 0) {
        s.zeros++;
    } else if (b == 1 && s.zeros >= 2) {
        const size_t start = i - (s.zeros >= 3 ? 3 : 2);
        if (s.in_nal) {
            // The NAL unit before ends at start; a slice needs at least the
            // byte behind its NAL header.
            const size_t header = s.nal_start + (s.buf[s.nal_start + 2] == 1 ? 3 : 4);
            if (Has_First_Mb(s.nal_type) && start <= header + 1) {
                return Fail(s, "slice NAL unit at byte %llu ends inside its header",
                            At(s, s.nal_start));
            }
        }
        s.nal_start = start;
        s.in_nal = true;
        s.want = 2;
        s.zeros = 0;
    } else {
        if (b == 2 && s.zeros >= 2) {
            return Fail(s, "forbidden byte sequence 00 00 02 at byte %llu", At(s, i - 2));
        }
        if (s.zeros >= 3) {
            return Fail(s, "zero bytes inside a NAL unit at byte %llu", At(s, i - s.zeros));
        }
        if (!s.in_nal) {
            return Fail(s, "the stream does not begin with a start code (byte %llu is 0x%02x)",
                        At(s, i), b);
        }
        s.zeros = 0;
    }

    if (i + 1 - Cur_Start(s) > s.max_au) {
        return Fail(s, "access unit at byte %llu is larger than the %llu bytes allowed",
                    At(s, Cur_Start(s)), static_cast<unsigned long long>(s.max_au));
    }
    if (ready) {
        const size_t end = s.cut;
        const bool key = s.prev_key;
        // The access unit in progress now begins where the finished one ends.
        AuResult r = Hand_Out(s, end, key, out);
        s.cut = 0;
        s.release = end;  // erased by the next call
        return r;
    }
    return AuResult::kEnd;
}

// The stream has ended: the last access unit, if any.
AuResult Finish(Splitter &s, AccessUnit &out) {
    if (!s.in_nal) {
        if (s.units == 0)
            return Fail(s, "no start code in the stream: not an H.264 Annex B stream");
        return AuResult::kEnd;
    }
    if (s.want == 2)
        return Fail(s, "the stream ends inside a start code at byte %llu", At(s, s.nal_start));
    if (s.want == 1) {
        return Fail(s, "the stream ends inside the slice NAL unit at byte %llu",
                    At(s, s.nal_start));
    }
    const size_t end = s.buf.size();
    if (s.cut != 0) {
        // NAL units behind the last picture stay with it.
        const bool key = s.prev_key;
        s.cut = 0;
        s.in_nal = false;
        AuResult r = Hand_Out(s, end, key, out);
        s.release = end;
        return r;
    }
    if (s.cur_vcl) {
        s.cur_vcl = false;
        s.in_nal = false;
        AuResult r = Hand_Out(s, end, s.cur_key, out);
        s.release = end;
        return r;
    }
    if (s.units == 0) return Fail(s, "no picture in the stream (no slice NAL unit)");
    return AuResult::kEnd;
}

}  // namespace

void Splitter_Start(Splitter &s, Read_Fn read, void *ctx, size_t max_au, size_t chunk) {
    s = Splitter{};
    s.read = read;
    s.ctx = ctx;
    s.max_au = max_au;
    s.chunk = chunk == 0 ? 1 : chunk;
    s.buf.reserve(chunk);
}

AuResult Next_Access_Unit(Splitter &s, AccessUnit &out) {
    out = AccessUnit{};
    if (s.error[0] != '\0') return AuResult::kError;
    // Drop what the last call handed out.
    if (s.release > 0) {
        s.buf.erase(s.buf.begin(), s.buf.begin() + static_cast<std::ptrdiff_t>(s.release));
        s.offset += s.release;
        if (s.cut != 0) s.cut -= s.release;
        s.nal_start = s.nal_start >= s.release ? s.nal_start - s.release : 0;
        s.scan -= s.release;
        s.release = 0;
    }
    for (;;) {
        while (s.scan < s.buf.size()) {
            const size_t i = s.scan++;
            const AuResult r = Scan_Byte(s, i, out);
            if (r != AuResult::kEnd) return r;
        }
        if (s.ended) {
            return Finish(s, out);
        }
        const size_t old = s.buf.size();
        s.buf.resize(old + s.chunk);
        const long n = s.read(s.ctx, s.buf.data() + old, s.chunk);
        if (n < 0) {
            s.buf.resize(old);
            return Fail(s, "read error at byte %llu", At(s, old));
        }
        s.buf.resize(old + static_cast<size_t>(n));
        if (n == 0) s.ended = true;
    }
}

long Read_File(void *ctx, uint8_t *buf, size_t cap) {
    auto *f = static_cast<std::FILE *>(ctx);
    const size_t n = std::fread(buf, 1, cap, f);
    if (n == 0 && std::ferror(f)) return -1;
    return static_cast<long>(n);
}

}  // namespace vokrec
