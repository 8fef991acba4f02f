#include "publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "outputs.h"

namespace vokexport {
namespace {

void Close_Folder(Folder &f) {
    if (f.fd >= 0) close(f.fd);
    if (f.base >= 0) close(f.base);
    f.fd = f.base = -1;
}

// A name beside the target that no export takes (export names never begin
// with "."), made as a folder. False with errno set.
bool Make_Hidden_Folder(int base, const std::string &target, const char *what, std::string &name) {
    for (unsigned n = 0; n < 1000; n++) {
        name = "." + target + "." + what + "-" + std::to_string(getpid()) + "-" + std::to_string(n);
        if (mkdirat(base, name.c_str(), 0755) == 0) return true;
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

// Moves every entry of from that an export does not write into to (the
// earlier export's folder's other files go with the new export). On a
// failure what was moved goes back; false then, with errno set.
bool Move_Other_Files(int from, int to) {
    // The names first, the moves after: the folder is not changed while it
    // is being read.
    const int scan_fd = fcntl(from, F_DUPFD_CLOEXEC, 0);
    if (scan_fd < 0) return false;
    DIR *d = fdopendir(scan_fd);
    if (d == nullptr) {
        close(scan_fd);
        return false;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != ".." && !Is_Output_Name(n)) names.emplace_back(n);
    }
    closedir(d);
    for (size_t i = 0; i < names.size(); i++) {
        if (renameat(from, names[i].c_str(), to, names[i].c_str()) == 0) continue;
        const int saved = errno;
        while (i-- > 0) renameat(to, names[i].c_str(), from, names[i].c_str());
        errno = saved;
        return false;
    }
    return true;
}

// renameat2 where the file system has it; EINVAL or ENOSYS where it has not.
bool Rename2(int base, const std::string &from, const std::string &to, unsigned flags) {
    return renameat2(base, from.c_str(), base, to.c_str(), flags) == 0;
}

// The line of an export that another one (or another program) overtook:
// what took the target's place while this export was written stays.
void Say_Overtaken(const Console &con, const Folder &f) {
    Warn(con,
         "%s was put in place by another export while this one was written: that one is kept, "
         "this one is removed",
         f.dir.c_str());
}

// Whether errno says a rename found its target taken.
bool Target_Taken() { return errno == EEXIST || errno == ENOTEMPTY || errno == ENOTDIR; }

// Puts the complete export where nothing was: one rename, refused when
// something has taken the place since. False after an error line, the
// hidden folder removed.
bool Put_New(const Console &con, Folder &f) {
    bool ok = Rename2(f.base, f.tmp, f.target, RENAME_NOREPLACE);
    if (!ok && (errno == EINVAL || errno == ENOSYS)) {
        // Without the flag: exports take turns on the output folder's lock
        // (Commit_Folder), so the look and the rename are one step to them.
        struct stat st {};
        if (fstatat(f.base, f.target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
        } else if (errno == ENOENT) {
            ok = renameat(f.base, f.tmp.c_str(), f.base, f.target.c_str()) == 0;
        }
    }
    if (!ok) {
        if (Target_Taken()) {
            Say_Overtaken(con, f);
        } else {
            Warn(con, "cannot put the export in place as %s: %s", f.dir.c_str(),
                 std::strerror(errno));
        }
        f.fd = openat(f.base, f.tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        Discard(f);
        return false;
    }
    Close_Folder(f);
    return true;
}

// Puts the complete export in the earlier export's place (--force): the
// earlier folder's other files move into the new one, the two folders
// trade places in one rename (or, where the file system cannot, the
// earlier one steps aside first), and the earlier export's own files are
// removed with its folder. The earlier folder must be the one Begin_Folder
// found: one that another export put there meanwhile is kept. unlock ends
// the turn on the output folder once the places are settled. False after
// an error line, the hidden folder removed and the earlier export as it
// was, under its name.
bool Put_Over(const Console &con, Folder &f, void (*unlock)(int)) {
    const int old_fd =
        openat(f.base, f.target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int old_errno = errno;
    const int new_fd =
        openat(f.base, f.tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const auto drop = [&] {
        if (old_fd >= 0) close(old_fd);
        f.fd = new_fd;
        Discard(f);
        return false;
    };
    // A step that failed: what was moved goes back, errno of the step kept.
    const auto fail = [&](const char *what, bool moved) {
        const int saved = errno;
        if (moved) Move_Other_Files(new_fd, old_fd);
        Warn(con, "cannot replace the earlier %s (%s): %s; it is left as it was", f.dir.c_str(),
             what, std::strerror(saved));
        return drop();
    };
    if (old_fd < 0 && (old_errno == ENOENT || old_errno == ENOTDIR || old_errno == ELOOP)) {
        Say_Overtaken(con, f);
        return drop();
    }
    if (old_fd < 0) errno = old_errno;
    if (old_fd < 0 || new_fd < 0) return fail("opening it", false);
    struct stat st {};
    if (fstat(old_fd, &st) != 0) return fail("opening it", false);
    if (st.st_dev != f.old_dev || st.st_ino != f.old_ino) {
        Say_Overtaken(con, f);
        return drop();
    }
    if (!Move_Other_Files(old_fd, new_fd)) return fail("moving its other files", false);
    std::string old_name = f.tmp;  // where the earlier folder ends up
    if (!Rename2(f.base, f.tmp, f.target, RENAME_EXCHANGE)) {
        if (errno != EINVAL && errno != ENOSYS) return fail("trading places", true);
        // The earlier folder steps aside onto an empty hidden folder (a
        // rename replaces an empty folder), then the new one takes its place.
        if (!Make_Hidden_Folder(f.base, f.target, "vokexport-old", old_name)) {
            return fail("moving it aside", true);
        }
        if (renameat(f.base, f.target.c_str(), f.base, old_name.c_str()) != 0) {
            const int saved = errno;
            unlinkat(f.base, old_name.c_str(), AT_REMOVEDIR);
            errno = saved;
            return fail("moving it aside", true);
        }
        if (renameat(f.base, f.tmp.c_str(), f.base, f.target.c_str()) != 0) {
            const int saved = errno;
            if (renameat(f.base, old_name.c_str(), f.base, f.target.c_str()) != 0) {
                // The earlier export stays whole, under the hidden name.
                Move_Other_Files(new_fd, old_fd);
                Warn(con,
                     "cannot replace the earlier %s (putting the new one in its place): %s; it "
                     "could not "
                     "be put back (%s) and is kept whole as %s/%s",
                     f.dir.c_str(), std::strerror(saved), std::strerror(errno), f.out_dir.c_str(),
                     old_name.c_str());
                return drop();
            }
            errno = saved;
            return fail("putting the new one in its place", true);
        }
    }
    unlock(f.base);
    close(new_fd);
    Remove_Outputs(old_fd);
    close(old_fd);
    if (unlinkat(f.base, old_name.c_str(), AT_REMOVEDIR) != 0) {
        Warn(con, "the earlier export is kept as %s/%s: %s", f.out_dir.c_str(), old_name.c_str(),
             std::strerror(errno));
    }
    f.tmp.clear();
    Close_Folder(f);
    return true;
}

void Unlock(int fd) { flock(fd, LOCK_UN); }

}  // namespace

// Removes the hidden folder and everything the export put in it (it holds
// nothing else).
void Discard(Folder &f) {
    if (f.fd >= 0) Remove_Outputs(f.fd);
    if (f.base >= 0 && !f.tmp.empty()) unlinkat(f.base, f.tmp.c_str(), AT_REMOVEDIR);
    Close_Folder(f);
}

// Looks at out_dir/name (an earlier export is refused unless force, and is
// then replaced only when it is a folder) and creates the hidden folder to
// write into. False after an error line (refused set when the target's
// place is taken).
bool Begin_Folder(const Console &con, const std::string &out_dir, bool force,
                  const std::string &name, Folder &f, bool &refused) {
    refused = false;
    f.target = name;
    f.out_dir = out_dir;
    f.dir = out_dir + "/" + name;
    f.base = open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f.base < 0) {
        Warn(con, "output folder %s cannot be opened: %s", out_dir.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstatat(f.base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!force) {
            Warn(con, "%s exists: not overwritten (--force overwrites it)", f.dir.c_str());
        } else if (!S_ISDIR(st.st_mode)) {
            Warn(con, "%s exists and is not a folder: not overwritten", f.dir.c_str());
        } else {
            f.replace = true;
            f.old_dev = st.st_dev;
            f.old_ino = st.st_ino;
        }
        if (!f.replace) {
            refused = true;
            Close_Folder(f);
            return false;
        }
    } else if (errno != ENOENT) {
        Warn(con, "cannot look at %s: %s", f.dir.c_str(), std::strerror(errno));
        Close_Folder(f);
        return false;
    }
    if (!Make_Hidden_Folder(f.base, name, "vokexport", f.tmp)) {
        Warn(con, "cannot create %s: %s (is the output folder writable?)", f.dir.c_str(),
             std::strerror(errno));
        f.tmp.clear();
        Close_Folder(f);
        return false;
    }
    f.fd = openat(f.base, f.tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f.fd < 0) {
        Warn(con, "cannot open %s/%s: %s", out_dir.c_str(), f.tmp.c_str(), std::strerror(errno));
        Discard(f);
        return false;
    }
    return true;
}

// Publishes the complete export in the hidden folder under its name (see
// Put_New and Put_Over). Exports into one output folder take turns here
// on the folder's lock, so that of two exports of one name written at
// once one is put in place whole and the other is removed, said in a
// line. Where the file system has no such lock the renames alone decide.
bool Commit_Folder(const Console &con, Folder &f) {
    close(f.fd);
    f.fd = -1;
    while (flock(f.base, LOCK_EX) != 0 && errno == EINTR) {
    }
    return f.replace ? Put_Over(con, f, Unlock) : Put_New(con, f);
}

bool Make_Output_Folder(const Console &con, const std::string &dir) {
    if (dir.empty()) {
        Warn(con, "the output folder name is empty");
        return false;
    }
    // Every folder on the way, from the top down.
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at != dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            Warn(con, "output folder %s cannot be created: %s", dir.c_str(), std::strerror(errno));
            return false;
        }
    }
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Warn(con, "output folder %s is not a folder", dir.c_str());
        return false;
    }
    return true;
}

}  // namespace vokexport
