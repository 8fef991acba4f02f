/*
 * Builds a throwaway host root on disk and runs programs against it in child processes. A run
 * forks a child, where Exec_Program sets the environment and replaces the child with the command
 * from Program_Command, while the parent receives its standard output through a pipe. A Started
 * handle has to go to Wait_For, which drains and closes the pipe and reaps the child. A failed
 * pipe or fork throws; a failed exec shows as status 127.
 */
#include "tests/support/cli.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace vok::test {

namespace fs = std::filesystem;

HostRoot::HostRoot(uint64_t card_bytes, bool with_partitions, uint64_t partitions_kib) {
    std::string tmpl = (fs::temp_directory_path() / "vokroot.XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so tmpl holds the real folder name afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::create_directories(dir_ / "dev");
    fs::create_directories(dir_ / "proc");
    fs::create_directories(dir_ / "root");
    fs::create_directories(dir_ / "mnt/mmc");
    fs::create_directories(dir_ / "mnt/ram");
    if (card_bytes > 0) {
        // resize_file needs an existing file, so an empty one is made first; growing it leaves a
        // hole that reads as zeros.
        std::ofstream(Card(), std::ios::binary).close();
        fs::resize_file(Card(), card_bytes);
    }
    if (with_partitions) Write_Partitions(partitions_kib ? partitions_kib : card_bytes / 1024);
}

HostRoot::~HostRoot() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void HostRoot::Write_File(const std::string &rel, const std::string &content) const {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string HostRoot::Read_File(const std::string &rel) const {
    std::ifstream f(dir_ / rel, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void HostRoot::Write_Partitions(uint64_t kib) const {
    // A root with a 512 MiB card gets 524288 here. The mmcblk0p1 line below stays at 102400 KiB
    // whatever the card's size.
    char line[128];
    std::snprintf(line, sizeof line, "%4d %7d %10llu %s\n", 179, 0,
                  static_cast<unsigned long long>(kib), "mmcblk0");
    char part[128];
    std::snprintf(part, sizeof part, "%4d %7d %10llu %s\n", 179, 1, 102400ULL, "mmcblk0p1");
    Write_File("proc/partitions", std::string("major minor  #blocks  name\n\n") + line + part);
}

std::vector<uint8_t> HostRoot::Read_Card(uint64_t pos, size_t len) const {
    // Filled with zeros first: a read that runs past the end of the image comes back short without
    // an error, and the rest stays zero.
    std::vector<uint8_t> out(len, 0);
    int fd = open(Card().c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("card image missing");
    ssize_t n = pread(fd, out.data(), len, static_cast<off_t>(pos));
    close(fd);
    if (n < 0) throw std::runtime_error("card read failed");
    return out;
}

void HostRoot::Write_Card(uint64_t pos, const void *data, size_t len) const {
    int fd = open(Card().c_str(), O_WRONLY);
    if (fd < 0) throw std::runtime_error("card image missing");
    ssize_t n = pwrite(fd, data, len, static_cast<off_t>(pos));
    close(fd);
    // A short write counts as a failure too, so a test never goes on with half its data on the
    // card.
    if (n != static_cast<ssize_t>(len)) throw std::runtime_error("card write failed");
}

std::vector<std::string> Split_Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // Keeps a last line that has no line end. "a\n\nb" gives "a", "" and "b"; empty text gives no
    // lines.
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

std::vector<std::string> RunResult::Lines() const { return Split_Lines(out); }

Started Start_In_Child(const std::function<int()> &fn) {
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) throw std::runtime_error("pipe failed");
    // Text still buffered at the fork would be copied into the child and come out again in its
    // captured output.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(pipe_fd[1], STDOUT_FILENO);
        close(pipe_fd[0]);
        close(pipe_fd[1]);
        int status = fn();
        std::fflush(stdout);
        // _exit skips the exit handlers and static destructors inherited from the test process. It
        // does not flush stdio either, hence the fflush before it.
        _exit(status);
    }
    // While the parent held this write end open, the read loop in Wait_For would never see the end
    // of the output.
    close(pipe_fd[1]);
    return {pid, pipe_fd[0]};
}

// Reads to the end before waiting: a child with more output than the pipe holds would block on its
// write, and waiting first would then hang both.
RunResult Wait_For(Started &child) {
    RunResult r;
    char buf[4096];
    ssize_t n;
    while ((n = read(child.out_fd, buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(child.out_fd);
    int wstatus = 0;
    waitpid(child.pid, &wstatus, 0);
    // A child killed by a signal gets 128 plus its number, as in a shell: signal 11 gives 139.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    child = {};
    return r;
}

RunResult Run_In_Child(const std::function<int()> &fn) {
    Started child = Start_In_Child(fn);
    return Wait_For(child);
}

std::vector<std::string> Program_Command(const std::string &program) {
    // The closing slash keeps a folder whose name merely starts like the bin folder from matching.
    const std::string bin_dir = std::string(VOK_BIN_DIR) + "/";
    const char *from_env = std::getenv("VOK_TEST_EMULATOR");
    // A variable that is set but empty still overrides the default; it splits into no words, so
    // the program runs directly.
    const std::string emulator = from_env != nullptr ? from_env : VOK_TEST_EMULATOR_DEFAULT;
    std::vector<std::string> words;
    if (program.compare(0, bin_dir.size(), bin_dir) == 0) {
        std::istringstream split(emulator);
        for (std::string w; split >> w;) words.push_back(w);
    }
    words.push_back(program);
    return words;
}

namespace {

// The child's side of Run_Program: environment, then exec of the
// program's command (under the emulator where there is one) with args.
int Exec_Program(const std::string &program, const std::vector<std::string> &args,
                 const std::string &root_dir, const std::vector<std::string> &env) {
    if (root_dir.empty())
        unsetenv("VOK_ROOT");
    else
        setenv("VOK_ROOT", root_dir.c_str(), 1);
    // putenv keeps the pointer instead of copying, so env must live until the exec. These entries
    // come after VOK_ROOT and can replace it.
    for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
    std::vector<std::string> command = Program_Command(program);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers lead into the strings of command, which must not change between here and
    // execv.
    for (auto &a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return 127;
}

}  // namespace

RunResult Run_Program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &root_dir, const std::vector<std::string> &env) {
    return Run_In_Child([&] { return Exec_Program(program, args, root_dir, env); });
}

RunResult Run_Vokctl(const HostRoot &root, const std::vector<std::string> &args) {
    return Run_Program(Vokctl_Path(), args, root.Dir().string());
}

Started Start_Vokctl(const HostRoot &root, const std::vector<std::string> &args) {
    const std::string dir = root.Dir().string();
    // Capturing by reference is enough although the call returns early: the fork happens inside
    // Start_In_Child, and the child works on its own copy of this frame.
    return Start_In_Child([&] { return Exec_Program(Vokctl_Path(), args, dir, {}); });
}

std::string Vokctl_Path() { return VOK_BIN_DIR "/vokctl"; }
std::string Apgen_Path() { return VOK_BIN_DIR "/apgen"; }

std::string Find_Program(const char *name) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string d; std::getline(dirs, d, ':');) {
        // An empty PATH entry stands for the current folder. The regular-file test is needed
        // because access with X_OK also succeeds on folders that can be searched.
        const fs::path p = fs::path(d.empty() ? "." : d) / name;
        if (access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p)) return p.string();
    }
    return "";
}

std::string Read_Text(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool Starts_With(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> Lines_Starting(const RunResult &r, const std::string &prefix) {
    std::vector<std::string> out;
    for (const std::string &l : r.Lines())
        if (Starts_With(l, prefix)) out.push_back(l);
    return out;
}

RunResult Run_Joined(const HostRoot &root, const char *program,
                     const std::vector<std::string> &args) {
    const std::string path =
        (std::filesystem::path(Vokctl_Path()).parent_path() / program).string();
    // The first word becomes $0 and the rest "$@", so arguments with blanks stay whole. exec puts
    // the program in the shell's place, and the status is the program's own.
    std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" 2>&1"};
    // The emulator's words have to be added here, since Run_Program sees only /bin/sh, which is
    // outside the bin folder.
    for (const std::string &w : Program_Command(path)) sh.push_back(w);
    sh.insert(sh.end(), args.begin(), args.end());
    return Run_Program("/bin/sh", sh, root.Dir().string(), {"TZ=UTC"});
}

}  // namespace vok::test
