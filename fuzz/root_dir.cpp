/*
 * Gives the text parsers a private host tree: the first request for the root makes a temporary
 * folder and points VOK_ROOT at it, and its removal is tied to process exit. Each write then
 * replaces one file below it.
 */
#include "fuzz/root_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vok::fuzz {
namespace {

std::string Make_Root() {
    // tmpfs when there is one: every input is written to a file.
    const char *base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/vok-fuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::error_code ec;
    // fopen makes no folders, so the parents of the files written later must exist beforehand.
    std::filesystem::create_directories(tmpl + "/proc", ec);
    std::filesystem::create_directories(tmpl + "/root", ec);
    setenv("VOK_ROOT", tmpl.c_str(), 1);
    return tmpl;
}

struct Root {
    std::string dir = Make_Root();
    ~Root() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace

const std::string &Fuzz_Root() {
    static const Root root;
    return root.dir;
}

bool Write_Root_File(const char *rel, const uint8_t *data, size_t size) {
    const std::string path = Fuzz_Root() + "/" + rel;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose flushes the buffer, so a failed write may show only here.
    return std::fclose(f) == 0 && ok;
}

}  // namespace vok::fuzz
