#include "export_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace vokexport {

// Wraps each exported video track into trackN.mp4 inside the hidden
// folder (work names it), before the export is put in place: every frame
// with its timestamps (mp4.h). An MP4 the writer said it made must be in
// the folder the export holds open. A track that is not H.264 with its
// parameter sets gets no MP4, and says so. False when a wrap failed (what
// it left is removed).
bool Make_Mp4s(Job &j, const std::string &work, Mp4s &made) {
    bool ok = true;
    for (uint8_t t = 0; t < kMp4Tracks; t++) {
        const Out &v = j.video[t];
        if (v.packets == 0) continue;
        const std::string mp4 = "track" + std::to_string(t) + ".mp4";
        char error[256] = {};
        Mp4Facts facts;
        Mp4Result r = Wrap_Mp4(work + "/" + v.name, j.frame_bytes[t], j.scans[t], work + "/" + mp4,
                               j.e->frame_rate[t], facts, error, sizeof error);
        if (r == Mp4Result::kNotH264) {
            Say(*j.con,
                "  %-13s not written: %s holds no H.264 sequence and picture parameter sets\n",
                mp4.c_str(), v.name.c_str());
            if (made.missing.empty())
                made.missing = "No MP4 was made: the video is not H.264 with its parameter sets.";
            continue;
        }
        struct stat st {};
        if (r == Mp4Result::kDone &&
            (fstatat(j.dir_fd, mp4.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
             !S_ISREG(st.st_mode))) {
            std::snprintf(error, sizeof error, "the MP4 writer reported success but left no %s",
                          mp4.c_str());
            r = Mp4Result::kFailed;
        }
        if (r == Mp4Result::kFailed) {
            Warn(*j.con, "%s: %s", mp4.c_str(), error);
            unlinkat(j.dir_fd, mp4.c_str(), 0);  // what a failed wrap left of it
            made.missing = "An MP4 could not be made (see the export warnings).";
            ok = false;
            continue;
        }
        made.written[t] = true;
        Say(*j.con, "  %-13s %llu frames at %u fps%s, stream copy of %s\n", mp4.c_str(),
            static_cast<unsigned long long>(facts.frames), facts.fps,
            facts.reordered ? " (B-frames reordered)" : "", v.name.c_str());
    }
    return ok;
}

// The viewer page, index.html, in the hidden folder.
bool Make_Page(Job &j, uint8_t mode, const Mp4s &made, const ExportOptions &opt) {
    const FileEntry &e = *j.e;
    FilePage p;
    p.name = e.name;
    p.stream = vok_stream_name(mode & 3);
    p.text = e.text;
    p.start_time = e.start_time;
    p.complete = Is_Complete(e);
    p.ended_at = j.end_marker   ? "end marker"
                 : j.next_file  ? "next file"
                 : j.read_error ? "read error"
                                : "end of chain";
    for (uint8_t t = 0; t < kMp4Tracks; t++) {
        p.tracks[t] = {j.frames[t], j.video[t].bytes, e.frame_rate[t], made.written[t]};
    }
    p.route = j.route;
    p.gps_sentences = j.gps_lines;
    p.no_fix = j.no_fix;
    p.refused = j.bad;
    p.gsensor = j.gsensor_block;
    p.warnings = *j.con->warnings;
    const bool any_video = j.frames[0] + j.frames[1] > 0;
    if (any_video && !made.written[0] && !made.written[1]) {
        p.no_mp4 =
            !made.missing.empty() ? made.missing
            : opt.mp4
                ? "No MP4 was made."
                : "No MP4 was made (--no-mp4): export again without it (and with --force over this "
                  "export), e.g. vokexport " +
                      e.name + " --force";
    }
    const std::string html = File_Page_Html(p);
    Out page;
    page.name = "index.html";
    Write(j, page, html.data(), html.size());
    Close_Out(j, page);
    if (j.failed) {
        Warn(*j.con, "%s", j.error);
        return false;
    }
    Say(*j.con, "  %-13s the viewer page: open it in a browser\n", "index.html");
    return true;
}

}  // namespace vokexport
