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
#include "find.h"
#include "progress.h"
#include "quiet_stdout.h"
#include "root/root.h"
#include "viewer.h"

namespace vokexport {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr uint32_t kListSlots = VOK_LIST_SLOTS;
// The least GOP limit T_Init takes (its T_Edata is that large).
constexpr uint32_t kLeastGopLimit = 524288;
// Where the card header ends: 85 bytes at sector 340000 (see T_Check).
constexpr uint64_t kCardHeaderEnd = uint64_t{340000} * 512 + 85;

struct Options {
    const char *name = nullptr;  // one file
    int all_mode = -1;           // --all MODE
    bool all_streams = false;    // --all-streams
    const char *card = nullptr;  // --card PATH
    bool find = false;           // --find
    ExportOptions exp;
    bool verbose = false;
    bool help = false;
};

const char *Help_Text() {
    return "Usage: vokexport NAME [--out DIR] [--no-mp4] [--no-html] [--force] [--verbose]\n"
           "       vokexport --all MODE [--out DIR] [--no-mp4] [--no-html] [--force] [--verbose]\n"
           "       vokexport --all-streams [--out DIR] [--no-mp4] [--no-html] [--force] "
           "[--verbose]\n"
           "       each of these with --card PATH: the card in a card reader, or an image\n"
           "       vokexport --find\n"
           "Copies a recorded file (or every file of stream MODE: event, normal,\n"
           "parking, manual or 0 to 3; or of every stream) from the VOK card at PATH\n"
           "(--card: a card reader's device such as /dev/sdb, or a card image; else\n"
           "$VOK_ROOT/dev/mmcblk0, /dev/mmcblk0 when VOK_ROOT is unset or empty) into\n"
           "the folder DIR/NAME/\n"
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
           "  --card PATH   read the card at PATH (a block device or a card image), read-only:\n"
           "                nothing is written to it; any unit's card is read\n"
           "  --find        list the block devices that hold a VOK card: device, size,\n"
           "                the unit's identity and each stream's file count\n"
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
           "On a terminal, --all and --all-streams keep one progress line at the bottom\n"
           "of standard error: files done of the total, bytes, MB/s and time left.\n"
           "The card is read whatever unit recorded it (its header must be a VOK card's);\n"
           "with --card, or for another unit's card, its unit is named in one line.\n"
           "Exit status: 0 everything exported, 1 a file not on the card, an unreadable\n"
           "card, a damaged zone table (what can still be read is exported), an output\n"
           "that exists or cannot be written, or an incomplete export; 2 bad usage.\n";
}

bool Parse_Mode(const char *text, int &mode) {
    for (int m = 0; m < 4; m++) {
        if (std::strcmp(text, vok_stream_name(m)) == 0) {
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
        } else if (arg == "--find") {
            o.find = true;
        } else if (arg == "--card") {
            const char *v = value("--card");
            if (v == nullptr) return false;
            if (v[0] == '\0') {
                error = "--card: the card's path is empty";
                return false;
            }
            o.card = v;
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
    if (o.find) {
        if (o.name != nullptr || o.all_mode >= 0 || o.all_streams || o.card != nullptr) {
            error = "--find takes no file name, --all, --all-streams or --card";
            return false;
        }
        return true;
    }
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

// The card read: --card's path, else the system's card device.
std::string g_card;

const std::string &Card_Path() { return g_card; }

// The live progress line of --all and --all-streams on a terminal.
Progress *g_progress = nullptr;

// One error line on standard error, "vokexport: " and the text.
__attribute__((format(printf, 1, 2))) void Error(const char *format, ...) {
    Progress_Clear(g_progress);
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

// One line of vokexport's own on con.out, the progress line taken off first.
__attribute__((format(printf, 2, 3))) void Say_Line(const Console &con, const char *format, ...) {
    Progress_Clear(con.progress);
    va_list args;
    va_start(args, format);
    std::vfprintf(con.out, format, args);
    va_end(args);
    std::fflush(con.out);
}

// A card text escaped for the terminal.
std::string Term(const char *text) {
    const size_t n = strnlen(text, 64);
    std::string out(VOK_TERM_TEXT_SIZE(n), '\0');
    out.resize(vok_term_text(out.data(), out.size(), text, n, 0));
    return out;
}

// The check for reading (any unit's card) and playback set up, with the
// reader's buffer as large as any GOP may be. A card named with --card, or
// one of another unit, has its unit named in a line. False after an error
// line.
bool Open_Card(const Options &o) {
    const std::string card = Card_Path();
    const std::string shown = Printable(card);
    bool missing = false;
    const std::string problem = Open_Problem(card.c_str(), &missing);
    if (missing) {
        Error("no card at %s", shown.c_str());
        return false;
    }
    if (!problem.empty()) {
        Error("%s", Printable(problem).c_str());
        return false;
    }
    VOK_CARD_ID id;
    switch (T_Check_Read(&id)) {
        case 1: break;
        case 0:
            Error(
                "the card at %s is not a VOK card: it has no VOK card header (blank, or not "
                "formatted "
                "by a VOK unit)",
                shown.c_str());
            return false;
        default: {
            // A card that ends before the header's place holds none.
            const uint64_t bytes = Card_Bytes(card.c_str());
            if (bytes != 0 && bytes < kCardHeaderEnd) {
                Error(
                    "the card at %s is not a VOK card: at %.1f MB it ends before the place of a "
                    "VOK card "
                    "header",
                    shown.c_str(), static_cast<double>(bytes) / 1e6);
            } else {
                Error(
                    "the card at %s cannot be read: a read of its card header failed; check the "
                    "card",
                    shown.c_str());
            }
            return false;
        }
    }
    if (o.card != nullptr || T_Check_Detail(nullptr, 0) > 0) {
        std::fprintf(
            g_out,
            "vokexport: the card at %s: a VOK card of company \"%s\", model \"%s\", serial "
            "\"%s\", version \"%s\", date \"%s\"\n",
            shown.c_str(), Term(id.company).c_str(), Term(id.model).c_str(),
            Term(id.serial).c_str(), Term(id.version).c_str(), Term(id.date).c_str());
        std::fflush(g_out);
    }
    // No stream is opened for recording (count 0). The export reads
    // through reader handles with buffers of their own and never through
    // T_Edata or the playback handle (T_PB_Init, which clears T_Edata, is
    // not called), so T_Edata is made as small as a GOP limit may be and
    // is never touched: an export does not make resident memory it never
    // uses.
    T_Init(0, 0, kLeastGopLimit);
    // A damaged zone table is said; what the zones standing in for it hold
    // is exported, and the run does not end as a success.
    char zones[320];
    const int damage = Check_Zone_Table(zones, sizeof zones);
    if (damage > 0) {
        Error("the card at %s: %s", card.c_str(), zones);
        zone_table_damaged = true;
        if (damage == 2) return false;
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
    const uint32_t walked =
        (newest + kListSlots - from.slot) % kListSlots;  // slots from the newest to from
    for (uint32_t i = 1; walked + i < kListSlots; i++) {
        const uint32_t slot = (from.slot + kListSlots - i) % kListSlots;
        std::array<uint8_t, kEntryBytes> raw{};
        const uint8_t io_before = Get_Io_Error();
        if (Read_File_Entry(mode, slot, raw.data()) != 1 || Get_Io_Error() != io_before) {
            Error(
                "a card read failed at list slot %u of stream %s on %s: the files older than %s "
                "were not "
                "exported; check the card",
                slot, vok_stream_name(mode), Card_Path().c_str(),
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
    // file is found by the library's lookup. A stopped file the list holds
    // is found without the search for where the stream records next: only
    // a file still recording needs it.
    uint32_t counted = 0;
    {
        std::array<uint8_t, kEntryBytes> raw{};
        uint32_t listed_slot = 0;
        if (name.size() < 40 &&
            Find_Listed_File(mode, name.c_str(), raw.data(), &listed_slot) == 1) {
            const FileEntry found = Decode_Entry(raw);
            if (found.name == name && Is_Complete(found)) {
                e = found;
                slot = listed_slot;
            }
        }
    }
    for (const Listed &l : slot >= 0 ? std::vector<Listed>{} : List_Stream(mode, counted)) {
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
                Error(
                    "%s: a card read failed while looking it up on %s (stream %s): not "
                    "exported; check the card",
                    Printable(name).c_str(), Card_Path().c_str(), vok_stream_name(mode));
            } else {
                Error("%s is not on the card (stream %s)", Printable(name).c_str(),
                      vok_stream_name(mode));
            }
            return kExitFailure;
        }
    }
    const ExportStatus s = Export_File(con, mode, e, slot, o.exp, packet);
    return s == ExportStatus::kExported ? kExitOk : kExitFailure;
}

bool Exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The card page's row of a file, once its export ran.
CardRow Row_Of(const Options &o, uint8_t mode, const FileEntry &e, ExportStatus s,
               const ExportSummary &sum) {
    CardRow r;
    r.name = e.name;
    r.stream = vok_stream_name(mode);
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

// One file of a stream to export: its place in the list and its entry.
struct Item {
    Listed file;
    FileEntry entry;
};

// The files of one stream, gathered before any is exported.
struct Gathered {
    uint8_t mode = 0;
    std::vector<Item> items;
    unsigned failed = 0;  // list entries that could not be read
    bool list_failed = false;
};

// Gathers every file of stream mode: the listed ones, and where the
// listing stopped at its most, the older files the list ring still holds
// in recording order (Walk_Past_Listing).
Gathered Gather_Stream(uint8_t mode) {
    Gathered g;
    g.mode = mode;
    uint32_t counted = 0;
    const std::vector<Listed> files = List_Stream(mode, counted);
    // The listing ends at a failed card read: the files it did not reach
    // are not exported, and the run does not end as a success.
    g.list_failed = Get_Io_Error() != 0;
    if (g.list_failed) {
        Error(
            "a card read failed while listing stream %s on %s: files of the stream may be "
            "missing from the export; check the card",
            vok_stream_name(mode), Card_Path().c_str());
    }
    // The recording order of the listed files, to go on with past them.
    NewestFirst order;
    bool in_order = true;
    for (const Listed &l : files) {
        FileEntry e;
        if (!Read_Entry(mode, l.slot, e)) {
            Error("the list entry of %s cannot be read", Printable(l.name).c_str());
            g.failed++;
            in_order = false;
            continue;
        }
        if (!l.deleted && in_order) in_order = order.Accept(e.start_pos);
        g.items.push_back({l, e});
    }
    // The listing stops at its most files; the list ring may hold older
    // ones. Where the listing itself ended out of recording order, it
    // reached the files recorded over.
    if (counted >= kMaxListed && in_order && !g.list_failed && !files.empty()) {
        std::vector<Older> older;
        if (!Walk_Past_Listing(mode, files.front().slot, files.back(), order, older))
            g.list_failed = true;
        for (const Older &f : older) g.items.push_back({f.file, f.entry});
    }
    return g;
}

// Exports the gathered files of a stream. rows gets a row per file that
// has a folder of its own. False when anything was not exported.
bool Export_Stream(const Console &con, const Options &o, const Gathered &g,
                   std::vector<uint8_t> &packet, std::vector<CardRow> &rows) {
    const uint8_t mode = g.mode;
    unsigned exported = 0, incomplete = 0, refused = 0, failed = g.failed, deleted = 0;
    for (const Item &item : g.items) {
        const Listed &l = item.file;
        const FileEntry &e = item.entry;
        if (l.deleted) {
            Say_Line(con, "vokexport: %s is deleted: skipped\n", Printable(l.name).c_str());
            deleted++;
            continue;
        }
        ExportSummary sum;
        const ExportStatus s = Export_File(con, mode, e, l.slot, o.exp, packet, &sum);
        Progress_File_Done(con.progress);
        switch (s) {
            case ExportStatus::kExported: exported++; break;
            case ExportStatus::kIncomplete: incomplete++; break;
            case ExportStatus::kRefused: refused++; break;
            case ExportStatus::kFailed: failed++; break;
        }
        if (Safe_Name(e.name, nullptr)) {
            struct stat st {};
            if (lstat((o.exp.out_dir + "/" + e.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                rows.push_back(Row_Of(o, mode, e, s, sum));
            }
        }
    }
    Say_Line(con,
             "vokexport: stream %s: %u exported, %u incomplete, %u refused, %u failed, %u deleted "
             "skipped, into %s\n",
             vok_stream_name(mode), exported, incomplete, refused, failed, deleted,
             o.exp.out_dir.c_str());
    return incomplete + refused + failed == 0 && !g.list_failed;
}

int Export_All(const Console &con_in, const Options &o, std::vector<uint8_t> &packet) {
    std::vector<Gathered> streams;
    uint32_t files = 0;
    uint64_t bytes = 0;
    for (int m = 0; m < 4; m++) {
        if (!o.all_streams && m != o.all_mode) continue;
        streams.push_back(Gather_Stream(static_cast<uint8_t>(m)));
        for (const Item &item : streams.back().items) {
            if (item.file.deleted) continue;
            files++;
            if (Is_Complete(item.entry)) {
                for (uint32_t b : item.entry.size) bytes += b;
            }
        }
    }
    // On a terminal, one line of progress; elsewhere the lines alone.
    Progress progress;
    Console con = con_in;
    if (Progress_Wanted()) {
        Progress_Start(progress, stderr, files, bytes);
        con.progress = &progress;
        g_progress = &progress;
    }
    std::vector<CardRow> rows;
    bool ok = true;
    for (const Gathered &g : streams) ok = Export_Stream(con, o, g, packet, rows) && ok;
    Progress_Clear(con.progress);
    g_progress = nullptr;
    con.progress = nullptr;
    if (o.exp.html) {
        const std::string page = o.exp.out_dir + "/index.html";
        char error[512] = {};
        if (Write_Card_Page(page, rows, error, sizeof error)) {
            std::fprintf(con.out, "vokexport: %s: the card page, %zu file%s\n", page.c_str(),
                         rows.size(), rows.size() == 1 ? "" : "s");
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
    if (o.find) {
        const int found = Find_Cards(g_out, stderr, "/sys/block", "/dev");
        std::fflush(stdout);
        if (g_out != stdout) std::fclose(g_out);
        return found;
    }
    g_card = o.card != nullptr ? std::string(o.card) : vok::Root_Path(vok::kCardDevicePath);
    if (o.card != nullptr && Set_Card_Path(o.card) != 0) {
        std::fprintf(stderr, "vokexport: --card: the path is too long\n");
        return kExitUsage;
    }
    Console con{g_out, stderr};
    int status = kExitFailure;
    if (Make_Output_Folder(con, o.exp.out_dir) && Open_Card(o)) {
        std::vector<uint8_t> packet;
        status = o.name != nullptr ? Export_One(con, o, packet) : Export_All(con, o, packet);
        Free_T_Edata();
    }
    if (zone_table_damaged) status = kExitFailure;
    std::fflush(stdout);
    if (g_out != stdout) std::fclose(g_out);
    return status;
}
