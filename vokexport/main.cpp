// vokexport: copies recorded files from a VOK card into folders of standard
// files (H.264 elementary streams and MP4, NMEA, GPX, JSON). A
// client of the library's C interface alone, like the recorder: the card
// is only read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vok/vok.h>
#include <vok/vok_layout.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entry.h"
#include "export.h"
#include "quiet_stdout.h"
#include "root/root.h"
#include "viewer.h"

namespace vokexport {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr uint32_t kListSlots = 10000;

constexpr const char *kModeNames[4] = {"event", "normal", "parking", "manual"};

struct Options {
    const char *name = nullptr;  // one file
    int all_mode = -1;           // --all MODE
    bool all_streams = false;    // --all-streams
    ExportOptions exp;
    bool verbose = false;
    bool help = false;
};

const char *Help_Text() {
    return "Usage: vokexport NAME [--out DIR] [--no-mp4] [--no-html] [--force] [--verbose]\n"
           "       vokexport --all MODE [--out DIR] [--no-mp4] [--no-html] [--force] [--verbose]\n"
           "       vokexport --all-streams [--out DIR] [--no-mp4] [--no-html] [--force] [--verbose]\n"
           "Copies a recorded file (or every file of stream MODE: event, normal,\n"
           "parking, manual or 0 to 3; or of every stream) from the VOK card\n"
           "$VOK_ROOT/dev/mmcblk0\n"
           "(/dev/mmcblk0 when VOK_ROOT is unset or empty) into the folder DIR/NAME/\n"
           "(DIR is created when missing; default: the current folder):\n"
           "  track0.h264, track1.h264  the video frames of each track in recording\n"
           "                         order (an H.264 elementary stream when the recorder\n"
           "                         sent Annex B access units)\n"
           "  trackN.media           other media packets of track N (G-sensor samples\n"
           "                         on track 3)\n"
           "  gps.nmea               the GPS sentences, one a line\n"
           "  route.gpx              GPX 1.1 track: one point per valid RMC fix (time,\n"
           "                         position; speed in m/s and course as extensions)\n"
           "  gsensor.bin            the file's G-sensor block (tag and records)\n"
           "  user.bin               the file's user data, when it has some\n"
           "  info.json              every field of the file's list entry, and what was\n"
           "                         exported\n"
           "  track0.mp4, track1.mp4 each H.264 video track as an MP4 file (fragmented,\n"
           "                         one fragment per GOP)\n"
           "  index.html             the viewer page: both tracks played together, the\n"
           "                         route, speed and G-sensor plots, the file's facts\n"
           "                         (open it in a browser; the videos need the MP4s)\n"
           "--all and --all-streams also write DIR/index.html, one row per file with\n"
           "a thumbnail, linking to each file's page.\n"
           "\n"
           "Options:\n"
           "  --out DIR     the folder to export into (.)\n"
           "  --no-mp4      write no trackN.mp4 (by default each H.264 video track is\n"
           "                also wrapped into one: stream copy, every frame with\n"
           "                timestamps at the file's frame rate, B-frames in their order)\n"
           "  --mp4         the default, accepted as before\n"
           "  --no-html     write no index.html (neither the file's nor the card's)\n"
           "  --all-streams export every file of every stream (event, normal, parking,\n"
           "                manual)\n"
           "  --force       replace an earlier export of the same file, once the new\n"
           "                one is complete (files no export writes are kept)\n"
           "  --verbose     show the library's own lines\n"
           "  --help, -h    print this help\n"
           "\n"
           "An export is written whole (MP4s and page included) into a hidden folder\n"
           "beside DIR/NAME and put in its place by one rename; an export that fails\n"
           "leaves nothing behind, and a failed --force leaves the earlier export as\n"
           "it was. Of two exports of one name at once, one is put in place and the\n"
           "other says so and removes what it wrote.\n"
           "A file cut by a power loss is exported as far as its GOPs reached the card.\n"
           "A name from the card becomes a folder only when it is 1 to 39 printable\n"
           "ASCII characters without blanks, \"/\" or \"\\\" and does not begin with \".\".\n"
           "Output: one line per written file on standard output; progress (long files),\n"
           "warnings and errors on standard error, each beginning with \"vokexport: \".\n"
           "Exit status: 0 everything exported, 1 a file not on the card, an unreadable\n"
           "card, a damaged zone table (what can still be read is exported), an output\n"
           "that exists or cannot be written, or an incomplete export; 2 bad usage.\n";
}

bool Parse_Mode(const char *text, int &mode) {
    for (int m = 0; m < 4; m++) {
        if (std::strcmp(text, kModeNames[m]) == 0) {
            mode = m;
            return true;
        }
    }
    if (text[0] >= '0' && text[0] <= '3' && text[1] == '\0') {
        mode = text[0] - '0';
        return true;
    }
    return false;
}

// Parses argv into o; false with the reason in error.
bool Parse_Options(int argc, char **argv, Options &o, std::string &error) {
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const auto value = [&](const char *option) -> const char * {
            if (i + 1 >= argc) {
                error = std::string("option ") + option + " needs a value";
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--mp4") {
            o.exp.mp4 = true;
        } else if (arg == "--no-mp4") {
            o.exp.mp4 = false;
        } else if (arg == "--no-html") {
            o.exp.html = false;
        } else if (arg == "--all-streams") {
            o.all_streams = true;
        } else if (arg == "--force") {
            o.exp.force = true;
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else if (arg == "--out") {
            const char *v = value("--out");
            if (v == nullptr) return false;
            if (v[0] == '\0') {
                error = "--out: the folder name is empty";
                return false;
            }
            o.exp.out_dir = v;
        } else if (arg == "--all") {
            const char *v = value("--all");
            if (v == nullptr) return false;
            if (!Parse_Mode(v, o.all_mode)) {
                error = "--all: '" + std::string(v).substr(0, 40) +
                        "' is not one of event, normal, parking, manual or 0 to 3";
                return false;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            error = "unknown option '" + arg.substr(0, 40) + "' (see --help)";
            return false;
        } else if (o.name == nullptr) {
            o.name = argv[i];
        } else {
            error = "more than one file name given (see --help)";
            return false;
        }
    }
    if (o.help) return true;
    const int forms = (o.name != nullptr) + (o.all_mode >= 0) + (o.all_streams ? 1 : 0);
    if (forms != 1) {
        error = forms == 0 ? "name a file, or a stream with --all, or --all-streams (see --help)"
                           : "give one of a file name, --all or --all-streams";
        return false;
    }
    return true;
}

// vokexport's own lines: standard output, or a copy of it kept aside when
// the library's lines are sent to /dev/null.
FILE *g_out = stdout;

std::string Card_Path() { return vok::Root_Path(vok::kCardDevicePath); }

// One error line on standard error, "vokexport: " and the text.
__attribute__((format(printf, 1, 2))) void Error(const char *format, ...) {
    std::fflush(g_out);
    std::fputs("vokexport: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// Set when the card's zone table fails its check: the exit status is 1.
bool zone_table_damaged = false;

// The identity check and playback set up, with the reader's buffer as
// large as any GOP may be. False after an error line.
bool Open_Card() {
    const std::string card = Card_Path();
    if (!T_Check()) {
        if (access(card.c_str(), F_OK) != 0) {
            Error("no card at %s", card.c_str());
        } else {
            Error("the card at %s cannot be read (unreadable, not formatted, or for another unit)",
                  card.c_str());
        }
        return false;
    }
    // No stream is opened for recording (count 0); this only sizes T_Edata.
    T_Init(0, 0, kMaxGopBytes);
    // A damaged zone table is said; what the zones standing in for it hold
    // is exported, and the run does not end as a success.
    char zones[320];
    const int damage = Check_Zone_Table(zones, sizeof zones);
    if (damage > 0) {
        Error("the card at %s: %s", card.c_str(), zones);
        zone_table_damaged = true;
        if (damage == 2) return false;
    }
    if (T_PB_Init() != 1) {
        Error("the card at %s cannot be opened for playback", card.c_str());
        return false;
    }
    return true;
}

// A listed file: its name and list slot.
struct Listed {
    std::string name;
    uint32_t slot;
    bool deleted;  // marked deleted among the listed files
};

// Whether a name has the stream's pattern: its letter first and "_" at two
// bytes 9 apart, the way the library counts a stream's files.
bool Has_Stream_Pattern(uint8_t mode, const char (&name)[40]) {
    return vok_name_in_stream(mode, name) != 0;
}

// The files the library lists at most; a stream may hold more.
constexpr uint32_t kMaxListed = 500;

// The files of a stream that the library lists, newest first, with the
// deleted files among them, each list slot once (a damaged card can make
// the list name a slot twice). The library counts the files still on the
// card (names in the stream's pattern); its list read returns every entry
// of the newest slots, deleted ones and other names included, so it is
// read until as many files of the pattern have come as were counted.
// counted receives that count.
std::vector<Listed> List_Stream(uint8_t mode, uint32_t &counted) {
    counted = Get_File_List(mode);
    std::vector<Listed> out;
    if (counted == 0) return out;
    const uint32_t n = kListSlots;
    std::vector<char[40]> names(n);
    std::vector<ListItem> items(n);
    std::vector<uint32_t> slots(n);
    const uint32_t k = Read_File_List(mode, n, names.data(), items.data(), slots.data());
    uint32_t found = 0;
    std::vector<bool> seen(kListSlots, false);
    for (uint32_t i = 0; i < k && i < n && found < counted; i++) {
        if (seen[slots[i] % kListSlots]) continue;
        seen[slots[i] % kListSlots] = true;
        const std::string name(names[i], strnlen(names[i], sizeof names[i]));
        if (Has_Stream_Pattern(mode, names[i])) {
            out.push_back({name, slots[i] % kListSlots, false});
            found++;
        } else if (names[i][0] == VOK_ENTRY_DELETED) {
            out.push_back({name, slots[i] % kListSlots, true});
        }
    }
    return out;
}

// Recording order, newest first, as the list ring gives the files: their
// starts fall from the newest file's towards the zone start; on a ring
// that has wrapped they may jump once to the top of the zone and then
// fall again, staying above the newest file's start (below it the current
// lap has recorded over them). The first start that breaks this order is
// a file the ring has recorded over, and every older one is too.
struct NewestFirst {
    bool begun = false, wrapped = false;
    uint32_t newest = 0;  // the newest file's start
    uint32_t last = 0;    // the start looked at last

    bool Accept(uint32_t p) {
        if (!begun) {
            begun = true;
            newest = last = p;
            return true;
        }
        if (p > last) {
            if (wrapped || p <= newest) return false;
            wrapped = true;
        } else if (wrapped && p <= newest) {
            return false;
        }
        last = p;
        return true;
    }
};

// One file the walk past the listing found: its name, list slot and entry.
struct Older {
    Listed file;
    FileEntry entry;
};

// The files of stream mode older than the listing's oldest, walked back
// through the list ring (Read_File_Entry) from the slot below from, while
// their starts keep the recording order (order, as the listed files left
// it), up to a slot never written, one lap of the ring (up to the newest
// slot, newest), or the first out of order. Deleted entries and other
// names on the way are passed over, deleted ones returned as such. False,
// with a line naming what was left out, when a list entry could not be
// read; the files found before it are in out.
bool Walk_Past_Listing(uint8_t mode, uint32_t newest, const Listed &from, NewestFirst order,
                       std::vector<Older> &out) {
    const uint32_t walked = (newest + kListSlots - from.slot) % kListSlots;  // slots from the newest to from
    for (uint32_t i = 1; walked + i < kListSlots; i++) {
        const uint32_t slot = (from.slot + kListSlots - i) % kListSlots;
        std::array<uint8_t, kEntryBytes> raw{};
        const uint8_t io_before = Get_Io_Error();
        if (Read_File_Entry(mode, slot, raw.data()) != 1 || Get_Io_Error() != io_before) {
            Error("a card read failed at list slot %u of stream %s on %s: the files older than %s were not "
                  "exported; check the card",
                  slot, kModeNames[mode], Card_Path().c_str(),
                  Printable(out.empty() ? from.name : out.back().file.name).c_str());
            return false;
        }
        const FileEntry e = Decode_Entry(raw);
        if (e.start_pos == 0) break;  // never written: the stream's first file is behind
        char name[40] = {};
        std::memcpy(name, raw.data() + VOK_ENTRY_NAME, sizeof name);
        const bool deleted = name[0] == VOK_ENTRY_DELETED;
        if (!deleted && !Has_Stream_Pattern(mode, name)) continue;
        if (!order.Accept(e.start_pos)) break;
        out.push_back({{e.name, slot, deleted}, e});
    }
    return true;
}

bool Read_Entry(uint8_t mode, uint32_t slot, FileEntry &e) {
    std::array<uint8_t, kEntryBytes> raw{};
    if (Read_File_Entry(mode, slot, raw.data()) != 1) return false;
    e = Decode_Entry(raw);
    return true;
}

int Export_One(const Console &con, const Options &o, std::vector<uint8_t> &packet) {
    const std::string name = o.name;
    const uint8_t mode = Mode_Of_Name(name);
    FileEntry e;
    long slot = -1;
    // The list gives the slot (and so the file that follows); an older
    // file is found by the library's lookup.
    uint32_t counted = 0;
    for (const Listed &l : List_Stream(mode, counted)) {
        if (!l.deleted && l.name == name && Read_Entry(mode, l.slot, e) && e.name == name) {
            slot = l.slot;
            break;
        }
    }
    if (slot < 0) {
        std::array<uint8_t, kEntryBytes> raw{};
        const int found = name.size() >= 40 ? int{VOK_FILE_NOT_FOUND}
                                            : Find_File_Entry(mode, name.c_str(), raw.data());
        if (found == VOK_FILE_RECORDED_OVER && Decode_Entry(raw).name == name) {
            // Its start holds another file's GOPs: nothing of it to export.
            Error("%s was recorded over", Printable(name).c_str());
            return kExitFailure;
        }
        if (found != VOK_FILE_ON_CARD || (e = Decode_Entry(raw)).name != name) {
            if (Get_Io_Error() != 0) {
                Error("%s: a card read failed while looking it up on %s (stream %s): not "
                      "exported; check the card",
                      Printable(name).c_str(), Card_Path().c_str(), kModeNames[mode]);
            } else {
                Error("%s is not on the card (stream %s)", Printable(name).c_str(), kModeNames[mode]);
            }
            return kExitFailure;
        }
    }
    const ExportStatus s = Export_File(con, mode, e, slot, o.exp, packet);
    return s == ExportStatus::kExported ? kExitOk : kExitFailure;
}

bool Exists(const std::string &path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The card page's row of a file, once its export ran.
CardRow Row_Of(const Options &o, uint8_t mode, const FileEntry &e, ExportStatus s, const ExportSummary &sum) {
    CardRow r;
    r.name = e.name;
    r.stream = kModeNames[mode];
    r.start_time = e.start_time;
    r.complete = Is_Complete(e);
    const std::string dir = o.exp.out_dir + "/" + e.name + "/";
    switch (s) {
        case ExportStatus::kExported: r.status = "exported"; break;
        case ExportStatus::kIncomplete: r.status = "incomplete"; break;
        case ExportStatus::kRefused: r.status = "kept (exported before)"; break;
        case ExportStatus::kFailed: r.status = "failed"; break;
    }
    if (s == ExportStatus::kExported || s == ExportStatus::kIncomplete) {
        r.seconds = sum.seconds;
    } else {
        // From the entry: track 0's frames at its rate.
        r.seconds = e.frame_rate[0] != 0 ? static_cast<double>(e.frame[0]) / e.frame_rate[0] : 0;
    }
    r.page = Exists(dir + "index.html");
    if (Exists(dir + "track0.mp4")) {
        r.thumb = "track0.mp4";
    } else if (Exists(dir + "track1.mp4")) {
        r.thumb = "track1.mp4";
    }
    return r;
}

// Exports every file of stream mode: the listed ones, and where the
// listing stopped at its most, the older files the list ring still holds
// in recording order (Walk_Past_Listing). rows gets a row per file that
// has a folder of its own. False when anything was not exported.
bool Export_Stream(const Console &con, const Options &o, uint8_t mode, std::vector<uint8_t> &packet,
                   std::vector<CardRow> &rows) {
    uint32_t counted = 0;
    const std::vector<Listed> files = List_Stream(mode, counted);
    unsigned exported = 0, incomplete = 0, refused = 0, failed = 0, deleted = 0;
    // The listing ends at a failed card read: the files it did not reach
    // are not exported, and the run does not end as a success.
    bool list_failed = Get_Io_Error() != 0;
    if (list_failed) {
        Error("a card read failed while listing stream %s on %s: files of the stream may be "
              "missing from the export; check the card",
              kModeNames[mode], Card_Path().c_str());
    }
    const auto take = [&](const Listed &l, const FileEntry &e) {
        if (l.deleted) {
            std::fprintf(con.out, "vokexport: %s is deleted: skipped\n", Printable(l.name).c_str());
            deleted++;
            return;
        }
        ExportSummary sum;
        const ExportStatus s = Export_File(con, mode, e, l.slot, o.exp, packet, &sum);
        switch (s) {
            case ExportStatus::kExported: exported++; break;
            case ExportStatus::kIncomplete: incomplete++; break;
            case ExportStatus::kRefused: refused++; break;
            case ExportStatus::kFailed: failed++; break;
        }
        if (Safe_Name(e.name, nullptr)) {
            struct stat st{};
            if (lstat((o.exp.out_dir + "/" + e.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                rows.push_back(Row_Of(o, mode, e, s, sum));
            }
        }
    };
    // The recording order of the listed files, to go on with past them.
    NewestFirst order;
    bool in_order = true;
    for (const Listed &l : files) {
        FileEntry e;
        if (!Read_Entry(mode, l.slot, e)) {
            Error("the list entry of %s cannot be read", Printable(l.name).c_str());
            failed++;
            in_order = false;
            continue;
        }
        if (!l.deleted && in_order) in_order = order.Accept(e.start_pos);
        take(l, e);
    }
    // The listing stops at its most files; the list ring may hold older
    // ones. Where the listing itself ended out of recording order, it
    // reached the files recorded over.
    if (counted >= kMaxListed && in_order && !list_failed && !files.empty()) {
        std::vector<Older> older;
        if (!Walk_Past_Listing(mode, files.front().slot, files.back(), order, older)) list_failed = true;
        for (const Older &f : older) take(f.file, f.entry);
    }
    std::fprintf(con.out,
                 "vokexport: stream %s: %u exported, %u incomplete, %u refused, %u failed, %u deleted "
                 "skipped, into %s\n",
                 kModeNames[mode], exported, incomplete, refused, failed, deleted, o.exp.out_dir.c_str());
    return incomplete + refused + failed == 0 && !list_failed;
}

int Export_All(const Console &con, const Options &o, std::vector<uint8_t> &packet) {
    std::vector<CardRow> rows;
    bool ok = true;
    for (int m = 0; m < 4; m++) {
        if (!o.all_streams && m != o.all_mode) continue;
        ok = Export_Stream(con, o, static_cast<uint8_t>(m), packet, rows) && ok;
    }
    if (o.exp.html) {
        const std::string page = o.exp.out_dir + "/index.html";
        char error[512] = {};
        if (Write_Card_Page(page, rows, error, sizeof error)) {
            std::fprintf(con.out, "vokexport: %s: the card page, %zu file%s\n", page.c_str(), rows.size(),
                         rows.size() == 1 ? "" : "s");
        } else {
            Error("%s", error);
            ok = false;
        }
    }
    return ok ? kExitOk : kExitFailure;
}

}  // namespace
}  // namespace vokexport

int main(int argc, char **argv) {
    using namespace vokexport;
    Options o;
    std::string error;
    if (!Parse_Options(argc, argv, o, error)) {
        std::fprintf(stderr, "vokexport: %s\n", error.c_str());
        return kExitUsage;
    }
    if (o.help) {
        std::fputs(Help_Text(), stdout);
        return kExitOk;
    }
    if (!o.verbose) g_out = vok_tools::Silence_Library();
    Console con{g_out, stderr};
    int status = kExitFailure;
    if (Make_Output_Folder(con, o.exp.out_dir) && Open_Card()) {
        std::vector<uint8_t> packet;
        status = o.name != nullptr ? Export_One(con, o, packet) : Export_All(con, o, packet);
        Free_T_Edata();
    }
    if (zone_table_damaged) status = kExitFailure;
    std::fflush(stdout);
    if (g_out != stdout) std::fclose(g_out);
    return status;
}
