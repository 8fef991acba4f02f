// The failed-transfer sweep: a camera's day (two processes, files on two
// streams, a deletion, a listing, playback, a file cut by a power loss and
// repaired at the next start) runs with its Nth card read or write failed,
// once or from then on, for every N. For each:
//   - nothing crashes and every call ends;
//   - the call that met the failure says so as its contract promises
//     (T_Check, T_Start, T_Enc, the entry write of T_Stop, Delete_File, the
//     entry reads and writes of the engine start, playback), and io_error
//     is set from then on;
//   - a later start on the healthy card lists every file started before
//     the failure and plays back every packet that had reached the card
//     before it, plays nothing that was never sent, and records one more
//     file that plays back whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/engine_card.h"
#include "vok/card/io.h"
#include "vok/chain/stream_state.h"
#include "vok/engine/engine.h"
#include "vok/records/layout.h"
#include "vok/vok.h"

namespace vok::test {
namespace {

constexpr uint32_t kEdataSize = 524288;

// One call of the recorder or of a reader, as the script makes it.
enum class Call { kBoot, kStart, kEnc, kStop, kDelete, kList, kPlay, kPowerOff, kFree };

struct Step {
    Call call;
    uint8_t mode = 0;
    int file = -1;        // index into the script's files (kStart, kStop, kDelete, kPlay)
    SentPacket packet{};  // kEnc
};

struct FilePlan {
    uint8_t mode;
    std::string name;
};

struct Script {
    std::vector<FilePlan> files;
    std::vector<Step> steps;

    int File(uint8_t mode, const std::string &name) {
        files.push_back({mode, name});
        return static_cast<int>(files.size()) - 1;
    }
    void Add(Call c, uint8_t mode = 0, int file = -1) { steps.push_back({c, mode, file, {}}); }
    void Record(int f, const std::vector<SentPacket> &packets, bool stop = true) {
        const uint8_t mode = files[static_cast<size_t>(f)].mode;
        Add(Call::kStart, mode, f);
        for (const SentPacket &p : packets) steps.push_back({Call::kEnc, mode, f, p});
        if (stop) Add(Call::kStop, mode, f);
    }
};

// A day on the camera: two processes; the first ends by a power loss in
// the middle of a file, which the second start repairs.
Script Camera_Day() {
    Script s;
    const int a = s.File(1, "REC_20261216_080000");
    const int b = s.File(0, "EVENT_20261216_080100");
    const int c = s.File(1, "REC_20261216_080200");
    const int d = s.File(0, "EVENT_20261216_080300");
    const int e = s.File(0, "EVENT_20261216_080400");
    s.Add(Call::kBoot);
    s.Record(a, Camera_Packets(3, 1, 11));
    s.Record(b, Camera_Packets(2, 1, 12));
    s.Record(c, Camera_Packets(4, 1, 13));
    s.Add(Call::kDelete, 0, b);
    s.Add(Call::kList, 1);
    s.Add(Call::kPlay, 1, a);
    s.Record(d, Camera_Packets(3, 1, 14), /*stop=*/false);
    s.Add(Call::kPowerOff);
    s.Add(Call::kBoot);
    s.Record(e, Camera_Packets(2, 1, 15));
    s.Add(Call::kList, 0);
    s.Add(Call::kPlay, 0, d);
    s.Add(Call::kFree);
    return s;
}

bool Is_Media(const SentPacket &p) { return p.f_type == 1 || p.f_type == 2; }

bool In_List_Region(uint64_t pos) {
    const uint64_t sector = pos / layout::kSectorBytes;
    for (uint8_t m = 0; m < layout::kModeCount; m++) {
        const uint64_t base = layout::List_Base(m);
        if (sector >= base && sector < base + layout::kListEntries) return true;
    }
    return false;
}

// Zone m with the gap a GOP may run into behind it.
bool In_Zone(uint8_t m, uint64_t pos) {
    const uint64_t sector = pos / layout::kSectorBytes;
    return Zone_State().zone_stop[m] > Zone_State().zone_start[m] &&
           sector >= Zone_State().zone_start[m] &&
           sector < uint64_t{Zone_State().zone_stop[m]} + layout::kZoneGap;
}

// What a run of the script did.
struct Outcome {
    size_t failed_step = SIZE_MAX;  // the step during which the first injected failure struck
    bool failed_step_result = true;
    std::vector<uint32_t> start_pos;  // per file: where its entry says it starts (0: not started)
    std::vector<bool> started;        // per file: T_Start returned true
    std::vector<std::vector<SentPacket>> sent;  // per file: media packets T_Enc took
    // Per step: for every file, the media packets of it on the card when
    // the step returned (meaningful for a healthy run).
    std::vector<std::vector<size_t>> on_card;
    std::vector<std::string> faults;  // contract breaches seen during the run
    int reads = 0, writes = 0;
};

class Recorder {
  public:
    Recorder(const Script &s, MemCard &card) : s_(s), card_(card) {
        run_.start_pos.assign(s.files.size(), 0);
        run_.started.assign(s.files.size(), false);
        run_.sent.assign(s.files.size(), {});
    }

