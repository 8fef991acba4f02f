// Writes the seed corpora of the card fuzz targets from cards recorded with
// the library: a card is formatted in memory, its zones are moved to the
// fuzz card's small zones, a few files of small GOPs are recorded (one of
// them cut before its stop), and the sectors each target fuzzes are dumped
// in that target's input layout.
//
// Usage: make_fuzz_corpus CORPUS_DIR   (writes CORPUS_DIR/<target>/<seed>)
#include <unistd.h>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "fuzz/root_dir.h"
#include "tests/support/gop_chain.h"
#include "tests/support/memcard.h"
#include "tests/support/reset.h"
#include "vok/base/clock.h"
#include "vok/engine/engine.h"
#include "vok/maint/identity.h"
#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/records/records.h"
#include "vok/vok.h"

namespace {

using namespace vok;
using vok::test::MemCard;
using vok::test::MemCardScope;

constexpr uint64_t kFormatBytes = uint64_t{4} << 30;
constexpr uint32_t kSeedTime = 1797422400;  // 2026-12-16 12:00:00 UTC

void No_Sleep(uint32_t) {}
uint32_t Seed_Time() { return kSeedTime; }

// A formatted card whose zones are the fuzz card's, each with the chain
// header a format writes at its start.
MemCard Formatted_Fuzz_Card() {
    MemCard card(kFormatBytes);
    const std::string kib = std::to_string(kFormatBytes / 1024);
    const std::string parts = "major minor  #blocks  name\n\n 179        0 " + kib + " mmcblk0\n";
    fuzz::Write_Root_File("proc/partitions", reinterpret_cast<const uint8_t *>(parts.data()),
                          parts.size());
    {
        MemCardScope scope(card);
        if (!Fs_Format(4, 2, 3, 1, 0)) {
            std::fprintf(stderr, "format failed\n");
            std::exit(1);
        }
    }
    vok::test::Put_Zone_Table(card, fuzz::kZoneStart, fuzz::kZoneStop);
    for (uint32_t start : fuzz::kZoneStart) {
        GopHeader h{};
        h.start_code = kStartCodeBase;
        h.c_pos = h.n_pos = start;
        uint8_t bytes[GopHeader::kSize];
        Encode_Gop_Header(h, std::span<uint8_t, GopHeader::kSize>(bytes));
        card.Put(uint64_t{start} * 512, bytes, sizeof bytes);
    }
    return card;
}

// Records files of gops GOPs each on mode, named from minute first on; the
// last one is cut (never stopped) when cut is set.
void Record(uint8_t mode, int files, int gops, uint32_t frame_bytes, bool cut, int first = 0) {
    static const char *const kPrefix[] = {"EVENT_", "REC_", "PARK_", "MANUAL_"};
    uint32_t n = 0;
    for (int f = first; f < first + files; f++) {
        char name[40];
        std::snprintf(name, sizeof name, "%s20261216_12%02d00", kPrefix[mode], f);
        if (!T_Start(mode, name)) std::exit(1);
        for (int g = 0; g < gops; g++) {
            for (uint8_t track : {0, 1}) {
                for (int k = 0; k < 3; k++) {
                    std::vector<uint8_t> payload(frame_bytes / (k == 0 ? 1 : 3), 0);
                    for (auto &b : payload)
                        b = static_cast<uint8_t>(n * 31 + (&b - payload.data()));
                    if (!T_Enc(mode, track, 2, k == 0 ? 1 : 0,
                               static_cast<uint32_t>(payload.size()), payload.data(), 0, n, 0)) {
                        std::exit(1);
                    }
                    n++;
                }
            }
            const std::string gps = "G$GPRMC,1200" + std::to_string(g) + ",A,5230.0,N,01320.0,E";
            T_Enc(mode, 2, 1, 0, static_cast<uint32_t>(gps.size()),
                  reinterpret_cast<const uint8_t *>(gps.data()), 0, n++, 0);
        }
        if (!(cut && f == first + files - 1)) T_Stop(mode, " ");
    }
}

// The card after a recording session on mode, with the last GOP flushed.
MemCard Recorded_Card(uint8_t mode, int files, int gops, uint32_t frame_bytes, bool cut) {
    MemCard card = Formatted_Fuzz_Card();
    vok::test::Reset_Library();
    {
        MemCardScope scope(card);
        Set_Sleep_Hook(No_Sleep);
        Set_Time_Hook(Seed_Time);
        Identity_State().check_mark = kCheckMarkSet;
        if (!T_Init(4, 1, kMinEdataSize)) std::exit(1);
        Record(mode, files, gops, frame_bytes, cut);
        if (!cut) Free_T_Edata();
    }
    vok::test::Reset_Library();
    return card;
}

// The card of Recorded_Card(mode, 1, gops, frame_bytes, true) after the
// next start (which recounts the cut file) has recorded one more file,
// a minute later: the cut file's chain runs on into the new file's GOPs.
MemCard Cut_Then_Next_Card(uint8_t mode, int gops, uint32_t frame_bytes) {
    MemCard card = Recorded_Card(mode, 1, gops, frame_bytes, true);
    {
        MemCardScope scope(card);
        Set_Sleep_Hook(No_Sleep);
        Set_Time_Hook([] { return kSeedTime + 60; });
        Identity_State().check_mark = kCheckMarkSet;
        if (!T_Init(4, 1, kMinEdataSize)) std::exit(1);
        Record(mode, 1, gops, frame_bytes, false, 1);
        Free_T_Edata();
    }
    vok::test::Reset_Library();
    return card;
}

// Sectors from first on up to the last nonzero one, at most max_sectors.
std::vector<uint8_t> Dump(const MemCard &card, uint32_t first, uint32_t max_sectors) {
    uint32_t used = 0;
    for (uint32_t s = 0; s < max_sectors; s++) {
        if (!card.Is_Zero(uint64_t{first + s} * 512, 512)) used = s + 1;
    }
    return card.Get(uint64_t{first} * 512, size_t{used} * 512);
}

void Write_Seed(const std::filesystem::path &dir, const std::string &name,
                const std::vector<uint8_t> &bytes) {
    std::filesystem::create_directories(dir);
    std::FILE *f = std::fopen((dir / name).c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::exit(1);
    std::fclose(f);
    std::printf("%s/%s: %zu bytes\n", dir.c_str(), name.c_str(), bytes.size());
}

void Gop_Chain_Seed(const std::filesystem::path &dir, const std::string &name, const MemCard &card,
                    std::array<uint8_t, 4> control) {
    std::vector<uint8_t> seed(control.begin(), control.end());
    const auto zone = Dump(card, fuzz::kZoneStart[1], 64);
    seed.insert(seed.end(), zone.begin(), zone.end());
    Write_Seed(dir / "gop_chain", name, seed);
}

// An export_end seed: the walk of the file in list slot 'slot' of mode
// (the next slot holding the file after it), told that the file sits in
// slot told_slot (-1: not known), as stopped or not.
void Export_End_Seed(const std::filesystem::path &dir, const std::string &name, const MemCard &card,
                     uint8_t mode, uint32_t slot, long told_slot, bool stopped) {
    const auto entry = [&](uint32_t s) {
        const auto raw = card.Get(uint64_t{layout::List_Base(mode) + s} * 512, ListEntry::kSize);
        return Decode_List_Entry(
            std::span<const uint8_t, ListEntry::kSize>(raw.data(), raw.size()));
    };
    const ListEntry file = entry(slot), next = entry(slot + 1);
    const uint32_t zone = fuzz::kZoneStart[mode];
    const auto offset = [&](uint32_t pos) {
        return static_cast<uint16_t>(pos == 0 ? 0xFFFF : pos - zone);
    };
    const auto slot_value = static_cast<uint16_t>(told_slot < 0 ? layout::kListEntries : told_slot);
    std::vector<uint8_t> seed(16, 0);
    Put_U16(seed.data(), slot_value);
    seed[2] = static_cast<uint8_t>((stopped ? 1 : 0) | (next.start_pos != 0 ? 2 : 0) | mode << 2);
    Put_U16(seed.data() + 4, offset(file.start_pos));
    Put_U16(seed.data() + 6, offset(next.start_pos));
    Put_U32(seed.data() + 8, file.start_time);
    Put_U32(seed.data() + 12, next.start_time);
    const auto zone_bytes = Dump(card, zone, 128);
    seed.insert(seed.end(), zone_bytes.begin(), zone_bytes.end());
    Write_Seed(dir / "export_end", name, seed);
}

void Card_Image_Seed(const std::filesystem::path &dir, const std::string &name, const MemCard &card,
                     uint8_t mode) {
    std::vector<uint8_t> seed{mode};
    const auto table = card.Get(uint64_t{layout::kZoneTableSector} * 512, ZoneTable::kSize);
    seed.insert(seed.end(), table.begin(), table.end());
    const auto index = card.Get(uint64_t{layout::Block_Index_Base(mode)} * 512, 4 * 512);
    seed.insert(seed.end(), index.begin(), index.end());
    const auto list = card.Get(uint64_t{layout::List_Base(mode)} * 512, 8 * 512);
    seed.insert(seed.end(), list.begin(), list.end());
    const auto zone = Dump(card, fuzz::kZoneStart[mode], 64);
    seed.insert(seed.end(), zone.begin(), zone.end());
    Write_Seed(dir / "card_image", name, seed);
}

// recorder_start seeds: the stream, then edits of (target, offset, length,
// bytes); a target's low two bits pick a GOP header, a list entry, a
// block-index entry or the ZoneTable, the rest which one.
void Recorder_Start_Seeds(const std::filesystem::path &dir) {
    constexpr uint8_t kGop = 0, kEntry = 1, kIndex = 2, kTable = 3;
    const auto edit = [](uint8_t kind, uint8_t which, uint8_t off, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> e{static_cast<uint8_t>(which << 2 | kind), off,
                               static_cast<uint8_t>(bytes.size() - 1)};
        e.insert(e.end(), bytes.begin(), bytes.end());
        return e;
    };
    const auto seed = [&](const std::string &name, uint8_t stream,
                          std::vector<std::vector<uint8_t>> edits) {
        std::vector<uint8_t> bytes{stream};
        for (const auto &e : edits) bytes.insert(bytes.end(), e.begin(), e.end());
        Write_Seed(dir / "recorder_start", name, bytes);
    };
    const std::vector<uint8_t> zone_start = {0x80, 0x1a, 0x06, 0x00};  // 400000
    seed("event_undamaged", 0, {});
    seed("normal_wrapped_undamaged", 1, {});
    seed("event_link_back_to_the_zone_start", 0, {edit(kGop, 5, GopHeader::kNPos, zone_start)});
    seed("event_start_code_broken", 0,
         {edit(kGop, 3, GopHeader::kStartCode, {0x12, 0x34, 0x56, 0x78})});
    seed("event_entry_starts_at_the_zone_start", 0,
         {edit(kEntry, 2, ListEntry::kStartPos, zone_start)});
    seed("event_count_10001", 0, {edit(kGop, 9, GopHeader::kList, {0x11, 0x27, 0, 0})});
    seed("event_looped_chain", 0,
         {edit(kGop, 9, GopHeader::kNPos, zone_start), edit(kGop, 0, GopHeader::kWrap, {1})});
    seed("normal_wrap_flag_cleared", 1, {edit(kGop, 4, GopHeader::kWrap, {0})});
    seed("normal_index_elsewhere", 1, {edit(kIndex, 0, 4, {0x10, 0x68, 0x06, 0x00})});
    seed("zone_table_magic", 0, {edit(kTable, 0, 0, {0})});
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_corpus CORPUS_DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    fuzz::Fuzz_Root();
    // The library's lines go to stderr so that only the seeds are listed.
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(2, 1);

    const MemCard two = Recorded_Card(1, 2, 3, 60, false);
    const MemCard cut = Recorded_Card(1, 3, 2, 40, true);
    const MemCard event = Recorded_Card(0, 2, 2, 50, false);
    const MemCard tiny = Recorded_Card(1, 2, 3, 9, false);  // GOPs below 512 bytes
    const MemCard cut_next = Cut_Then_Next_Card(1, 2, 40);

    std::fflush(stdout);
    dup2(saved, 1);
    Gop_Chain_Seed(dir, "two_files", two, {5, 2, 0, 1});
    Gop_Chain_Seed(dir, "cut_file_small_buffer", cut, {2, 1, 0, 1});
    Gop_Chain_Seed(dir, "cut_file_second_gop", cut, {6, 3, 2, 0});
    // Whole GOPs in the smallest T_Edata, read into a larger buffer: a
    // packet length past its GOP reaches beyond T_Edata.
    Gop_Chain_Seed(dir, "tiny_gops_small_edata", tiny, {6, 0, 0, 1});
    Card_Image_Seed(dir, "normal_two_files", two, 1);
    Card_Image_Seed(dir, "normal_cut_file", cut, 1);
    Card_Image_Seed(dir, "event_two_files", event, 0);
    // A cut file stops at the next file's first packet, which the next list
    // slot names; slot 0 follows slot 9999.
    Export_End_Seed(dir, "cut_file_then_next", cut_next, 1, 0, 0, false);
    Export_End_Seed(dir, "cut_file_in_last_slot", cut_next, 1, 0, 9999, false);
    Export_End_Seed(dir, "cut_file_slot_unknown", cut_next, 1, 0, -1, false);
    // Stopped files end at their end markers; the second one's first GOP
    // begins with the first one's.
    Export_End_Seed(dir, "stopped_first_file", two, 1, 0, 0, true);
    Export_End_Seed(dir, "stopped_second_file", two, 1, 1, 1, true);
    Recorder_Start_Seeds(dir);
    return 0;
}
