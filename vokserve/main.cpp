// vokserve: serves the card's recordings over HTTP (the API, the MP4s
// built on the fly, the export's downloads) to phones and laptops on the
// camera's access point while the camera records. It only reads the card,
// through the library's reading interface, and never takes the card lock.
#include <signal.h>
#include <unistd.h>

#include <civetweb.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "card_view.h"
#include "planner.h"
#include "quiet_stdout.h"
#include "root/root.h"
#include "server.h"

namespace {

// 2 stands for a command line that cannot be used, 1 for surroundings that keep the server from
// starting.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// An empty card means the default card device under the root.
struct Options {
    vokserve::ServerOptions server;
    std::string card;
    bool allow_open = false;
    bool help = false;
};

const char *Help_Text() {
    return "Usage: vokserve [--listen ADDR:PORT] [--card PATH] [--password-file FILE] "
           "[--allow-open]\n"
           "Serves the recordings of the VOK card $VOK_ROOT/dev/mmcblk0 (or PATH) over\n"
           "HTTP, read only, beside a recorder:\n"
           "  GET /api/card                  the card: identity, size, each stream's zone use\n"
           "                                 and files, whether a recorder holds it\n"
           "  GET /api/files?stream=S[&offset=N&limit=N]\n"
           "                                 the files of stream S (event, normal, parking,\n"
           "                                 manual), newest first\n"
           "  GET /api/files/NAME            one file, with its route, speed and G-sensor data\n"
           "  GET /files/NAME/track0.mp4     a track as MP4 (track1.mp4: the second; ranges)\n"
           "  GET /files/NAME/route.gpx, gps.nmea, gsensor.bin, info.json\n"
           "  GET /files/NAME/track0.m3u8    a track as HLS: trackN/init.mp4, trackN/SEQ.m4s\n"
           "  GET /files/NAME/thumb0.mp4     a track's first GOP as a small MP4 (thumb1.mp4)\n"
           "\n"
           "Options:\n"
           "  --listen ADDR:PORT   where to listen (127.0.0.1:8080; port 0: any free port)\n"
           "  --card PATH          the card: a block device or a card image, opened read-only\n"
           "  --password-file FILE every request needs HTTP digest authentication by a\n"
           "                       line of FILE: USER:vok:MD5(USER:vok:PASSWORD) in hex\n"
           "                       (htdigest's format, realm vok)\n"
           "  --allow-open         serve even when the access point has no passphrase\n"
           "                       (test benches, loopback)\n";
}

// Hands back the exit code, so that main can return the call itself.
int Usage(const char *what) {
    std::fprintf(stderr, "vokserve: %s\n%s", what, Help_Text());
    return kExitUsage;
}

// Whether the access point's configuration asks for WPA.
bool Access_Point_Protected(const std::string &path) {
    // A file that cannot be opened gives no lines and so counts as an open network. The match is
    // at the line's very start and includes the "=", so neither "#wpa=2" nor "wpa_passphrase="
    // counts.
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, 4, "wpa=") == 0) return true;
    }
    return false;
}

bool Readable(const std::string &path) {
    std::ifstream f(path);
    return f.good();
}

}  // namespace