    Outcome Go() {
        std::vector<size_t> durable(s_.files.size(), 0);
        for (size_t i = 0; i < s_.steps.size(); i++) {
            const Step &st = s_.steps[i];
            const bool failed_before = card_.failed;
            const size_t log_before = card_.log.size();
            const std::vector<size_t> sent_before = Counts();
            const bool result = Do(st);
            // A failed write is the library's at once. A failed read may be
            // a read-ahead of several sectors, which the library reads again
            // sector by sector: the failure is its own once io_error shows it.
            const bool met = card_.failed && (!card_.failed_read || Get_Io_Error() != 0);
            if (met && run_.failed_step == SIZE_MAX) {
                run_.failed_step = i;
                run_.failed_step_result = result;
                Expect_Reported(st, result);
            }
            if (st.call == Call::kBoot) failed_in_process_ = false;
            if (card_.failed && !failed_before && !card_.failed_read) failed_in_process_ = true;
            if (failed_in_process_ && Get_Io_Error() == 0 && st.call != Call::kPowerOff) {
                Fault(i, "io_error is clear after a failed write");
            }
            // GOPs that reached the card in this step carry every packet
            // their stream had sent before it (the packet of this step
            // itself, when it is one, opens the next GOP).
            for (size_t e = log_before; e < card_.log.size(); e++) {
                if (card_.log[e].kind != CardEvent::kWrite) continue;
                for (uint8_t m = 0; m < layout::kModeCount; m++) {
                    if (!In_Zone(m, card_.log[e].pos)) continue;
                    const bool own = st.call == Call::kEnc && st.mode == m;
                    for (size_t f = 0; f < s_.files.size(); f++) {
                        if (s_.files[f].mode != m) continue;
                        durable[f] = own ? sent_before[f] : run_.sent[f].size();
                    }
                }
            }
            // A power loss takes the packets still waiting in T_Edata.
            if (st.call == Call::kPowerOff) {
                for (size_t f = 0; f < s_.files.size(); f++) run_.sent[f].resize(durable[f]);
            }
            run_.on_card.push_back(durable);
        }
        Power_Off();
        run_.reads = card_.reads;
        run_.writes = card_.writes;
        return run_;
    }

  private:
    std::vector<size_t> Counts() const {
        std::vector<size_t> n;
        for (const auto &v : run_.sent) n.push_back(v.size());
        return n;
    }
    void Fault(size_t step, const std::string &what) {
        run_.faults.push_back("step " + std::to_string(step) + ": " + what);
    }

    // The call that met the first failure reports it, where its contract
    // says it does.
    void Expect_Reported(const Step &st, bool result) {
        const bool entry = In_List_Region(card_.failed_pos);
        bool must = false;
        switch (st.call) {
            case Call::kStart:
            case Call::kEnc:
            case Call::kDelete:
            case Call::kPlay: must = true; break;
            case Call::kBoot:  // T_Check's reads; the recovery's entry reads and writes
                must = !check_passed_ || entry;
                break;
            case Call::kStop:  // its GOP writes are not reported, its entry write is
                must = entry;
                break;
            default: break;
        }
        if (must && result) {
            Fault(run_.on_card.size(),
                  std::string("a failed ") + (card_.failed_read ? "read" : "write") + " at byte " +
                      std::to_string(card_.failed_pos) + " was reported as success");
        }
    }

    void Power_Off() {
        scope_.reset();
        Reset_Library();
        check_passed_ = false;
    }

