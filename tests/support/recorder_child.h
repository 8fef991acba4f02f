// A recorder in a child process, as the camera's recorder application is:
// the library on the host root's card (VOK_ROOT), files recorded one after
// another on one stream until the test says stop. The test knows when the
// recorder holds the card (its first file is done) and which files it
// started and finished, and can kill it as a power loss would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/engine_card.h"

namespace vok::test {

class RecorderChild {
  public:
    // Starts the recorder on the card under root_dir (identity check,
    // engine start with recovery, then files on mode) and waits until its
    // first file is stopped. ok() is false when that did not happen.
    RecorderChild(const std::string &root_dir, uint8_t mode);
    ~RecorderChild();
    RecorderChild(const RecorderChild &) = delete;
    RecorderChild &operator=(const RecorderChild &) = delete;

    bool ok() const { return ok_; }
    int Pid() const { return pid_; }

    // Asks the recorder to stop after the file it is recording, and waits
    // for it. The exit status: 0 when every file was recorded.
    int Stop();
    // Ends the recorder with SIGKILL, inside a file.
    void Kill();

    // What the recorder reported: the names of the files it started and
    // of those it stopped, in order.
    const std::vector<std::string> &Started_Files() const { return started_; }
    const std::vector<std::string> &Finished_Files() const { return finished_; }

    // The packets of the i-th file the recorder records.
    static std::vector<SentPacket> File_Packets(int i);
    static std::string File_Name(uint8_t mode, int i);

  private:
    void Read_Reports(bool until_first_finished);

    int pid_ = -1;
    int report_fd_ = -1;  // the recorder's reports, one line each
    int stop_fd_ = -1;    // closed: stop
    bool ok_ = false;
    std::string pending_;
    std::vector<std::string> started_, finished_;
};

}  // namespace vok::test
