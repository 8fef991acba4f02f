/*
 * Turns the command line into a Settings value, or into a one-line reason for refusing it.
 * Parse_Options walks the arguments once from left to right, looks each name up in the kOptions
 * table and hands the value to Apply, which checks its range and stores it. Check_Combined runs
 * after the last argument, because the limits it tests span several settings and the options may
 * come in any order. Every refusal ends in Refuse, whose false is passed straight back to the
 * caller. An option that is not given leaves its field in settings as the caller set it.
 */
#include "options.h"

#include <cstdio>
#include <cstring>

#include "synth.h"

namespace vokrec {
namespace {

// Reason for a refused value, written into the caller's error buffer.
struct ErrorOut {
    // May be null, or size may be 0: the reason is then dropped, but the parse still fails.
    char *text;
    size_t size;
};

// Returns false in every case, so that a caller can write the reason and fail in one return
// statement. snprintf cuts a long reason to fit and still ends it with a NUL. The arguments go to
// a printf format as they are, so their types must match it: a uint64_t is cast to unsigned long
// long for %llu.
template <typename... Args>
bool Refuse(ErrorOut e, const char *format, Args... args) {
    if (e.text != nullptr && e.size > 0) std::snprintf(e.text, e.size, format, args...);
    return false;
}

// A decimal number of digits only, within lo..hi.
bool Parse_Number(const char *text, uint32_t lo, uint32_t hi, uint32_t &out) {
    // An empty value, as from "--files=", is refused here rather than read as 0.
    if (text == nullptr || *text == '\0') return false;
    uint64_t v = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Testing after every digit keeps v at or below hi before the next multiplication, so even
        // a very long run of digits cannot overflow 64 bits. With hi 120, "1200" goes 1, 12, 120,
        // 1200 and is refused at the last digit.
        if (v > hi) return false;
    }
    // The lower bound can only be tested at the end, since a valid number may start out too small:
    // "12" with lo 8 passes through 1. out is written on success only, so a refused value leaves
    // the setting as it was.
    if (v < lo) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// "N" (both tracks) or "N,M" (track 0, track 1), each within lo..hi.
bool Parse_Pair(const char *text, uint32_t lo, uint32_t hi, uint32_t out[2]) {
    // The split is at the first comma. In "30,15,10" the second part is "15,10", which
    // Parse_Number refuses for its comma; "30," and ",30" fail on their empty part.
    const char *comma = std::strchr(text, ',');
    if (comma == nullptr) {
        uint32_t v = 0;
        if (!Parse_Number(text, lo, hi, v)) return false;
        out[0] = out[1] = v;
        return true;
    }
    // Parse_Number reads up to a NUL, so the part before the comma is copied out instead of
    // changing the caller's text. The array holds 15 characters and the NUL, more than the digits
    // of any uint32_t; only a number padded with many leading zeros is refused for its length.
    char first[16];
    const size_t n = static_cast<size_t>(comma - text);
    if (n >= sizeof first) return false;
    std::memcpy(first, text, n);
    first[n] = '\0';
    uint32_t a = 0, b = 0;
    // Both halves go into locals first, so out is never left with one new and one old value.
    if (!Parse_Number(first, lo, hi, a) || !Parse_Number(comma + 1, lo, hi, b)) return false;
    out[0] = a;
    out[1] = b;
    return true;
}

// Tries the stream names first and then the digits 0 to 3, so "parking" and "2" both give mode 2.
// The names are compared in full and with case. text must not be null.
bool Parse_Mode(const char *text, uint8_t &mode) {
    for (uint8_t m = 0; m < 4; m++) {
        if (std::strcmp(text, Mode_Name(m)) == 0) {
            mode = m;
            return true;
        }
    }
    uint32_t v = 0;
    if (!Parse_Number(text, 0, 3, v)) return false;
    mode = static_cast<uint8_t>(v);
    return true;
}

// "YYYY-MM-DD HH:MM:SS" as local time; the date must exist.
bool Parse_Start(const char *text, std::time_t &out) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, end = 0;
    // The fixed length of 19 makes the indexing of text up to position 18 below valid.
    if (std::strlen(text) != 19) return false;
    // %n stores how many characters were read and does not count towards the 6 conversions.
    // Requiring 19 shows that the last field ran to the end of the text.
    if (std::sscanf(text, "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &end) != 6 ||
        end != 19) {
        return false;
    }
    if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return false;
    // %2d also accepts leading blanks and a sign, so "+1" or " 1" would pass as a month. This loop
    // insists on a digit at every place that is not a separator.
    for (int i = 0; i < 19; i++) {
        if (i == 4 || i == 7 || i == 10 || i == 13 || i == 16) continue;
        if (text[i] < '0' || text[i] > '9') return false;
    }
    // A space in a sscanf format matches any white space, a tab included, hence the test of the
    // character itself. Month and day have no range test here: the comparison after mktime catches
    // them.
    if (text[10] != ' ' || y < 1980 || y > 2099 || h > 23 || mi > 59 || s > 59) return false;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Lets the C library work out whether daylight saving time applies on that date. With 0, a
    // summer time would come out shifted in zones that have it.
    tm.tm_isdst = -1;
    // mktime rewrites tm in its normal form, which the comparison below relies on. Month 13
    // becomes January of the next year and day 0 the last day of the month before, so both differ
    // from what was typed.
    const std::time_t t = std::mktime(&tm);
    // mktime moves a day that does not exist (31 April) into the next month.
    if (t == static_cast<std::time_t>(-1) || tm.tm_year != y - 1900 || tm.tm_mon != mo - 1 ||
        tm.tm_mday != d) {
        return false;
    }
    out = t;
    return true;
}

// Each value needs a row in kOptions, to be found by name, and a case in Apply, to have an effect.
// Help_Text lists the options separately and has to be kept in step by hand.
enum class Opt {
    kHelp,
    kMode,
    kFiles,
    kSeconds,
    kFps,
    kGop,
    kKbps,
    kGsensorHz,
    kUserData,
    kStart,
    kCutAfter,
    kUsage,
    kQuiet,
    kEdata,
    kVideo,
    kVideo1,
    kRealtime,
};

struct OptionSpec {
    const char *name;  // without the leading dashes
    Opt opt;
    // When false, Apply gets a null value. An option whose case in Apply reads its value must
    // therefore have true here, since Parse_Mode, Parse_Pair and Parse_Start do not test for null.
    bool takes_value;
};

constexpr OptionSpec kOptions[] = {
    {"help", Opt::kHelp, false},
    {"mode", Opt::kMode, true},
    {"files", Opt::kFiles, true},
    {"seconds", Opt::kSeconds, true},
    {"fps", Opt::kFps, true},
    {"gop", Opt::kGop, true},
    {"kbps", Opt::kKbps, true},
    {"gsensor-hz", Opt::kGsensorHz, true},
    {"user-data", Opt::kUserData, true},
    {"start", Opt::kStart, true},
    {"cut-after", Opt::kCutAfter, true},
    {"usage", Opt::kUsage, false},
    {"quiet", Opt::kQuiet, false},
    {"edata", Opt::kEdata, true},
    {"video", Opt::kVideo, true},
    {"video1", Opt::kVideo1, true},
    {"realtime", Opt::kRealtime, false},
};

// The name is not NUL-terminated at len when "=value" follows it, so the length is compared apart
// from the characters. That also keeps "video" from matching "video1" and rules out abbreviations
// such as "--sec".
const OptionSpec *Find_Option(const char *name, size_t len) {
    for (const OptionSpec &o : kOptions) {
        if (std::strlen(o.name) == len && std::strncmp(o.name, name, len) == 0) return &o;
    }
    return nullptr;
}

// Applies one option's value. False with the reason in e.
bool Apply(const OptionSpec &o, const char *v, Settings &s, ErrorOut e) {
    // Holds both tracks' values until Parse_Pair has accepted them, so a refused pair changes
    // neither track.
    uint32_t pair[2] = {};
    switch (o.opt) {
        case Opt::kHelp: s.help = true; return true;
        case Opt::kUsage: s.usage = true; return true;
        case Opt::kQuiet: s.quiet = true; return true;
        case Opt::kRealtime: s.realtime = true; return true;
        case Opt::kMode:
            if (Parse_Mode(v, s.mode)) return true;
            return Refuse(
                e, "--mode: '%.40s' is not one of event, normal, parking, manual or 0 to 3", v);
        // The reasons print at most 40 characters of the value, which leaves room in the error
        // buffer for the text behind it.
        case Opt::kFiles:
            if (Parse_Number(v, 1, kMaxFiles, s.files)) return true;
            return Refuse(e, "--files: '%.40s' is not a number from 1 to %u", v, kMaxFiles);
        case Opt::kSeconds:
            if (Parse_Number(v, 1, kMaxSeconds, s.seconds)) return true;
            return Refuse(e, "--seconds: '%.40s' is not a number from 1 to %u", v, kMaxSeconds);
        case Opt::kFps:
            if (!Parse_Pair(v, 1, kMaxFps, pair)) {
                return Refuse(
                    e, "--fps: '%.40s' is not a number from 1 to %u, or two joined by a comma", v,
                    kMaxFps);
            }
            s.track[0].fps = pair[0];
            s.track[1].fps = pair[1];
            return true;
        case Opt::kGop:
            if (!Parse_Pair(v, 1, kMaxGop, pair)) {
                return Refuse(
                    e, "--gop: '%.40s' is not a number from 1 to %u, or two joined by a comma", v,
                    kMaxGop);
            }
            s.track[0].gop = pair[0];
            s.track[1].gop = pair[1];
            return true;
        case Opt::kKbps:
            if (!Parse_Pair(v, kMinKbps, kMaxKbps, pair)) {
                return Refuse(
                    e, "--kbps: '%.40s' is not a number from %u to %u, or two joined by a comma", v,
                    kMinKbps, kMaxKbps);
            }
            s.track[0].kbps = pair[0];
            s.track[1].kbps = pair[1];
            return true;
        case Opt::kGsensorHz:
            if (Parse_Number(v, 0, kMaxGsensorHz, s.gsensor_hz)) return true;
            return Refuse(e, "--gsensor-hz: '%.40s' is not a number from 0 to %u", v,
                          kMaxGsensorHz);
        // Tested here against the largest GOP size any run may have. The tighter limit, this run's
        // own edata, may still change with a later option and is left to Check_Combined.
        case Opt::kUserData:
            if (Parse_Number(v, 0, kMaxEdata, s.user_data)) return true;
            return Refuse(e, "--user-data: '%.40s' is not a number from 0 to %u", v, kMaxEdata);
        case Opt::kEdata:
            if (Parse_Number(v, kMinEdata, kMaxEdata, s.edata)) return true;
            return Refuse(e, "--edata: '%.40s' is not a number from %u to %u", v, kMinEdata,
                          kMaxEdata);
        case Opt::kCutAfter:
            if (Parse_Number(v, 1, UINT32_MAX, s.cut_after)) return true;
            return Refuse(e, "--cut-after: '%.40s' is not a number from 1 to %u", v, UINT32_MAX);
        case Opt::kVideo:
        case Opt::kVideo1:
            if (v == nullptr || *v == '\0')
                return Refuse(e, "--%s: the file name is empty", o.name);
            // Only the pointer is stored, so the argument strings must outlive settings.
            s.video[o.opt == Opt::kVideo ? 0 : 1] = v;
            return true;
        case Opt::kStart:
            if (Parse_Start(v, s.start)) {
                s.start_given = true;
                return true;
            }
            return Refuse(e, "--start: '%.40s' is not a date and time \"YYYY-MM-DD HH:MM:SS\"", v);
    }
    // Reached only by an Opt without a case above, as every case returns.
    return Refuse(e, "internal error: option --%s", o.name);
}

// The limits that depend on several values together.
bool Check_Combined(const Settings &s, ErrorOut e) {
    // These runs record nothing, so values that would not fit a file together are no reason to
    // refuse them.
    if (s.usage || s.help) return true;
    for (int k = 0; k < 2; k++) {
        const TrackSettings &t = s.track[k];
        // Each factor can be within its own limit and the product still too large: 3600 seconds at
        // 18 fps give 64,800 frames and pass, at 19 fps they give 68,400 and are refused.
        const uint64_t frames = uint64_t{s.seconds} * t.fps;
        if (frames > kMaxFramesPerFile) {
            return Refuse(e,
                          "--seconds %u at %u fps gives %llu frames per file on track %d; a file "
                          "counts at most %u",
                          s.seconds, t.fps, static_cast<unsigned long long>(frames), k,
                          kMaxFramesPerFile);
        }
        // The worst case of the random sizes, so that no synthetic frame can turn out larger than
        // edata during the recording. The defaults of track 0 (4000 kbit/s, 30 fps, GOP 30) give
        // 89,999 bytes.
        const uint32_t biggest = Max_Frame_Bytes(t);
        // A real stream's access units are checked against --edata as they are read.
        if (s.video[k] == nullptr && biggest > s.edata) {
            return Refuse(e,
                          "--kbps %u at %u fps and GOP %u gives track %d frames of up to %u bytes, "
                          "more than --edata %u",
                          t.kbps, t.fps, t.gop, k, biggest, s.edata);
        }
    }
    // Long files can fail here with the default rate of 10 Hz: 3600 seconds give 36,000 samples,
    // more than 34,952, while 9 Hz gives 32,400 and passes.
    const uint64_t samples = uint64_t{s.seconds} * s.gsensor_hz;
    if (samples > kMaxGsensorSamples) {
        return Refuse(
            e,
            "--gsensor-hz %u for %u seconds gives %llu samples per file; a file holds at most %u",
            s.gsensor_hz, s.seconds, static_cast<unsigned long long>(samples), kMaxGsensorSamples);
    }
    if (s.user_data > s.edata) {
        return Refuse(e, "--user-data %u is more than --edata %u", s.user_data, s.edata);
    }
    return true;
}

}  // namespace

// When an option is repeated, the last one counts. On failure the options before the refused one
// are already stored, so the caller should not use settings after false. A request for help does
// not end the walk: a bad argument after it is still refused.
bool Parse_Options(int argc, char **argv, Settings &settings, char *error, size_t error_size) {
    const ErrorOut e{error, error_size};
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "-h") == 0) {
            settings.help = true;
            continue;
        }
        // Refuses plain words, single-dash options other than -h, and "--" alone.
        if (std::strncmp(arg, "--", 2) != 0 || arg[2] == '\0') {
            return Refuse(e, "unexpected argument '%.40s' (see --help)", arg);
        }
        const char *name = arg + 2;
        // Splits at the first "=", so a value may contain more of them, as a file name can.
        const char *eq = std::strchr(name, '=');
        const size_t len = eq != nullptr ? static_cast<size_t>(eq - name) : std::strlen(name);
        const OptionSpec *o = Find_Option(name, len);
        if (o == nullptr) return Refuse(e, "unknown option '%.40s' (see --help)", arg);
        const char *value = nullptr;
        if (o->takes_value) {
            if (eq != nullptr) {
                value = eq + 1;
            } else if (i + 1 < argc) {
                // Moves the loop's own index on, so the value is not read as an option next. It is
                // taken whatever it looks like: in "--video --quiet" the file name is "--quiet".
                value = argv[++i];
            } else {
                return Refuse(e, "option --%s needs a value", o->name);
            }
        } else if (eq != nullptr) {
            return Refuse(e, "option --%s takes no value", o->name);
        }
        if (!Apply(*o, value, settings, e)) return false;
    }
    return Check_Combined(settings, e);
}

