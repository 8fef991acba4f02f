// vokserve's tests over loopback: the program started on a host root
// (through the emulator of a cross build), and a small HTTP client over
// sockets that reads a response until the server closes the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/cli.h"

namespace vok::serve_http {

namespace fs = std::filesystem;
using test::HostRoot;

// Bounds each wait on its own rather than a whole test: the start-up read in Server, the wait for
// a natural end in Exit, and the response read in Exchange. Those loops wait in short steps, so
// the deadline is checked again even when nothing arrives.
inline constexpr int kIoTimeoutMs = 15000;
inline std::vector<std::string> Join(std::vector<std::string> a,
                                     const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Takes the program from the directory that holds vokctl, so both come from the same build.
inline std::string Bin(const char *program) {
    return (fs::path(test::Vokctl_Path()).parent_path() / program).string();
}

inline std::string Read_All(const fs::path &p) { return test::Read_Text(p); }

// ---------------------------------------------------------------------------
// A running vokserve.

class Server {
  public:
    // Starts vokserve on root with args; port() is 0 when it did not start,
    // and Exit() then gives its status and lines.
    Server(const HostRoot &root, const std::vector<std::string> &args) {
        int out[2];
        if (pipe(out) != 0) return;
        // Port 0 lets the kernel pick a free port, which is why the real one has to be read back
        // from the program's output. The caller's args follow the listen option.
        const std::vector<std::string> words =
            Join(test::Program_Command(Bin("vokserve")), Join({"--listen", "127.0.0.1:0"}, args));
        pid_ = fork();
        if (pid_ == 0) {
            // Both streams share one pipe, so Lines() holds an error message as well as the
            // serving line.
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            close(out[0]);
            close(out[1]);
            setenv("VOK_ROOT", root.Dir().c_str(), 1);
            setenv("TZ", "UTC", 1);
            std::vector<char *> argv;
            // The pointers refer into words, which must stay unchanged until execvp; the null
            // pointer added after them ends the list.
            for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process, and 127 then appears as the exit status.
            _exit(127);
        }
        // While the parent held its own write end, read would never report end of file after the
        // child exits.
        close(out[1]);
        fd_ = out[0];
        // A line says where it listens; or it ends, saying why it did not start.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
        while (!Serving() && std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char b[512];
            const ssize_t n = read(fd_, b, sizeof b);
            if (n <= 0) break;
            lines_.append(b, static_cast<size_t>(n));
        }
        const size_t at = lines_.find("http://127.0.0.1:");
        if (at != std::string::npos) port_ = std::atoi(lines_.c_str() + at + 17);
    }
    ~Server() { Exit(); }

    int port() const { return port_; }
    int pid() const { return pid_; }
    // The newline is required because a read may end in the middle of the line, which would cut
    // the port short.
    bool Serving() const {
        const size_t at = lines_.find("vokserve: serving http://");
        return at != std::string::npos && lines_.find('\n', at) != std::string::npos;
    }
    const std::string &Lines() const { return lines_; }

    // Stops it (SIGTERM, when it still runs once it is serving or after
    // kIoTimeoutMs) and gives its exit status.
    int Exit() {
        if (pid_ > 0) {
            int status = 0;
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
            pid_t done = 0;
            // A serving process skips this loop and gets SIGTERM at once. One that isn't serving
            // gets time to end by itself, so its own exit status is kept.
            while (!Serving() && (done = waitpid(pid_, &status, WNOHANG)) == 0 &&
                   std::chrono::steady_clock::now() < until) {
                usleep(10000);
            }
            if (done != pid_) {
                kill(pid_, SIGTERM);
                waitpid(pid_, &status, 0);
            }
            // Death by a signal is reported as the shell does it: SIGTERM, 15, gives 143.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Makes a second call, such as the destructor's after an explicit Exit, return the
            // stored status without waiting or closing again.
            pid_ = -1;
            char b[512];
            ssize_t n;
            while ((n = read(fd_, b, sizeof b)) > 0) lines_.append(b, static_cast<size_t>(n));
            close(fd_);
        }
        return status_;
    }

  private:
    int pid_ = -1, fd_ = -1, port_ = 0, status_ = -1;
    std::string lines_;
};

struct Response {
    int status = 0;                              // 0: no status line came
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    // The lookup is exact, so name must be in lower case. A missing header and an empty one both
    // give "".
    std::string Header(const std::string &name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// Sends raw bytes to the server and reads until it closes the connection.
inline Response Exchange(int port, const std::string &request) {
    Response r;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return r;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string raw;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        size_t sent = 0;
        while (sent < request.size()) {
            // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of
            // a SIGPIPE that would end the test. A partial send continues from sent.
            const ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char b[65536];
            const ssize_t n = recv(s, b, sizeof b, 0);
            if (n <= 0) break;
            raw.append(b, static_cast<size_t>(n));
        }
    }
    close(s);
    const size_t head_end = raw.find("\r\n\r\n");
    // Also covers an empty or very short reply, leaving status at 0.
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 && raw.compare(0, 9, "HTTP/1.0 ") != 0) return r;
    r.status = std::atoi(raw.c_str() + 9);
    const std::string head = raw.substr(0, head_end);
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at < head.size()) {
        // at stands on the CRLF before a header line. For "HTTP/1.1 200 OK\r\nA: b" it is 15, so
        // the line starts at 17 and, with no further CRLF, runs 4 characters to the end.
        const size_t next = head.find("\r\n", at + 2);
        const std::string line =
            head.substr(at + 2, (next == std::string::npos ? head.size() : next) - at - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') v++;
            // A repeated header keeps its last value.
            r.headers[name] = line.substr(v);
        }
        at = next;
    }
    if (head_end != std::string::npos) r.body = raw.substr(head_end + 4);
    return r;
}

// extra must be complete header lines, each ending in CRLF, since the blank line follows it
// directly.
inline Response Get(int port, const std::string &path, const std::string &extra = "",
                    const char *method = "GET") {
    std::string req = method;
    req += ' ';
    req += path;
    req += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    req += extra;
    req += "\r\n";
    return Exchange(port, req);
}

}  // namespace vok::serve_http
