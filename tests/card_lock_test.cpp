// Two maintenance commands at once: the commands that write the card hold
// an exclusive lock on the card device for their whole run; another one
// waits a bounded time, then gives up with "card busy" and the card as it
// was. Commands that only read the card do not wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/format_example.h"
#include "vok/card/card.h"
#include "vok/card/card_lock.h"
#include "vok/records/coding.h"
#include "vok/records/layout.h"
#include "vok/state.h"
#include "vokctl/commands.h"

namespace vok {
namespace {

using test::HostRoot;
using test::kExampleCardBytes;
using test::Run_Vokctl;
using test::RunResult;
using test::Start_Vokctl;
using test::Started;
using test::Wait_For;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

constexpr uint64_t kSlotA = uint64_t{layout::kConfigSlotA} * 512;
constexpr uint64_t kSlotB = uint64_t{layout::kConfigSlotB} * 512;
constexpr size_t kSlot = 2048;
constexpr uint32_t kSlotMagic = 0x0ABCDEF0;

// Sectors that one of the writing commands changes first: the partition
// sector and the wiped head (fdisk), the card records (format), the two
// configuration slots (config_write, config_erase).
constexpr uint64_t kWatched[] = {0,      1,      63,     99,     340000, 340001,
                                 340002, 353042, 393082, 393083, 393087, 393088};

// An exclusive lock on the card image, held by the test (close-on-exec, so
// that the commands it starts do not hold it as well).
class HeldLock {
  public:
    explicit HeldLock(const HostRoot &root) : fd_(open(root.Card().c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldLock() { Release(); }
    void Release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// A card image with an empty valid configuration store, junk in the
// watched sectors, ratio and blob files beside it.
class CardLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Refill();
        root_.Write_File("ratios.ini", "[capacity]\nconst=40\nevent=20\npark=30\nmanual=10\n");
        root_.Write_File("blob.txt", "ssid=cam\n");
    }
    // Junk in the watched sectors, then both slots valid and empty.
    void Refill() {
        Bytes junk(512, 0xEE);
        for (uint64_t s : kWatched) root_.Write_Card(s * 512, junk.data(), junk.size());
        Put_Slot(kSlotA, 0);
        Put_Slot(kSlotB, 0);
    }
    void Put_Slot(uint64_t pos, uint32_t length) {
        Bytes slot(kSlot, 0);
        Put_U32(slot.data(), kSlotMagic);
        Put_U32(slot.data() + 4, length);
        root_.Write_Card(pos, slot.data(), slot.size());
    }
    Bytes Watched() const {
        Bytes all;
        for (uint64_t s : kWatched) {
            Bytes b = root_.Read_Card(s * 512, 512);
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    }
    std::string Path(const char *rel) const { return root_.Path(rel).string(); }

    // Every command that writes the card, with arguments it runs with.
    std::vector<std::vector<std::string>> Writers() const {
        return {{"format"},
                {"ini_format", Path("ratios.ini")},
                {"fdisk"},
                {"config_write", Path("blob.txt")},
                {"config_erase"}};
    }

    HostRoot root_{kExampleCardBytes};
};

std::string Words(const std::vector<std::string> &args) {
    std::string s;
    for (const auto &a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

TEST_F(CardLockTest, BusyCardRefusesEveryWritingCommandAndLeavesTheCard) {
    const Bytes before = Watched();
    HeldLock lock(root_);
    const Clock::time_point start = Clock::now();
    std::vector<Started> running;
    for (const auto &args : Writers()) running.push_back(Start_Vokctl(root_, args));
    for (size_t i = 0; i < running.size(); i++) {
        SCOPED_TRACE(Words(Writers()[i]));
        RunResult r = Wait_For(running[i]);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.Lines(), Lines{vokctl::kCardBusyLine});
    }
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(kCardLockWaitMs));
    EXPECT_LT(waited, std::chrono::milliseconds(kCardLockWaitMs * 4));
    EXPECT_EQ(Watched(), before);
}

// Each writing command waits while the lock is held, without a write, and
// runs as usual once it is released.
TEST_F(CardLockTest, WritingCommandWaitsForTheLockThenRuns) {
    for (const auto &args : Writers()) {
        SCOPED_TRACE(Words(args));
        Refill();
        const Bytes before = Watched();
        HeldLock lock(root_);
        Started child = Start_Vokctl(root_, args);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        int wstatus = 0;
        EXPECT_EQ(waitpid(child.pid, &wstatus, WNOHANG), 0) << "did not wait";
        EXPECT_EQ(Watched(), before);
        lock.Release();
        RunResult r = Wait_For(child);
        EXPECT_EQ(r.status, 0) << r.out;
        for (const std::string &line : r.Lines()) EXPECT_NE(line, vokctl::kCardBusyLine);
        EXPECT_NE(Watched(), before);
    }
}

TEST_F(CardLockTest, ReadingCommandsDoNotWait) {
    HeldLock lock(root_);
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"config"}, 0},
        {{"config_read", Path("out.txt")}, 255},  // the blob is empty
        {{"ini_check_ratio", Path("ratios.ini")}, 255},
        {{"cmp", Path("ratios.ini"), Path("ratios.ini")}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Words(c.args));
        const Clock::time_point start = Clock::now();
        RunResult r = Run_Vokctl(root_, c.args);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kCardLockWaitMs / 2));
        EXPECT_EQ(r.status, c.status) << r.out;
    }
}

