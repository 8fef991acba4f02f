// Command-line fixture: a fresh host root in a temporary folder (sparse
// card image, proc/partitions line, optional bbox_base.ini) and a runner
// for build/bin/vokctl and build/bin/apgen with VOK_ROOT pointing at it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vok::test {

inline constexpr uint64_t kKiB = 1024;
inline constexpr uint64_t kMiB = 1024 * kKiB;

// The card image of a host root unless a test names another size.
inline constexpr uint64_t kHostCardBytes = 512 * kMiB;
// The card image the program tests record on: as big as the smallest card
// the default ratios lay out (a sparse image).
inline constexpr uint64_t kProgramCardBytes = 2048 * kMiB;

class HostRoot {
  public:
    // card_bytes 0: no card image. with_partitions: a proc/partitions line
    // for mmcblk0 with the card's size in KiB (or partitions_kib if nonzero).
    explicit HostRoot(uint64_t card_bytes = kHostCardBytes, bool with_partitions = true,
                      uint64_t partitions_kib = 0);
    ~HostRoot();
    HostRoot(const HostRoot &) = delete;
    HostRoot &operator=(const HostRoot &) = delete;

    const std::filesystem::path &Dir() const { return dir_; }
    std::filesystem::path Path(const std::string &rel) const { return dir_ / rel; }
    std::filesystem::path Card() const { return Path("dev/mmcblk0"); }

    // Writes content to rel under the root, creating folders.
    void Write_File(const std::string &rel, const std::string &content) const;
    std::string Read_File(const std::string &rel) const;
    // Writes the proc/partitions file with a line for mmcblk0 of kib KiB.
    void Write_Partitions(uint64_t kib) const;

    // Card image access.
    std::vector<uint8_t> Read_Card(uint64_t pos, size_t len) const;
    void Write_Card(uint64_t pos, const void *data, size_t len) const;

  private:
    std::filesystem::path dir_;
};

// Splits printed text into lines (the line ends dropped).
std::vector<std::string> Split_Lines(const std::string &text);

struct RunResult {
    int status = -1;  // exit status as the shell sees it (255 for -1)
    std::string out;  // everything printed on standard output
    std::vector<std::string> Lines() const;
};

// Runs fn in a child process with its standard output captured; the
// child exits with fn's result.
RunResult Run_In_Child(const std::function<int()> &fn);

// A child process started and not yet waited for.
struct Started {
    int pid = -1;
    int out_fd = -1;  // read end of its standard output
};

// Starts fn as Run_In_Child does, without waiting.
Started Start_In_Child(const std::function<int()> &fn);
// Collects the output of a started child until it ends, then its status.
RunResult Wait_For(Started &child);

// Starts vokctl as Run_Vokctl does, without waiting.
Started Start_Vokctl(const HostRoot &root, const std::vector<std::string> &args);

// The words that run program: the program alone, or, for a program built
// here (under the build's bin folder) while the tests run under an
// emulator (a cross build; the emulator's command line comes from
// VOK_TEST_EMULATOR, split at blanks, or else from the build's own
// emulator setting), the emulator's words first.
std::vector<std::string> Program_Command(const std::string &program);

// Runs program (a path) with args and VOK_ROOT = root's folder (empty
// root_dir: VOK_ROOT unset), through Program_Command. Extra "NAME=VALUE"
// entries go into the environment.
RunResult Run_Program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &root_dir, const std::vector<std::string> &env = {});

RunResult Run_Vokctl(const HostRoot &root, const std::vector<std::string> &args);

std::string Vokctl_Path();
// Runs the build's program (vokrec, vokexport, ...; beside vokctl) with
// standard error joined to standard output, under the emulator where there
// is one, on root with TZ=UTC.
RunResult Run_Joined(const HostRoot &root, const char *program,
                     const std::vector<std::string> &args);
std::string Apgen_Path();

// The full path of a program on PATH, or "" when there is none.
std::string Find_Program(const char *name);

// Whether s begins with prefix.
bool Starts_With(const std::string &s, const std::string &prefix);

// The lines of a run's output that begin with prefix, in order.
std::vector<std::string> Lines_Starting(const RunResult &r, const std::string &prefix);

// A file's whole content; "" when it cannot be read.
std::string Read_Text(const std::filesystem::path &p);

// The unit identity the programs' tests give their host roots: the one the
// library checks cards against, so that cards formatted there pass.
inline constexpr char kIdentityIni[] =
    "[vok]\ncompany=Default_Company\ndate=Default_Day\nversion=Default_V\n"
    "model=Default_Model\nserial=Default_S\n";

}  // namespace vok::test