    bool Do(const Step &st) {
        switch (st.call) {
            case Call::kBoot: {
                Power_Off();
                scope_ = std::make_unique<MemCardScope>(card_);
                Set_Sleep_Hook(No_Sleep);
                Set_Time_Hook(Test_Time);
                // The recorder starts the engine whatever the identity
                // check said; file starts then refuse to work.
                check_passed_ = T_Check();
                const bool init = T_Init(4, 1, kEdataSize);
                return check_passed_ && init;
            }
            case Call::kStart: {
                F_INFO info{};
                info.frame_rate[0] = 30;
                Set_File_Info(info);
                const size_t f = static_cast<size_t>(st.file);
                if (!T_Start(st.mode, s_.files[f].name.c_str())) return false;
                run_.started[f] = true;
                run_.start_pos[f] = Streams_State().T_ENC[st.mode].my_gop.c_pos;
                return true;
            }
            case Call::kEnc: {
                const size_t f = static_cast<size_t>(st.file);
                if (!run_.started[f]) return true;  // the recorder records nothing unstarted
                const SentPacket &p = st.packet;
                const bool ok = T_Enc(st.mode, p.track, p.f_type, p.p_type,
                                      static_cast<uint32_t>(p.payload.size()), p.payload.data(), 0,
                                      p.aux1, p.aux2);
                if (ok && Is_Media(p)) run_.sent[f].push_back(p);
                return ok;
            }
            case Call::kStop:
                if (!run_.started[static_cast<size_t>(st.file)]) return true;
                return T_Stop(st.mode, " ");
            case Call::kDelete:
                return Delete_File(st.mode, s_.files[static_cast<size_t>(st.file)].name.c_str());
            case Call::kList: {
                const uint32_t n = Get_File_List(st.mode);
                std::vector<char[40]> names(n + 1);
                std::vector<ListItem> items(n + 1);
                std::vector<uint32_t> slots(n + 1);
                return Read_File_List(st.mode, n, names.data(), items.data(), slots.data()) <= n;
            }
            case Call::kPlay: {
                const uint32_t pos = run_.start_pos[static_cast<size_t>(st.file)];
                if (pos == 0) return true;
                const Playback p = Play_From(st.mode, pos, 20000);
                return p.end_code == 2;
            }
            case Call::kPowerOff: Power_Off(); return true;
            case Call::kFree: return Free_T_Edata();
        }
        return false;
    }

