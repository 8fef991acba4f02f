// The atomic publish of an export's folder: every file is written into a
// hidden folder beside the target, and one rename puts the complete export
// in the target's place, so that a reader of the output folder sees the
// earlier export or the new one, never a part. With --force the earlier
// export's folder is replaced (its other files move into the new one);
// without, an existing target is refused. Exports into one output folder
// take turns on its lock; what another export put in place meanwhile is
// kept, and this one removed, said in a line.
#pragma once

#include <sys/types.h>

#include <string>

#include "console.h"

namespace vokexport {

// Where an export is written: a hidden folder of its own beside the
// target, renamed into the target's place once the export is complete.
struct Folder {
    int base = -1;         // the output folder
    std::string target;    // the export's name in it
    std::string out_dir;   // the output folder's name, for messages
    std::string dir;       // out_dir/target, for messages
    std::string tmp;       // the hidden folder beside the target
    int fd = -1;           // the hidden folder
    bool replace = false;  // --force over an earlier export
    dev_t old_dev = 0;     // the earlier export's folder, as it was found
    ino_t old_ino = 0;
};

// Creates the output folder (and the folders above it) when missing. False
// after an error line when it cannot be created or is no folder.
bool Make_Output_Folder(const Console &con, const std::string &dir);

// Looks at out_dir/name (an earlier export is refused unless force, and is
// then replaced only when it is a folder) and creates the hidden folder to
// write into (f.fd, f.tmp). False after an error line (refused set when
// the target's place is taken).
bool Begin_Folder(const Console &con, const std::string &out_dir, bool force,
                  const std::string &name, Folder &f, bool &refused);

// Removes the hidden folder and everything the export put in it (it holds
// nothing else); the earlier export is left as it was.
void Discard(Folder &f);

// Publishes the complete export in the hidden folder under its name. True
// when it is in place; false after an error line, the hidden folder
// removed and the earlier export as it was.
bool Commit_Folder(const Console &con, Folder &f);

}  // namespace vokexport