// Two config_write at once: both succeed, one after the other, so slot A
// holds the blob of the second and slot B the slot image of the first.
TEST_F(CardLockTest, TwoConfigWritesAtOnceKeepBothBlobs) {
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        const std::string x(100 + round, static_cast<char>('a' + round));
        const std::string y(60 + round, static_cast<char>('A' + round));
        root_.Write_File("x.txt", x);
        root_.Write_File("y.txt", y);
        Started sx = Start_Vokctl(root_, {"config_write", Path("x.txt")});
        Started sy = Start_Vokctl(root_, {"config_write", Path("y.txt")});
        RunResult rx = Wait_For(sx), ry = Wait_For(sy);
        EXPECT_EQ(rx.status, 0) << rx.out;
        EXPECT_EQ(ry.status, 0) << ry.out;
        EXPECT_EQ(rx.Lines().back(), "Check Size " + std::to_string(x.size()));
        EXPECT_EQ(ry.Lines().back(), "Check Size " + std::to_string(y.size()));

        Bytes a = root_.Read_Card(kSlotA, kSlot), b = root_.Read_Card(kSlotB, kSlot);
        auto blob = [](const Bytes &slot) {
            return std::string(slot.begin() + 8, slot.begin() + 8 + Get_U32(slot.data() + 4));
        };
        ASSERT_EQ(Get_U32(a.data()), kSlotMagic);
        ASSERT_EQ(Get_U32(b.data()), kSlotMagic);
        ASSERT_LE(Get_U32(a.data() + 4), 2040u);
        ASSERT_LE(Get_U32(b.data() + 4), 2040u);
        const std::string last = blob(a), first = blob(b);
        EXPECT_TRUE((last == x && first == y) || (last == y && first == x))
            << "slot A: " << last << "\nslot B: " << first;
    }
}

// config_write and config_erase at once: whichever runs second finds the
// first one's result, so the card ends as one of the two orders leaves it.
TEST_F(CardLockTest, ConfigWriteAndEraseAtOnceEndInOneOrder) {
    const std::string x(300, 'q');
    root_.Write_File("x.txt", x);
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        Started sw = Start_Vokctl(root_, {"config_write", Path("x.txt")});
        Started se = Start_Vokctl(root_, {"config_erase"});
        RunResult rw = Wait_For(sw), re = Wait_For(se);
        EXPECT_EQ(rw.status, 0) << rw.out;
        EXPECT_EQ(re.status, 0) << re.out;

        Bytes a = root_.Read_Card(kSlotA, kSlot), b = root_.Read_Card(kSlotB, kSlot);
        const Bytes zeros(2040, 0);
        const bool data_a_zero = Bytes(a.begin() + 8, a.end()) == zeros;
        const bool data_b_zero = Bytes(b.begin() + 8, b.end()) == zeros;
        // Erase last: both data areas zero, A empty, B of length 2048.
        const bool erase_last = Get_U32(a.data() + 4) == 0 && data_a_zero && data_b_zero &&
                                Get_U32(b.data() + 4) == 2048;
        // Write last: A holds the blob over zeros, B the emptied image.
        const bool write_last = Get_U32(a.data() + 4) == x.size() &&
                                std::string(a.begin() + 8, a.begin() + 8 + 300) == x &&
                                Bytes(a.begin() + 8 + 300, a.end()) == Bytes(2040 - 300, 0) &&
                                Get_U32(b.data() + 4) == 0 && data_b_zero;
        EXPECT_TRUE(erase_last || write_last);
    }
}