// Returns one string literal, which the caller must not free. The ranges and defaults in it are
// typed out by hand, so a change to a limit or a Settings default in options.h has to be repeated
// here.
const char *Help_Text() {
    return "Usage: vokrec [options]\n"
           "Records dash-camera files onto the VOK card $VOK_ROOT/dev/mmcblk0\n"
           "(/dev/mmcblk0 when VOK_ROOT is unset or empty) through the VOK library:\n"
           "identity check, engine start with recovery of a file cut by a power loss,\n"
           "then per file the file information, file start, every packet, file stop.\n"
           "Each file has two video tracks (0 and 1, key frames alternating between\n"
           "them), one GPS RMC sentence per second on track 2, 15-byte G-sensor samples\n"
           "on track 3 and optional user data. Video frames are synthetic, or the access\n"
           "units of a real H.264 stream with --video and --video1.\n"
           "\n"
           "Options (--opt value or --opt=value; N,M gives track 0 and track 1):\n"
           "  --mode STREAM       event, normal, parking, manual, or 0 to 3 (normal)\n"
           "  --files N           files to record, 1 to 10000 (1)\n"
           "  --seconds S         seconds per file, 1 to 3600 (10)\n"
           "  --fps N[,M]         frames per second, 1 to 120 (30,30)\n"
           "  --gop N[,M]         frames per GOP, 1 to 600 (30,30)\n"
           "  --kbps N[,M]        video bit rate in kbit/s, 8 to 60000 (4000,2000)\n"
           "  --gsensor-hz N      G-sensor samples per second, 0 (none) to 200 (10)\n"
           "  --user-data BYTES   user data recorded once per file (0: none)\n"
           "  --start TIME        clock of the first file, \"YYYY-MM-DD HH:MM:SS\" in\n"
           "                      local time (now); later files follow in time\n"
           "  --cut-after N       power cut: end the process right after the N-th GOP\n"
           "                      written, leaving the file open (exit status 0); the\n"
           "                      next run's engine start repairs the file\n"
           "  --edata BYTES       GOP buffer size for the engine start, 524288 to\n"
           "                      5119932 (2097152)\n"
           "  --video FILE        track 0's frames: the access units of the H.264 Annex B\n"
           "                      stream FILE in order (IDR access units are key frames),\n"
           "                      one per 1/fps s across the files; when the stream\n"
           "                      runs out the track sends no more frames; FILE must be\n"
           "                      a regular file (it is read twice)\n"
           "  --video1 FILE       the same for track 1 (its frames then start with\n"
           "                      track 0's instead of half a GOP later)\n"
           "  --realtime          hand each packet over at its time from the run's start\n"
           "                      (frames at the frame rate, a steady clock, no drift),\n"
           "                      so that the files grow as a camera's do; without it\n"
           "                      packets go as fast as the card takes them\n"
           "  --usage             print every stream's zone usage and record nothing\n"
           "  --quiet             silence the library's own lines on standard output\n"
           "  --help, -h          print this help\n"
           "\n"
           "File names: EVENT_, REC_, PARK_ or MANUAL_ and YYYYMMDD_HHMMSS of the\n"
           "file's start; GPS times are the same moments in UTC.\n"
           "Output: the library prints its own lines on standard output; vokrec's own\n"
           "lines begin with \"vokrec: \" (progress, one line per file, a summary);\n"
           "errors go to standard error.\n"
           "Exit status: 0 done (also after --cut-after), 1 card or library failure,\n"
           "2 bad usage.\n";
}

}  // namespace vokrec