// The order matters: options and files are checked first, then the card is named, the library
// silenced and readied, the signals blocked, and only then are threads started. Shutdown stops the
// server before the planner.
int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--listen" && has_value) {
            o.server.listen = argv[++i];
        } else if (a == "--card" && has_value) {
            o.card = argv[++i];
        } else if (a == "--password-file" && has_value) {
            o.server.password_file = argv[++i];
        } else if (a == "--allow-open") {
            o.allow_open = true;
        } else if (a == "--listen" || a == "--card" || a == "--password-file") {
            // Reached only when the option is the last argument; with a value behind it, a branch
            // above has taken it.
            return Usage((a + " needs a value").c_str());
        } else {
            return Usage(("unknown argument " + a).c_str());
        }
    }
    // Acted on after all arguments are parsed, so a wrong argument beside --help is still an
    // error, but before the checks below, so help needs neither a card nor a configuration.
    if (o.help) {
        std::fputs(Help_Text(), stdout);
        return kExitOk;
    }
    // civetweb takes a comma-separated list of ports, while the address printed below assumes a
    // single one.
    if (o.server.listen.empty() || o.server.listen.find(',') != std::string::npos) {
        return Usage("--listen takes one ADDR:PORT");
    }
    const std::string hostapd = vok::Root_Path(vok::kHostapdConfPath);
    if (!o.allow_open && !Access_Point_Protected(hostapd)) {
        std::fprintf(
            stderr,
            "vokserve: not started: the access point is an open network (%s has no wpa= line), so "
            "anyone in range could watch the recordings; set a passphrase (key passphrase, 8 to 63 "
            "characters, in the unit's settings) and run apgen again, or start with --allow-open\n",
            hostapd.c_str());
        return kExitFailure;
    }
    // Tried here so that a mistyped path ends the start with a clear message.
    if (!o.server.password_file.empty() && !Readable(o.server.password_file)) {
        std::fprintf(stderr, "vokserve: the password file %s cannot be read\n",
                     o.server.password_file.c_str());
        return kExitFailure;
    }

    if (!o.card.empty() && !Readable(o.card)) {
        std::fprintf(stderr, "vokserve: the card %s cannot be opened for reading\n",
                     o.card.c_str());
        return kExitFailure;
    }
    // Must come before Ready_Playback, the first call here that reads the card.
    if (!o.card.empty() && vokserve::Use_Card(o.card) != 0) return Usage("--card takes a path");
    const std::string card = o.card.empty() ? vok::Root_Path(vok::kCardDevicePath) : o.card;

    // The library prints on standard output; the server's lines go on a copy.
    std::FILE *out = vok_tools::Silence_Library();
    o.server.log = stderr;
    std::string why;
    // A failure is reported but does not end the program: a card that cannot be played back may
    // still be listed.
    if (!vokserve::Ready_Playback(why)) {
        std::fprintf(stderr, "vokserve: %s: listing only until it can be played back\n",
                     why.c_str());
    }

    // SIGINT and SIGTERM end the server; the workers do not take them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Threads inherit the mask of the thread that creates them, so this has to precede
    // Start_Server and Start_Planner. A signal that arrives during the start stays pending until
    // sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // A client that closes its connection in the middle of a download then makes the write fail,
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    mg_context *ctx = vokserve::Start_Server(o.server);
    if (ctx == nullptr) return kExitFailure;
    // Cut at the last colon, so "[::1]:8080" keeps "[::1]" as its host.
    std::string host = o.server.listen.substr(0, o.server.listen.rfind(':'));
    // ":8080" leaves an empty host, and a bare "8080" has no colon and would be taken whole as the
    // host; both are shown as 0.0.0.0.
    if (host.empty() || o.server.listen.find(':') == std::string::npos) host = "0.0.0.0";
    // The port is asked of the running server, since port 0 in the option lets the system choose
    // one.
    std::fprintf(out, "vokserve: serving http://%s:%d/ (card %s)\n", host.c_str(),
                 vokserve::Server_Port(ctx), card.c_str());
    // Flushed now because the process may wait for a long time below, and a program reading this
    // through a pipe needs the address at once.
    std::fflush(out);
    if (!vokserve::Start_Planner()) {
        std::fprintf(
            stderr,
            "vokserve: the planner could not be started: files are planned when asked for\n");
    }
    int sig = 0;
    sigwait(&stop, &sig);
    // Waits for the server's threads to end, so no request is at work when the planner is stopped.
    mg_stop(ctx);
    vokserve::Stop_Planner();
    std::fprintf(out, "vokserve: stopped\n");
    std::fclose(out);
    return kExitOk;
}