// A format by another program blanks the card header while it holds the
// lock, and writes it again before it lets go. A check and a recorder
// started in that time read the blank header, wait for the lock, read the
// header again and pass: the check at its first attempt, the recorder with
// its files recorded. The blank lasts 3 s, longer than the check's own
// retries (5 attempts, 0.5 s apart) would bridge.
TEST(CardLockFormat, CheckAndRecorderWaitThroughAFormatsBlankHeader) {
    HostRoot root(test::kProgramCardBytes);
    root.Write_Partitions(test::kProgramCardBytes / 1024);
    root.Write_File("root/bbox_base.ini",
                    "[vok]\ncompany=Default_Company\ndate=Default_Day\nversion=Default_V\n"
                    "model=Default_Model\nserial=Default_S\n");
    ASSERT_EQ(Run_Vokctl(root, {"format"}).status, 0);
    constexpr uint64_t kHeader = uint64_t{layout::kCardHeaderSector} * 512;
    const Bytes header = root.Read_Card(kHeader, 512);
    const std::string vokrec =
        (std::filesystem::path(test::Vokctl_Path()).parent_path() / "vokrec").string();

    HeldLock format(root);
    root.Write_Card(kHeader, Bytes(512, 0).data(), 512);
    Started check = Start_Vokctl(root, {"check"});
    Started rec = test::Start_In_Child([&] {
        format.Release();  // this child's copy: the lock stays the test's
        const RunResult r = test::Run_Program(vokrec, {"--files", "1", "--seconds", "1"},
                                              root.Dir().string(), {"TZ=UTC"});
        std::fputs(r.out.c_str(), stdout);
        return r.status;
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    int wstatus = 0;
    EXPECT_EQ(waitpid(check.pid, &wstatus, WNOHANG), 0) << "check did not wait";
    EXPECT_EQ(waitpid(rec.pid, &wstatus, WNOHANG), 0) << "the recorder did not wait";
    root.Write_Card(kHeader, header.data(), header.size());
    format.Release();

    const RunResult checked = Wait_For(check);
    EXPECT_EQ(checked.status, 0) << checked.out;
    ASSERT_FALSE(checked.Lines().empty());
    EXPECT_EQ(checked.Lines().back(), "T_Check( ) done ");
    EXPECT_EQ(checked.out.find("retry"), std::string::npos) << checked.out;
    const RunResult recorded = Wait_For(rec);
    EXPECT_EQ(recorded.status, 0) << recorded.out;
    const RunResult list = Run_Vokctl(root, {"list", "1"});
    EXPECT_EQ(list.Lines().size(), 1u) << list.out;
}

// The lock itself, in-process: held by another program, the library waits
// its time and gives up; once the other is gone it gets the lock, keeps it
// until it gives it up, and its own lock never counts as someone else's;
// no card, no lock to take.
TEST(CardLock, WaitsForAnotherHolderThenTakesTheLockUntilReleased) {
    HostRoot root(8 * test::kMiB);
    setenv("VOK_ROOT", root.Dir().c_str(), 1);
    Library_Testing_Reset();
    {
        HeldLock other(root);
        EXPECT_TRUE(Card_Lock_Held_Elsewhere());
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(Card_Lock_Acquire(300), CardLockResult::kBusy);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
        EXPECT_FALSE(Card_Lock_Wait_Free(100));
        EXPECT_EQ(lib.card_lock.fd.load(), -1);
        other.Release();
        EXPECT_TRUE(Card_Lock_Wait_Free(0));
        EXPECT_EQ(Card_Lock_Acquire(0), CardLockResult::kHeld);
    }
    EXPECT_FALSE(Card_Lock_Held_Elsewhere());                // its own lock
    EXPECT_EQ(Card_Lock_Acquire(0), CardLockResult::kHeld);  // held already
    {
        // Another program cannot take it now.
        const int fd = open(root.Card().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
        Card_Lock_Release();
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        close(fd);
    }
    std::filesystem::remove(root.Card());
    EXPECT_EQ(Card_Lock_Acquire(0), CardLockResult::kUnlocked);
    unsetenv("VOK_ROOT");
    Library_Testing_Reset();
}

// A card image's lock is its inode's: a hard link or a symbolic link to the
// image (or to such a link) meets the lock taken through the image's own
// path, in either order; a copy of the image is another card.
TEST(CardLock, AnImageIsLockedByItsInodeWhateverPathNamesIt) {
    HostRoot root(1 * test::kMiB);
    const std::filesystem::path image = root.Card();
    std::filesystem::create_hard_link(image, root.Path("hard"));
    std::filesystem::create_symlink(image, root.Path("soft"));
    std::filesystem::create_symlink(root.Path("hard"), root.Path("soft to hard"));
    std::filesystem::copy_file(image, root.Path("copy"));
    struct Case {
        const char *path;
        bool same_card;
    };
    const Case cases[] = {{"hard", true}, {"soft", true}, {"soft to hard", true}, {"copy", false}};
    const CardOps &ops = Linux_Card_Ops();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string other = root.Path(c.path).string();
        for (const bool image_first : {true, false}) {
            const std::string first = image_first ? image.string() : other;
            const std::string second = image_first ? other : image.string();
            const int held = ops.try_lock(first.c_str());
            ASSERT_GE(held, 0);
            const int got = ops.try_lock(second.c_str());
            if (c.same_card) {
                EXPECT_EQ(got, kCardLockBusy);
            } else {
                EXPECT_GE(got, 0);
            }
            if (got >= 0) ops.unlock(got);
            ops.unlock(held);
            // Given up, the lock is free through either path.
            const int again = ops.try_lock(second.c_str());
            EXPECT_GE(again, 0);
            if (again >= 0) ops.unlock(again);
        }
    }
    EXPECT_EQ(ops.try_lock(root.Path("missing").c_str()), kCardLockNone);
}

}  // namespace
}  // namespace vok
