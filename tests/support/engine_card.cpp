#include "tests/support/engine_card.h"

#include <cstdio>
#include <cstdlib>

#include "tests/support/capture.h"
#include "tests/support/cli.h"
#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/vok.h"

namespace vok::test {

const MemCard &Formatted_Card() {
    static const MemCard card = [] {
        MemCard c(kFormattedCardBytes);
        HostRoot root(0, true, kFormattedCardBytes / 1024);
        const char *old = std::getenv("VOK_ROOT");
        std::string saved = old ? old : "";
        setenv("VOK_ROOT", root.Dir().c_str(), 1);
        {
            MemCardScope scope(c);
            bool ok = false;
            std::string out = Capture_Stdout([&] { ok = Fs_Format(4, 2, 3, 1, 0); });
            if (!ok) {
                std::fprintf(stderr, "format of the test card failed:\n%s", out.c_str());
                std::abort();
            }
        }
        if (old)
            setenv("VOK_ROOT", saved.c_str(), 1);
        else
            unsetenv("VOK_ROOT");
        c.Start_Log();
        return c;
    }();
    return card;
}

void Set_Zone(MemCard &card, uint8_t mode, uint32_t start, uint32_t stop) {
    auto table = card.Get(uint64_t{layout::kZoneTableSector} * 512, ZoneTable::kSize);
    Put_U32(table.data() + ZoneTable::kEventStart + 8 * mode, start);
    Put_U32(table.data() + ZoneTable::kEventStart + 8 * mode + 4, stop);
    card.Put(uint64_t{layout::kZoneTableSector} * 512, table.data(), table.size());
    GopHeader h{};
    h.start_code = kStartCodeBase;
    h.c_pos = h.n_pos = start;
    uint8_t bytes[GopHeader::kSize];
    Encode_Gop_Header(h, std::span<uint8_t, GopHeader::kSize>(bytes, sizeof bytes));
    card.Put(uint64_t{start} * 512, bytes, sizeof bytes);
}

GopHeader Header_At(const MemCard &card, uint32_t sector) {
    auto b = card.Get(uint64_t{sector} * 512, GopHeader::kSize);
    return Decode_Gop_Header(std::span<const uint8_t, GopHeader::kSize>(b.data(), b.size()));
}

ListEntry Entry_At(const MemCard &card, uint8_t mode, uint32_t slot) {
    auto b = card.Get(uint64_t{layout::List_Base(mode) + slot} * 512, ListEntry::kSize);
    return Decode_List_Entry(std::span<const uint8_t, ListEntry::kSize>(b.data(), b.size()));
}

std::vector<SentPacket> Camera_Packets(int gops, int frames_per_gop, uint32_t seed,
                                       uint32_t frame_bytes) {
    std::vector<SentPacket> out;
    uint32_t x = seed * 2654435761u + 1;
    auto payload = [&](uint32_t n) {
        std::vector<uint8_t> p(n);
        for (auto &b : p) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 16);
        }
        return p;
    };
    uint32_t n = 0;
    for (int g = 0; g < gops; g++) {
        for (uint8_t track : {0, 1}) {
            out.push_back({track, 2, 1, n, 0, payload(frame_bytes + 7 * track)});
            n++;
            for (int f = 0; f < frames_per_gop; f++) {
                out.push_back({track, 2, 0, n, 0, payload(frame_bytes / 3 + f)});
                n++;
            }
        }
        std::string gps = "G$GPRMC,1200" + std::to_string(g % 60) + ",A,5230.0,N,01320.0,E";
        out.push_back({2, 1, 0, n, 0, std::vector<uint8_t>(gps.begin(), gps.end())});
        n++;
    }
    return out;
}

bool Send(uint8_t mode, const std::vector<SentPacket> &packets) {
    for (const SentPacket &p : packets) {
        if (!T_Enc(mode, p.track, p.f_type, p.p_type, static_cast<uint32_t>(p.payload.size()),
                   p.payload.data(), 0, p.aux1, p.aux2)) {
            return false;
        }
    }
    return true;
}

bool Record_File(uint8_t mode, const std::string &name, const std::vector<SentPacket> &packets) {
    return T_Start(mode, name.c_str()) && Send(mode, packets) && T_Stop(mode, " ");
}

Playback Play_From(uint8_t mode, uint32_t pos, int max_reads) {
    Playback out;
    if (T_PB_Init() != 1 || T_PB_Seek(mode, pos) != 1) return out;
    std::vector<uint8_t> buf(1 << 21);
    for (; out.reads < max_reads; out.reads++) {
        uint8_t track = 0, f_type = 0, p_type = 0;
        uint32_t size = static_cast<uint32_t>(buf.size()), aux1 = 0;
        int r = T_PB_Read(&track, &f_type, &p_type, &size, buf.data(), &aux1);
        if (r == 2 || r == 3) {
            out.end_code = r;
            break;
        }
        if (size > 0) {
            out.packets.push_back({track, f_type, p_type, aux1, 0,
                                   std::vector<uint8_t>(buf.begin(), buf.begin() + size)});
        }
    }
    return out;
}

std::vector<SentPacket> Media_Of(const std::vector<SentPacket> &played) {
    std::vector<SentPacket> out;
    for (const SentPacket &p : played) {
        if (p.f_type == 1 || p.f_type == 2) out.push_back(p);
    }
    return out;
}

}  // namespace vok::test