    const Script &s_;
    MemCard &card_;
    Outcome run_;
    bool check_passed_ = false;
    bool failed_in_process_ = false;  // io_error must stay set for the rest of the process
    std::unique_ptr<MemCardScope> scope_;
};

bool Subsequence(const std::vector<SentPacket> &played, const std::vector<SentPacket> &sent) {
    size_t j = 0;
    for (const SentPacket &p : played) {
        while (j < sent.size() && !(sent[j] == p)) j++;
        if (j == sent.size()) return false;
        j++;
    }
    return true;
}

std::vector<std::string> Listed(uint8_t mode) {
    const uint32_t n = Get_File_List(mode);
    std::vector<char[40]> names(n + 1);
    std::vector<ListItem> items(n + 1);
    std::vector<uint32_t> slots(n + 1);
    const uint32_t got = Read_File_List(mode, n, names.data(), items.data(), slots.data());
    std::vector<std::string> out;
    for (uint32_t i = 0; i < got && i <= n; i++) out.emplace_back(names[i], strnlen(names[i], 40));
    return out;
}

// The next start on the healthy card, after a run whose first failure
// struck during step run.failed_step (SIZE_MAX: none). `healthy` is the run
// of the same script without failures: up to that step both runs are alike.
std::vector<std::string> Check_Next_Start(const Script &s, MemCard &card, const Outcome &run,
                                          const Outcome &healthy) {
    std::vector<std::string> fails;
    card.fail_read_at = card.fail_write_at = card.fail_reads_from = card.fail_writes_from = 0;
    Reset_Library();
    MemCardScope scope(card);
    Set_Sleep_Hook(No_Sleep);
    Set_Time_Hook(Test_Time);
    if (!T_Check()) fails.push_back("the next start's T_Check refused the card");
    if (!T_Init(4, 1, kEdataSize)) fails.push_back("the next start's T_Init failed");
    if (!fails.empty()) return fails;

    std::array<std::vector<std::string>, 4> listed;
    for (uint8_t m = 0; m < 4; m++) listed[m] = Listed(m);
    for (size_t f = 0; f < s.files.size(); f++) {
        const FilePlan &plan = s.files[f];
        if (!run.started[f]) continue;
        // Packets on the card before the failure: those of the step before it.
        size_t must = 0;
        if (run.failed_step > 0) {
            const size_t before = std::min(run.failed_step, healthy.on_card.size()) - 1;
            must = healthy.on_card[before][f];
        }
        if (run.failed_step == SIZE_MAX) must = healthy.on_card.back()[f];
        std::string deleted = plan.name;
        deleted[0] = 'D';
        const auto &l = listed[plan.mode];
        const bool is_listed = std::find(l.begin(), l.end(), plan.name) != l.end() ||
                               std::find(l.begin(), l.end(), deleted) != l.end();
        // A deleted entry is listed only while the stream's count of live
        // files leaves room for it.
        bool deletable = false;
        for (const Step &st : s.steps)
            deletable = deletable || (st.call == Call::kDelete && st.file == static_cast<int>(f));
        // The listing follows the chain: a file none of whose GOPs reached
        // the card is not listed.
        if (!is_listed && !deletable && must > 0) fails.push_back(plan.name + " is not listed");
        const Playback p = Play_From(plan.mode, run.start_pos[f], 20000);
        if (Get_Io_Error() != 0) {
            fails.push_back("a healthy card failed a transfer in the playback of " + plan.name);
            return fails;
        }
        const auto own = Media_Of(p.packets);
        // A short file's playback runs on into the files recorded behind it.
        std::vector<SentPacket> stream;
        for (size_t g = f; g < s.files.size(); g++) {
            if (s.files[g].mode == plan.mode)
                stream.insert(stream.end(), run.sent[g].begin(), run.sent[g].end());
        }
        if (!Subsequence(own, stream)) {
            fails.push_back(plan.name + ": played a packet that was never sent in it or behind it");
        }
        for (size_t i = 0; i < must; i++) {
            if (i >= own.size() || !(own[i] == healthy.sent[f][i])) {
                fails.push_back(plan.name + ": packet " + std::to_string(i) + " of the " +
                                std::to_string(must) +
                                " on the card before the failure is not played");
                break;
            }
        }
    }

    // One more file, played back whole.
    F_INFO info{};
    info.frame_rate[0] = 30;
    Set_File_Info(info);
    const auto packets = Camera_Packets(2, 1, 4242);
    if (!T_Start(1, "REC_20261216_090000") || !Send(1, packets) || !T_Stop(1, " ")) {
        fails.push_back("the next file could not be recorded");
        return fails;
    }
    const uint32_t at = Find_File_Start(1, "REC_20261216_090000");
    if (Media_Of(Play_From(1, at, 20000).packets) != Media_Of(packets)) {
        fails.push_back("the next file does not play back whole");
    }
    Free_T_Edata();
    return fails;
}

struct Mode {
    const char *name;
    bool reads;
    bool persistent;
};

class FailedTransferTest : public test::CardTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(FailedTransferTest, EveryTransferOfACameraDay) {
    const Mode mode = GetParam();
    const Script script = Camera_Day();
    Outcome healthy;
    {
        MemCard card = Formatted_Card();
        card.Start_Log();
        Capture_Stdout([&] { healthy = Recorder(script, card).Go(); });
        ASSERT_TRUE(healthy.faults.empty()) << healthy.faults.front();
        ASSERT_EQ(healthy.failed_step, SIZE_MAX);
        MemCard copy = card;
        std::vector<std::string> fails;
        Capture_Stdout([&] { fails = Check_Next_Start(script, copy, healthy, healthy); });
        ASSERT_TRUE(fails.empty()) << fails.front();
    }
    const int count = mode.reads ? healthy.reads : healthy.writes;
    ASSERT_GT(count, 20);
    int failures = 0;
    for (int n = 1; n <= count; n++) {
        MemCard card = Formatted_Card();
        card.Start_Log();  // the steps that reached the card are told by the log
        int &at = mode.reads ? (mode.persistent ? card.fail_reads_from : card.fail_read_at)
                             : (mode.persistent ? card.fail_writes_from : card.fail_write_at);
        at = n;
        Outcome run;
        std::vector<std::string> fails;
        Capture_Stdout([&] {
            run = Recorder(script, card).Go();
            fails = run.faults;
            if (!card.failed) {
                fails.push_back("the failure was never injected");
                return;
            }
            for (const std::string &f : Check_Next_Start(script, card, run, healthy))
                fails.push_back(f);
        });
        if (fails.empty()) continue;
        if (++failures <= 10) {
            std::string all;
            for (const std::string &f : fails) all += "\n    " + f;
            ADD_FAILURE() << mode.name << " " << n << " (step " << run.failed_step << "):" << all;
        }
    }
    std::printf("failed transfers %s: %d runs, %d failing\n", mode.name, count, failures);
    EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FailedTransferTest,
    ::testing::Values(Mode{"read_once", true, false}, Mode{"read_from_then_on", true, true},
                      Mode{"write_once", false, false}, Mode{"write_from_then_on", false, true}),
    [](const ::testing::TestParamInfo<Mode> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vok::test
