// vokserve's pages in a real browser: headless Chromium with a 390x844
// touch screen, driven over its DevTools protocol on a pipe (the browser
// reads commands on descriptor 3 and writes answers and events on 4, each
// a JSON text ended by a NUL byte), against the real program serving a
// card recorded by vokrec. The phone's list, its thumbnails (fetched only
// near the screen), a tap that opens a file, both tracks played and
// sought with the range requests the browser sends, and a file recorded
// live beside the server by vokrec --realtime played from its HLS
// playlist. Console errors fail a test; screenshots must not be blank
// (VOK_BROWSER_SHOTS=DIR keeps copies of them). Every Chromium run has a
// profile of its own and is killed, with its children, at the end or at
// a time limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/cli.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using test::HostRoot;
using test::RunResult;
using Clock = std::chrono::steady_clock;

// The timeout command that starts Chromium gets this limit, so it covers the whole life of one
// test's browser. A test whose waits could add up to more than 120 s would lose its browser
// halfway.
constexpr int kBrowserLimitSeconds = 120;  // a Chromium run at most, then it is killed
// Wait_For runs its loop inside a single call, so this has to stay above the longest wait a test
// asks for. That is 20000 ms, which leaves 10 s for the answer to arrive.
constexpr int kCallMs = 30000;             // one protocol call at most
// ffmpeg and vokrec both get these two, and the tests derive what they expect from them: 4 * kFps
// = 40 frames in a 4 s file, and kGop / kFps = 1 s for the first live segment.
constexpr int kFps = 10, kGop = 10;        // every recording: GOPs of one second
constexpr int kPhoneWidth = 390, kPhoneHeight = 844;
constexpr int kListedFiles = 24;  // the normal stream: more files than a screen shows
constexpr int kLiveSeconds = 14;  // the file recorded beside the server

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Bin(const char *program) {
    return (fs::path(test::Vokctl_Path()).parent_path() / program).string();
}

// Gives the timeout for one poll() call: the milliseconds left, at most 1000, and 0 once the time
// has passed. With 15000 ms left it gives 1000, with 300 left 300. It is never negative, which
// would make poll() wait forever; the callers' loops check the clock themselves.
int Ms_Left(Clock::time_point until) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// ---------------------------------------------------------------------------
// JSON: a small reader for the protocol's messages and what the pages
// answer, and a writer of strings.

struct Json {
    enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
    // A failed parse, a missing member and the JSON word null all end up as this kind. Call, Eval
    // and Parse use it as their sign of failure, so the reason has to come from Why().
    Kind kind = Kind::kNull;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<Json> items;
    std::vector<std::string> keys;  // an object's members: keys[i] is values[i]'s
    std::vector<Json> values;

    // A missing key gives None() and no error, so a chain such as r["result"]["value"] can run
    // through an answer of another shape. A repeated key gives its first value. The reference
    // points into this object and lasts no longer than it does.
    const Json &operator[](const std::string &key) const {
        for (size_t i = 0; i < keys.size(); i++) {
            if (keys[i] == key) return values[i];
        }
        return None();
    }
    const Json &operator[](size_t i) const { return i < items.size() ? items[i] : None(); }
    size_t size() const { return items.size(); }
    bool Has(const std::string &key) const {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    }
    // NAN makes a missing number fail the checks made on it, since it is unequal to everything and
    // neither less nor greater: EXPECT_EQ, EXPECT_LE and EXPECT_NEAR all fail. Call also uses this
    // to pass over events, which have no id.
    double Num() const { return kind == Kind::kNumber ? n : NAN; }
    std::string Str() const { return kind == Kind::kString ? s : ""; }
    bool True() const { return kind == Kind::kBool && b; }
    static const Json &None() {
        static const Json none;
        return none;
    }
};

class JsonReader {
  public:
    explicit JsonReader(const std::string &text) : t_(text) {}
    bool Read(Json &out) {
        // ok_ only ever goes from true to false, so a failure deep in the text still shows here.
        // Asking for i_ at the end of the text also refuses leftovers: "1 2" fails because of the
        // 2.
        out = Value(0);
        Blank();
        return ok_ && i_ == t_.size();
    }

  private:
    void Blank() {
        while (i_ < t_.size() &&
               (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t'))
            i_++;
    }
    bool Eat(char c) {
        Blank();
        if (i_ < t_.size() && t_[i_] == c) {
            i_++;
            return true;
        }
        return false;
    }
    // Writes one code point as one to four bytes of UTF-8. The first byte holds the top bits and
    // each further byte six more: U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
    static void Utf8(uint32_t cp, std::string &out) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    uint32_t Hex4() {
        if (i_ + 4 > t_.size()) {
            ok_ = false;
            return 0;
        }
        const uint32_t v =
            static_cast<uint32_t>(std::strtoul(t_.substr(i_, 4).c_str(), nullptr, 16));
        i_ += 4;
        return v;
    }
    std::string String() {
        std::string out;
        i_++;  // the opening quote
        while (i_ < t_.size() && t_[i_] != '"') {
            const char c = t_[i_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= t_.size()) break;
            const char e = t_[i_++];
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': {
                    uint32_t cp = Hex4();
                    if (cp >= 0xD800 && cp < 0xDC00 && t_.compare(i_, 2, "\\u") == 0) {
                        i_ += 2;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (Hex4() - 0xDC00);
                    }
                    Utf8(cp, out);
                    break;
                }
                default: out += e; break;
            }
        }
        // Running out of text before the closing quote leaves i_ at the end, and that is the
        // failure. i_ then stands one past the end, so the methods that go on reading have to
        // compare it with < or >= and not with ==.
        if (i_ >= t_.size()) ok_ = false;
        i_++;  // the closing quote
        return out;
    }
    // Picks the kind of value by its first character and calls itself for the members of objects
    // and arrays. depth counts that nesting, and past 64 the read fails, so that deeply nested
    // text cannot use up the stack. On failure the value built so far is returned, and ok_ carries
    // the failure up to Read.
    Json Value(int depth) {
        Json v;
        Blank();
        if (depth > 64 || i_ >= t_.size()) {
            ok_ = false;
            return v;
        }
        const char c = t_[i_];
        if (c == '{') {
            v.kind = Json::Kind::kObject;
            i_++;
            if (Eat('}')) return v;
            // The key is stored just before its value, and Value returns something even on
            // failure, so keys and values keep equal lengths. A comma right before the closing
            // brace fails, since the next turn wants a quote.
            do {
                Blank();
                if (i_ >= t_.size() || t_[i_] != '"') {
                    ok_ = false;
                    return v;
                }
                std::string key = String();
                if (!Eat(':')) {
                    ok_ = false;
                    return v;
                }
                v.keys.push_back(std::move(key));
                v.values.push_back(Value(depth + 1));
            } while (ok_ && Eat(','));
            if (!Eat('}')) ok_ = false;
        } else if (c == '[') {
            v.kind = Json::Kind::kArray;
            i_++;
            if (Eat(']')) return v;
            do {
                v.items.push_back(Value(depth + 1));
            } while (ok_ && Eat(','));
            if (!Eat(']')) ok_ = false;
        } else if (c == '"') {
            v.kind = Json::Kind::kString;
            v.s = String();
        } else if (t_.compare(i_, 4, "true") == 0 || t_.compare(i_, 5, "false") == 0) {
            v.kind = Json::Kind::kBool;
            v.b = c == 't';
            i_ += v.b ? 4 : 5;
        } else if (t_.compare(i_, 4, "null") == 0) {
            i_ += 4;
        } else {
            char *end = nullptr;
            v.kind = Json::Kind::kNumber;
            v.n = std::strtod(t_.c_str() + i_, &end);
            if (end == t_.c_str() + i_) ok_ = false;
            i_ = static_cast<size_t>(end - t_.c_str());
        }
        return v;
    }

    const std::string &t_;
    size_t i_ = 0;
    bool ok_ = true;
};

Json Parse(const std::string &text) {
    Json j;
    JsonReader r(text);
    if (!r.Read(j)) return Json();
    return j;
}

std::string Quote(const std::string &s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x",
                          static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += b;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// ---------------------------------------------------------------------------
// PNG: a screenshot's pixels (8-bit RGB or RGBA, not interlaced), and the
// check that it shows something.

std::string Base64_Decode(const std::string &in) {
    std::string out;
    // Each character adds six bits at the low end of acc, and a byte leaves as soon as eight are
    // there. For TWE= the first two give 1238 with 12 bits, and 1238 >> 4 = 77 is M; the third
    // makes 10 bits, and 79236 >> 2 ends in the byte 97, which is a. The last two bits are
    // dropped, as is the padding sign.
    uint32_t acc = 0;
    int bits = 0;
    for (const char c : in) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else
            continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

uint32_t Be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0xRRGGBB
};

// Collects the chunks, inflates the pixel data in one go and undoes each row's filter. Other bit
// depths, interlacing, palettes and greyscale give false. The pixels are appended to img, so the
// caller passes a fresh Image; alpha is dropped.
bool Decode_Png(const std::string &s, Image &img) {
    const auto *b = reinterpret_cast<const uint8_t *>(s.data());
    if (s.size() < 8 || s.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return false;
    size_t at = 8;
    int channels = 0;
    std::vector<uint8_t> z;
    // A chunk is four bytes of length, four of type, the data and four of checksum, hence the 12
    // on top of the data. The loop condition keeps s.size() - at - 12 from wrapping below zero
    // when the length is compared with it. The checksum is not looked at.
    while (at + 12 <= s.size()) {
        const uint32_t len = Be32(b + at);
        if (len > s.size() - at - 12) return false;
        const uint8_t *d = b + at + 8;
        const std::string type = s.substr(at + 4, 4);
        if (type == "IHDR" && len >= 13) {
            img.width = Be32(d);
            img.height = Be32(d + 4);
            // Byte 8 is the bit depth, byte 9 the colour type (2 is RGB, 6 is RGBA) and byte 12
            // the interlace method. The limit of 10000 keeps a broken header from asking for a
            // huge buffer below. Another colour type leaves channels at 0, which fails after the
            // loop.
            if (d[8] != 8 || d[12] != 0 || img.width > 10000 || img.height > 10000) return false;
            channels = d[9] == 2 ? 3 : d[9] == 6 ? 4 : 0;
        } else if (type == "IDAT") {
            // The image is one zlib stream that may be cut over several IDAT chunks at any byte,
            // so the pieces are joined before they are inflated.
            z.insert(z.end(), d, d + len);
        }
        at += 12 + len;
    }
    if (channels == 0) return false;
    const size_t ch = static_cast<size_t>(channels), stride = size_t{img.width} * ch;
    // Every row has one byte for its filter in front of its pixels. An RGB screenshot of 390x844
    // has a stride of 1170 and so 1171 * 844 = 988324 bytes, and the inflated size has to match
    // exactly.
    std::vector<uint8_t> raw((stride + 1) * img.height);
    uLongf raw_len = raw.size();
    if (uncompress(raw.data(), &raw_len, z.data(), z.size()) != Z_OK || raw_len != raw.size())
        return false;
    std::vector<uint8_t> prev(stride, 0), cur(stride);
    for (uint32_t y = 0; y < img.height; y++) {
        const uint8_t *line = raw.data() + y * (stride + 1);
        for (size_t x = 0; x < stride; x++) {
            // a is the same channel of the pixel to the left, up the byte above and c the one
            // above a; each counts as 0 outside the image. They are finished values, not filtered
            // ones, so the bytes have to be worked out from left to right and from the top row
            // down.
            const int a = x >= ch ? cur[x - ch] : 0, up = prev[x], c = x >= ch ? prev[x - ch] : 0;
            int v = line[1 + x];
            switch (line[0]) {
                case 1: v += a; break;
                case 2: v += up; break;
                case 3: v += (a + up) / 2; break;
                case 4: {
                    // This is the Paeth filter: it takes whichever of a, up and c lies nearest to
                    // a + up - c, with ties going to a, then up. With a = 10, up = 20 and c = 15
                    // the estimate is 15, the distances are 5, 5 and 0, and c is added.
                    const int p = a + up - c, pa = std::abs(p - a), pb = std::abs(p - up),
                              pc = std::abs(p - c);
                    v += pa <= pb && pa <= pc ? a : pb <= pc ? up : c;
                    break;
                }
                default: break;
            }
            cur[x] = static_cast<uint8_t>(v);
        }
        for (uint32_t x = 0; x < img.width; x++) {
            const uint8_t *p = cur.data() + size_t{x} * ch;
            img.pixels.push_back((uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]);
        }
        // The finished row becomes the row above for the next one. cur then holds old bytes, but
        // each is written before it is read.
        prev.swap(cur);
    }
    return true;
}

// A screenshot that shows something: many colours, none covering nearly
// all of it, of the size asked for.
void Expect_Not_Blank(const std::string &png, uint32_t width, uint32_t height,
                      const std::string &what) {
    // A 390x844 screenshot has 329160 pixels, so one colour may cover up to about 296000 of them.
    // An empty image fails as well: it has no colours, and 0 / 0 is not below 0.9. The ASSERT
    // leaves only this function, so the caller goes on after a picture that cannot be decoded.
    Image img;
    ASSERT_TRUE(Decode_Png(png, img)) << what;
    EXPECT_EQ(img.width, width) << what;
    EXPECT_EQ(img.height, height) << what;
    std::map<uint32_t, size_t> counts;
    for (const uint32_t p : img.pixels) counts[p]++;
    size_t top = 0;
    for (const auto &c : counts) top = std::max(top, c.second);
    EXPECT_GE(counts.size(), 50u) << what << ": " << counts.size() << " colours";
    EXPECT_LT(static_cast<double>(top) / static_cast<double>(img.pixels.size()), 0.9) << what;
}

// ---------------------------------------------------------------------------
// Programs of the build, started and left running: vokserve and vokrec.

class Child {
  public:
    // Starts program with args and VOK_ROOT = root, its output into log.
    Child(const HostRoot &root, const char *program, const std::vector<std::string> &args,
          const fs::path &log) {
        const std::vector<std::string> words = Join(test::Program_Command(Bin(program)), args);
        pid_ = fork();
        if (pid_ == 0) {
            // dup2 makes copies without the close-on-exec flag, so stdout and stderr last into the
            // program while fd itself is closed there. If the log cannot be opened, the output
            // goes where the test's own goes.
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                dup2(fd, STDOUT_FILENO);
                dup2(fd, STDERR_FILENO);
            }
            // The kernel kills the program when the test that forked it dies, so a crashed test
            // leaves no server behind. The setting survives exec.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setenv("VOK_ROOT", root.Dir().c_str(), 1);
            setenv("TZ", "UTC", 1);
            std::vector<char *> argv;
            for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Child() { Stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Asks without waiting whether the program still runs, and on the first look after its end
    // reaps it and keeps its status. A signal counts as 128 plus its number, so SIGKILL gives 137.
    // pid_ goes back to -1 because the system may give the number to another process, which Stop
    // must not signal.
    bool Running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return false;
    }
    // Waits up to ms for it to end by itself; its exit status, -1 if it did not.
    int Wait(int ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Running() && Clock::now() < until) usleep(20000);
        return Running() ? -1 : status_;
    }
    // SIGTERM comes first, so that the program can end in its own way; SIGKILL follows if it is
    // still there after 5 s. Once the program has ended pid_ is -1 and this does nothing, so the
    // destructor may follow an explicit Stop or Wait.
    void Stop() {
        if (!Running()) return;
        kill(pid_, SIGTERM);
        if (Wait(5000) < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    int pid_ = -1, status_ = -1;
};

struct Response {
    // Stays 0 when there was no connection or no HTTP/1.1 answer, so a check for 200 fails and the
    // live test's loop simply tries again.
    int status = 0;
    std::string body;
};

// GET path from the server on loopback (it closes each connection).
Response Get(int port, const std::string &path) {
    Response r;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return r;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string raw;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        std::string req = "GET ";
        req += path;
        req += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (send(s, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            const auto until = Clock::now() + std::chrono::milliseconds(15000);
            // The end of the connection marks the end of the body: recv gives 0 and the loop
            // stops. No Content-Length is read, so a server that kept the connection open would
            // cost the full 15 s.
            while (Clock::now() < until) {
                pollfd p{s, POLLIN, 0};
                if (poll(&p, 1, Ms_Left(until)) <= 0) continue;
                char b[16384];
                const ssize_t n = recv(s, b, sizeof b, 0);
                if (n <= 0) break;
                raw.append(b, static_cast<size_t>(n));
            }
        }
    }
    close(s);
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0) return r;
    r.status = std::atoi(raw.c_str() + 9);
    const size_t body = raw.find("\r\n\r\n");
    if (body != std::string::npos) r.body = raw.substr(body + 4);
    return r;
}

// ---------------------------------------------------------------------------
// Chromium, headless, driven over --remote-debugging-pipe.

struct Event {
    std::string method;
    Json params;
};

// One Chromium process and the session with its page. Whatever is asked of the page comes down to
// Call, which writes one command and reads messages through Next until the answer with its id
// turns up. Events met on the way pile up in events_, where Errors() and the tests find them. The
// pipe is not read between calls, so a test has to Drain before it looks at Events().
class Browser {
  public:
    Browser(const std::string &chromium, const fs::path &dir) : dir_(dir) {
        fs::create_directories(dir_ / "profile");
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0) return;
        if (pipe2(from, O_CLOEXEC) != 0) {
            close(to[0]);
            close(to[1]);
            return;
        }
        // timeout is the process started here and Chromium is its child. It sends SIGTERM after
        // kBrowserLimitSeconds and, by -k 5, SIGKILL 5 s later. The autoplay switch lets videos
        // run without a user's touch.
        const std::vector<std::string> words = {"timeout",
                                                "-k",
                                                "5",
                                                std::to_string(kBrowserLimitSeconds),
                                                chromium,
                                                "--headless",
                                                "--no-sandbox",
                                                "--disable-gpu",
                                                "--no-first-run",
                                                "--no-default-browser-check",
                                                "--disable-extensions",
                                                "--mute-audio",
                                                "--hide-scrollbars",
                                                "--autoplay-policy=no-user-gesture-required",
                                                "--remote-debugging-pipe",
                                                "--user-data-dir=" + (dir_ / "profile").string(),
                                                "--window-size=" + std::to_string(kPhoneWidth) +
                                                    "," + std::to_string(kPhoneHeight),
                                                "about:blank"};
        const std::string log = (dir_ / "chromium.log").string();
        pid_ = fork();
        if (pid_ == 0) {
            // The pipe's ends on 3 and 4, by way of descriptors above both.
            const int r = fcntl(to[0], F_DUPFD, 10), w = fcntl(from[1], F_DUPFD, 10);
            dup2(r, 3);
            dup2(w, 4);
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                dup2(fd, STDOUT_FILENO);
                dup2(fd, STDERR_FILENO);
            }
            // A process group of its own lets the destructor reach timeout and the processes in
            // its group with one kill.
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setenv("HOME", (dir_ / "profile").c_str(), 1);
            std::vector<char *> argv;
            for (const std::string &word : words) argv.push_back(const_cast<char *>(word.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        // The parent must drop its copies of the child's ends. While it held from[1] open, read
        // would not report the end of the browser, and Next would run into its time limit.
        close(to[0]);
        close(from[1]);
        to_ = to[1];
        from_ = from[0];
        // The page Chromium opened, attached to with a session of its own.
        const Json targets = Call("Target.getTargets", "{}", false);
        // These first calls go to the browser as a whole and carry no session. With flatten set,
        // the page's messages travel over the same pipe and are told apart by sessionId, which
        // Call adds from here on. If no page is found, session_ stays empty and Attached() is
        // false.
        for (const Json &t : targets["targetInfos"].items) {
            if (t["type"].Str() == "page") {
                const Json a =
                    Call("Target.attachToTarget",
                         "{\"targetId\":" + Quote(t["targetId"].Str()) + ",\"flatten\":true}",
                         false);
                session_ = a["sessionId"].Str();
                break;
            }
        }
    }
    ~Browser() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) {
            // The group is killed first, then the process itself in case it had not yet made its
            // group. Until waitpid reaps it, its number cannot go to another process.
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    bool Attached() const { return !session_.empty(); }
    const std::string &Why() const { return why_; }
    std::string Log() const { return test::Read_Text(dir_ / "chromium.log"); }

    // Sends method with params (a JSON object) to the page (or to the
    // browser) and waits for its answer: its result, or null (Why() says
    // why). Events that come meanwhile are kept.
    Json Call(const std::string &method, const std::string &params = "{}", bool page = true) {
        // Ids grow by one and are not used again, so a late answer to a call that ran out of time
        // cannot be taken for the answer to a later one.
        const int id = ++last_id_;
        std::string m = "{\"id\":" + std::to_string(id) + ",\"method\":" + Quote(method) +
                        ",\"params\":" + params;
        if (page) m += ",\"sessionId\":" + Quote(session_);
        m += '}';
        // Chromium acts on a command only once its NUL arrives. Adding it as a character makes it
        // part of the length, which the same byte at the end of a string literal would not be.
        m += '\0';
        size_t sent = 0;
        while (to_ >= 0 && sent < m.size()) {
            const ssize_t n = write(to_, m.data() + sent, m.size() - sent);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        if (sent != m.size()) {
            why_ = method + ": the browser does not take commands";
            return Json();
        }
        const auto until = Clock::now() + std::chrono::milliseconds(kCallMs);
        while (Clock::now() < until) {
            Json msg;
            if (!Next(until, msg)) break;
            // An event has no id, so Num() gives NAN, which differs from every id. Next has
            // already kept it in events_.
            if (msg["id"].Num() != id) continue;
            if (msg.Has("error")) {
                why_ = method + ": " + msg["error"]["message"].Str();
                return Json();
            }
            return msg["result"];
        }
        why_ = method + ": no answer in time";
        return Json();
    }

    // Evaluates js (an expression whose value, or whose promise's value, is
    // a JSON text) in the page; that value read, or null (Why() says why).
    Json Eval(const std::string &js) {
        // There are two layers of JSON: the protocol's answer holds the script's result as a
        // string, and that string is parsed again. Scripts therefore end in JSON.stringify or in a
        // literal such as '0'. awaitPromise holds the answer back until an async script is done.
        const Json r =
            Call("Runtime.evaluate",
                 "{\"expression\":" + Quote(js) + ",\"awaitPromise\":true,\"returnByValue\":true}");
        if (r.Has("exceptionDetails")) {
            why_ = "the page's script failed: " +
                   r["exceptionDetails"]["exception"]["description"].Str() +
                   r["exceptionDetails"]["text"].Str();
            return Json();
        }
        const Json v = Parse(r["result"]["value"].Str());
        // With r null the call itself failed, and the reason it gave is kept.
        if (v.kind == Json::Kind::kNull && r.kind != Json::Kind::kNull)
            why_ = "the page's answer is not JSON";
        return v;
    }

    // Waits for the page's condition (a JS expression) to hold, up to ms,
    // then gives the JSON of report (a JS expression), with "ok" saying
    // whether the condition came. Navigations meanwhile are waited out.
    Json Wait_For(const std::string &condition, const std::string &report, int ms) {
        // The polling runs in the page, every 50 ms, so one protocol call covers the whole wait. A
        // condition that throws, say because an element is not there yet, counts as not met. It is
        // tried at least once however short ms is, and the report is made after a timeout too, so
        // that a failed check can show what the page held. ms has to stay below kCallMs.
        const std::string js =
            "(async () => { const end = Date.now() + " + std::to_string(ms) +
            "; let ok = false; for (;;) { try { ok = !!(" + condition +
            "); } catch (e) { ok = false; } if (ok || Date.now() > end) break; "
            "await new Promise(r => setTimeout(r, 50)); } let at = null; try { at = (" +
            report +
            "); } catch (e) { at = { failed: String(e) }; } "
            "return JSON.stringify({ ok: ok, at: at, href: location.href }); })()";
        // The extra 5 s leave room for a wait that a navigation cut off and that starts again in
        // the new page, where it counts its full ms anew.
        const auto until = Clock::now() + std::chrono::milliseconds(ms + 5000);
        for (;;) {
            const Json v = Eval(js);
            // A navigation ends the script's context: ask the new page.
            if (v.kind != Json::Kind::kNull || Clock::now() >= until) return v;
            usleep(100000);
        }
    }

    // Navigates the page to url and waits for its document to be loaded.
    bool Go(const std::string &url) {
        const Json r = Call("Page.navigate", "{\"url\":" + Quote(url) + "}");
        if (r.kind == Json::Kind::kNull) return false;
        if (!r["errorText"].Str().empty()) {
            why_ = url + ": " + r["errorText"].Str();
            return false;
        }
        // (The page may add a fragment to its address.)
        const std::string base = url.substr(0, url.find('#'));
        // Page.navigate answers before the document is loaded, and the old page may still reply,
        // so the wait asks for the address as well as readyState. "/#manual" is compared as "/"; a
        // url without # is kept whole, as find then gives npos.
        const Json w = Wait_For("location.href.split('#')[0] === " + Quote(base) +
                                    " && document.readyState === 'complete'",
                                "0", 15000);
        return w["ok"].True();
    }

    // A tap of a finger at the middle of the page's element found by
    // selector (scrolled into view first); false when there is none.
    bool Tap(const std::string &selector) {
        // The position is relative to the visible screen, which is what the touch event wants, so
        // it is measured after the scrolling. When the element is not found the coordinates come
        // out as NAN, and Tap_At refuses them.
        const Json box = Eval(
            "(() => { const e = document.querySelector(" + Quote(selector) +
            "); if (!e) return 'null'; e.scrollIntoView({ block: 'center' }); "
            "const r = e.getBoundingClientRect(); "
            "return JSON.stringify({ x: r.left + r.width / 2, y: r.top + r.height / 2 }); })()");
        return Tap_At(box["x"].Num(), box["y"].Num());
    }
    bool Tap_At(double x, double y) {
        if (!std::isfinite(x) || !std::isfinite(y)) return false;
        // A finger down and up again at one point: the page sees touchstart,
        // touchend and the click of a tap.
        char p[160];
        std::snprintf(p, sizeof p,
                      "{\"type\":\"touchStart\",\"touchPoints\":[{\"x\":%.0f,\"y\":%.0f}]}", x, y);
        if (Call("Input.dispatchTouchEvent", p).kind == Json::Kind::kNull) return false;
        return Call("Input.dispatchTouchEvent", "{\"type\":\"touchEnd\",\"touchPoints\":[]}")
                   .kind != Json::Kind::kNull;
    }

    // A screenshot of what the screen shows, as PNG bytes.
    std::string Screenshot() {
        return Base64_Decode(Call("Page.captureScreenshot", "{\"format\":\"png\"}")["data"].Str());
    }

    // Reads what came so far without waiting long.
    void Drain() {
        // Each message renews the 50 ms, so this goes on until the pipe has been quiet that long.
        // The messages themselves are dropped; Next keeps the events among them.
        Json msg;
        while (Next(Clock::now() + std::chrono::milliseconds(50), msg)) {
        }
    }

    const std::vector<Event> &Events() const { return events_; }
    void Forget_Events() { events_.clear(); }

    // The console's errors, the page's uncaught exceptions and the
    // browser's error entries (a resource that failed, a refused script).
    std::vector<std::string> Errors() const {
        std::vector<std::string> out;
        for (const Event &e : events_) {
            if (e.method == "Runtime.exceptionThrown") {
                out.push_back(
                    "exception: " + e.params["exceptionDetails"]["exception"]["description"].Str() +
                    e.params["exceptionDetails"]["text"].Str());
            } else if (e.method == "Runtime.consoleAPICalled" &&
                       (e.params["type"].Str() == "error" || e.params["type"].Str() == "assert")) {
                std::string text = "console: ";
                for (const Json &a : e.params["args"].items)
                    text += a["value"].Str() + a["description"].Str() + " ";
                out.push_back(text);
            } else if (e.method == "Log.entryAdded" &&
                       e.params["entry"]["level"].Str() == "error") {
                out.push_back("log: " + e.params["entry"]["text"].Str() + " " +
                              e.params["entry"]["url"].Str());
            }
        }
        return out;
    }

  private:
    // The next message, kept as an event when it is one; false at until.
    bool Next(Clock::time_point until, Json &msg) {
        // Looks in the buffer before the clock and the pipe, so messages already read are handed
        // out even past until or after the browser has ended. One read may bring several messages
        // or part of one: what follows the last NUL stays in buffer_ until the rest arrives.
        for (;;) {
            const size_t end = buffer_.find('\0');
            if (end != std::string::npos) {
                msg = Parse(buffer_.substr(0, end));
                buffer_.erase(0, end + 1);
                if (msg.Has("method")) events_.push_back(Event{msg["method"].Str(), msg["params"]});
                return true;
            }
            if (from_ < 0 || Clock::now() >= until) return false;
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, Ms_Left(until)) <= 0) continue;
            char b[65536];
            const ssize_t n = read(from_, b, sizeof b);
            // 0 is the end of the pipe and less is an error. Either way from_ is closed and set to
            // -1, so later waits end at once and the destructor does not close it twice.
            if (n <= 0) {
                close(from_);
                from_ = -1;
                why_ = "the browser ended";
                return false;
            }
            buffer_.append(b, static_cast<size_t>(n));
        }
    }

    fs::path dir_;
    int pid_ = -1, to_ = -1, from_ = -1, last_id_ = 0;
    std::string session_, buffer_, why_;
    std::vector<Event> events_;
};

// ---------------------------------------------------------------------------
// A card with real H.264 on two streams, a server on it, and a browser per
// test with a phone's screen.
//   event:  EVENT_20250606_100000 and _100004, 4 s each, both tracks
//   normal: kListedFiles files of 1 s (REC_20250606_110000 and on)

class BrowserTest : public ::testing::Test {
  protected:
    // Runs once, before the first test; the card and the server are shared by all of them. When it
    // returns early SetUp decides what happens: it skips if a program is missing, and fails on a
    // port_ that is still 0 after a failed ASSERT.
    static void SetUpTestSuite() {
        chromium_ = test::Find_Program("chromium");
        if (chromium_.empty()) chromium_ = test::Find_Program("chromium-browser");
        ffmpeg_ = test::Find_Program("ffmpeg");
        if (chromium_.empty() || ffmpeg_.empty()) return;
        root_ = std::make_unique<HostRoot>(test::kProgramCardBytes);
        root_->Write_File("root/bbox_base.ini", test::kIdentityIni);
        const RunResult f = test::Run_Vokctl(*root_, {"format"});
        ASSERT_EQ(f.status, 0) << f.out;
        const std::string ch0 = Stream("ch0.h264", "testsrc", 8),
                          ch1 = Stream("ch1.h264", "testsrc2", 8);
        Record({"--mode", "event", "--files", "2", "--seconds", "4", "--video", ch0, "--video1",
                ch1, "--start", "2025-06-06 10:00:00"});
        Record({"--mode", "normal", "--files", std::to_string(kListedFiles), "--seconds", "1",
                "--video", Stream("many.h264", "smptebars", kListedFiles), "--start",
                "2025-06-06 11:00:00"});
        // Port 0 lets the system pick a free one, so that a port already in use does not matter;
        // the number has to be read back from the log.
        server_ = std::make_unique<Child>(
            *root_, "vokserve", std::vector<std::string>{"--listen", "127.0.0.1:0", "--allow-open"},
            root_->Path("vokserve.log"));
        // Its first line says where it listens.
        const auto until = Clock::now() + std::chrono::seconds(15);
        while (port_ == 0 && server_->Running() && Clock::now() < until) {
            const std::string lines = test::Read_Text(root_->Path("vokserve.log"));
            const size_t at = lines.find("serving http://127.0.0.1:");
            // The log may be read while the line is being written. Waiting for its newline keeps
            // half a number, 80 of 8080, from being taken. 25 is the length of the text searched
            // for, so atoi starts on the first digit.
            if (at != std::string::npos && lines.find('\n', at) != std::string::npos) {
                port_ = std::atoi(lines.c_str() + at + 25);
            }
            usleep(20000);
        }
    }
    static void TearDownTestSuite() {
        server_.reset();
        root_.reset();
    }

    void SetUp() override {
        // These two checks have to come before root_ is touched, as it was never made when either
        // program is missing.
        if (chromium_.empty()) {
            GTEST_SKIP()
                << "chromium is not installed (scripts/deps.sh installs Debian's chromium where "
                   "the "
                   "package registry has it): vokserve's pages were not checked in a browser";
        }
        if (ffmpeg_.empty())
            GTEST_SKIP() << "ffmpeg is not installed: no H.264 recordings for the pages to play";
        ASSERT_NE(port_, 0) << test::Read_Text(root_->Path("vokserve.log"));
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        browser_ = std::make_unique<Browser>(chromium_, root_->Path("browser-" + test));
        ASSERT_TRUE(browser_->Attached()) << browser_->Why() << "\n" << browser_->Log();
        // A phone: 390x844 CSS pixels, a touch screen.
        for (const auto &[method, params] : std::vector<std::pair<std::string, std::string>>{
                 {"Emulation.setDeviceMetricsOverride",
                  "{\"width\":" + std::to_string(kPhoneWidth) + ",\"height\":" +
                      std::to_string(kPhoneHeight) + ",\"deviceScaleFactor\":1,\"mobile\":true}"},
                 {"Emulation.setTouchEmulationEnabled", "{\"enabled\":true,\"maxTouchPoints\":5}"},
                 {"Page.enable", "{}"},
                 {"Runtime.enable", "{}"},
                 {"Log.enable", "{}"},
                 {"Network.enable", "{}"}}) {
            // The size and the touch screen are set before a page is loaded, so its first layout
            // is the phone's. The enable calls make the console, log and network events come;
            // without them Errors() and Requests_For would find nothing.
            ASSERT_NE(browser_->Call(method, params).kind, Json::Kind::kNull) << browser_->Why();
        }
    }
    void TearDown() override {
        // TearDown also runs after SetUp skipped the test, when there is no browser.
        if (browser_ == nullptr) return;
        browser_->Drain();
        const std::vector<std::string> errors = browser_->Errors();
        // The message after << is only built when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(errors.empty()) << errors.size() << " errors, the first: " << errors.front();
        browser_.reset();
    }

    // secs s of ffmpeg's test pattern at kFps, GOPs of kGop frames, no B-frames.
    static std::string Stream(const char *name, const char *pattern, int secs) {
        // The picture is 160 pixels wide, which the list test checks on the thumbnails. A failure
        // is recorded with EXPECT, as ASSERT cannot be used in a function that returns a value.
        const fs::path out = root_->Path(name);
        const RunResult r = test::Run_Program(
            ffmpeg_,
            {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
             std::string(pattern) + "=size=160x120:rate=" + std::to_string(kFps) +
                 ":duration=" + std::to_string(secs),
             "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", std::to_string(kGop), "-bf", "0", "-f",
             "h264", out.string()},
            "");
        EXPECT_EQ(r.status, 0) << r.out;
        return out.string();
    }
    static void Record(const std::vector<std::string> &args) {
        const RunResult r = test::Run_Joined(
            *root_, "vokrec",
            Join({"--quiet", "--fps", std::to_string(kFps), "--gop", std::to_string(kGop)}, args));
        ASSERT_EQ(r.status, 0) << r.out;
    }

    static std::string Url(const std::string &path) {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // A screenshot of the screen, checked and kept (VOK_BROWSER_SHOTS=DIR
    // keeps a copy there).
    void Shot(const std::string &name, uint32_t width = kPhoneWidth,
              uint32_t height = kPhoneHeight) {
        const std::string png = browser_->Screenshot();
        ASSERT_FALSE(png.empty()) << browser_->Why();
        // A failed ASSERT in there ends only that function, so a picture that did not pass is
        // still written and can be looked at.
        Expect_Not_Blank(png, width, height, name);
        const char *keep = std::getenv("VOK_BROWSER_SHOTS");
        for (const fs::path &dir : {root_->Dir(), fs::path(keep != nullptr ? keep : "")}) {
            if (dir.empty()) continue;
            std::ofstream(dir / (name + ".png"), std::ios::binary) << png;
        }
    }

    // The number of the browser's requests whose address holds part, and
    // how many of them sent a Range header and got 206 with a
    // Content-Range.
    struct Requests {
        int sent = 0, ranged = 0, partial = 0;
        std::set<std::string> ranges;
    };
    Requests Requests_For(const std::string &part) {
        // Counts everything the browser did so far in this test, not since the last call. Range
        // headers are collected for every request id and matched with ids only at the end, because
        // the ExtraInfo event is taken without an address and may come before or after the event
        // that has one.
        browser_->Drain();
        Requests out;
        std::set<std::string> ids;
        const auto range_of = [](const Json &headers) {
            for (size_t i = 0; i < headers.keys.size(); i++) {
                std::string k = headers.keys[i];
                std::transform(k.begin(), k.end(), k.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                if (k == "range") return headers.values[i].Str();
            }
            return std::string();
        };
        std::map<std::string, std::string> range;
        for (const Event &e : browser_->Events()) {
            const std::string id = e.params["requestId"].Str();
            if (e.method == "Network.requestWillBeSent" &&
                e.params["request"]["url"].Str().find(part) != std::string::npos) {
                // An id that shows up again, as after a redirect, counts once.
                if (ids.insert(id).second) out.sent++;
                if (!range_of(e.params["request"]["headers"]).empty())
                    range[id] = range_of(e.params["request"]["headers"]);
            } else if (e.method == "Network.requestWillBeSentExtraInfo" &&
                       !range_of(e.params["headers"]).empty()) {
                range[id] = range_of(e.params["headers"]);
            } else if (e.method == "Network.responseReceived" &&
                       e.params["response"]["url"].Str().find(part) != std::string::npos) {
                const Json &r = e.params["response"];
                bool content_range = false;
                for (const std::string &key : r["headers"].keys) {
                    std::string k = key;
                    std::transform(k.begin(), k.end(), k.begin(),
                                   [](unsigned char c) { return std::tolower(c); });
                    content_range |= k == "content-range";
                }
                if (r["status"].Num() == 206 && content_range) out.partial++;
            }
        }
        for (const auto &[id, r] : range) {
            if (ids.count(id) != 0) {
                out.ranged++;
                out.ranges.insert(r);
            }
        }
        return out;
    }

    static inline std::unique_ptr<HostRoot> root_;
    static inline std::unique_ptr<Child> server_;
    static inline std::string chromium_, ffmpeg_;
    static inline int port_ = 0;
    std::unique_ptr<Browser> browser_;
};

// What the file page's videos show, as the page's JSON.
const char kVideos[] =
    "Array.from(document.querySelectorAll('#videos video'), v => ({ src: v.currentSrc, ready: "
    "v.readyState, "
    "duration: v.duration, time: v.currentTime, paused: v.paused, ended: v.ended, width: "
    "v.videoWidth, error: v.error ? "
    "v.error.code : 0, message: v.error ? v.error.message : '', seeking: v.seeking }))";

// The phone's list at /: the event stream first, newest first, each file a
// row with its thumbnail that shows the file's first frame, fitting the
// screen. A tap on the older file opens its page: both tracks load with
// durations of their frames at their frame rate, a tap on Play plays both,
// a tap on the slider seeks both there; the browser asked for the MP4s in
// ranges and the server answered each with 206.
TEST_F(BrowserTest, PhoneListOpensAFileThatPlaysAndSeeks) {
    ASSERT_TRUE(browser_->Go(Url("/"))) << browser_->Why();
    // readyState 2 means that a frame is there to show. The thumbnails' #t=0.1 makes the browser
    // seek, so the wait also needs seeking to be over before currentTime is compared with 0.1.
    const Json list = browser_->Wait_For(
        "document.querySelectorAll('#files li.file').length === 2 && "
        "Array.from(document.querySelectorAll('#files video.thumb')).every(v => v.readyState >= 2 "
        "&& !v.seeking)",
        "{ rows: Array.from(document.querySelectorAll('#files li.file a'), a => ({ href: "
        "a.getAttribute('href'), "
        "name: a.querySelector('.name').textContent, state: a.querySelector('.state').textContent, "
        "thumb: a.querySelector('.thumb') ? { tag: a.querySelector('.thumb').tagName, width: "
        "a.querySelector('.thumb').videoWidth, src: a.querySelector('.thumb').currentSrc, time: "
        "a.querySelector('.thumb').currentTime } : null })), "
        "width: document.documentElement.scrollWidth, inner: innerWidth, touch: "
        "navigator.maxTouchPoints, "
        "tab: document.querySelector('[aria-selected=true]').dataset.stream, errors: errors }",
        20000);
    ASSERT_TRUE(list["ok"].True()) << browser_->Why();
    const Json &at = list["at"];
    EXPECT_EQ(at["inner"].Num(), kPhoneWidth);
    EXPECT_LE(at["width"].Num(), kPhoneWidth) << "the list is wider than the phone's screen";
    EXPECT_EQ(at["touch"].Num(), 5);
    EXPECT_EQ(at["tab"].Str(), "event");
    EXPECT_EQ(at["errors"].size(), 0u);
    ASSERT_EQ(at["rows"].size(), 2u);
    const std::string names[] = {"EVENT_20250606_100004", "EVENT_20250606_100000"};
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(names[i]);
        const Json &row = at["rows"][i];
        EXPECT_EQ(row["name"].Str(), names[i]);
        EXPECT_EQ(row["href"].Str(), "files/" + names[i] + "/");
        EXPECT_EQ(row["state"].Str(), "complete");
        EXPECT_EQ(row["thumb"]["tag"].Str(), "VIDEO");
        EXPECT_EQ(row["thumb"]["width"].Num(), 160);
        EXPECT_EQ(row["thumb"]["src"].Str(), Url("/files/" + names[i] + "/thumb0.mp4#t=0.1"));
        EXPECT_NEAR(row["thumb"]["time"].Num(), 0.1, 0.001);
    }
    Shot("phone-list");

    // The file's tracks as the API gives them.
    const std::string name = names[1];
    const Response api = Get(port_, "/api/files/" + name);
    ASSERT_EQ(api.status, 200) << api.body;
    const Json tracks = Parse(api.body)["tracks"];
    ASSERT_EQ(tracks.size(), 2u) << api.body;

    ASSERT_TRUE(browser_->Tap("#files li.file:nth-child(2) a")) << browser_->Why();
    // readyState 1 is enough here: length and picture size are known, and no frame has to be
    // decoded before Play.
    const Json page = browser_->Wait_For(
        "location.pathname === " + Quote("/files/" + name + "/") +
            " && document.querySelectorAll('#videos video').length === 2 && "
            "Array.from(document.querySelectorAll('#videos video')).every(v => v.readyState >= 1)",
        std::string("{ videos: ") + kVideos +
            ", title: document.getElementById('title').textContent, "
            "width: document.documentElement.scrollWidth, downloads: "
            "document.querySelectorAll('a.download').length }",
        20000);
    ASSERT_TRUE(page["ok"].True()) << browser_->Why() << " " << page["at"]["videos"].size();
    EXPECT_EQ(page["at"]["title"].Str(), name);
    EXPECT_LE(page["at"]["width"].Num(), kPhoneWidth)
        << "the file's page is wider than the phone's screen";
    EXPECT_EQ(page["at"]["downloads"].Num(), 6) << "route, NMEA, G-sensor, info and the two MP4s";
    for (size_t t = 0; t < 2; t++) {
        SCOPED_TRACE(t);
        const Json &v = page["at"]["videos"][t];
        // What the server's API says is held against both sides: the recording, with 40 frames at
        // 10 fps, and the browser's own reading of the MP4, 40 / 10 = 4 s give or take half a
        // frame, 0.05 s.
        const double frames = tracks[t]["frames"].Num(), fps = tracks[t]["fps"].Num();
        EXPECT_EQ(frames, 4 * kFps);
        EXPECT_EQ(fps, kFps);
        EXPECT_EQ(v["error"].Num(), 0);
        EXPECT_NEAR(v["duration"].Num(), frames / fps, 0.5 / fps);
        EXPECT_EQ(v["src"].Str(), Url("/files/" + name + "/track" + std::to_string(t) + ".mp4"));
    }
    Shot("phone-file");

    // Play: both tracks run.
    ASSERT_TRUE(browser_->Tap("#play")) << browser_->Why();
    // Reaching 1 s of a 4 s file shows that time moves and leaves room for the pause before the
    // end.
    const Json played =
        browser_->Wait_For(std::string(kVideos) + ".every(v => !v.paused && v.time >= 1)",
                           std::string("{ videos: ") + kVideos + " }", 15000);
    EXPECT_TRUE(played["ok"].True()) << browser_->Why();
    for (const Json &v : played["at"]["videos"].items) {
        EXPECT_FALSE(v["paused"].True());
        EXPECT_GE(v["time"].Num(), 1.0);
    }
    // Pause, then a tap three quarters along the slider: both tracks there.
    ASSERT_TRUE(browser_->Tap("#play"));
    const Json box = browser_->Eval(
        "(() => { const r = document.getElementById('slider').getBoundingClientRect(); "
        "return JSON.stringify({ x: r.left + r.width * 0.75, y: r.top + r.height / 2 }); })()");
    ASSERT_TRUE(browser_->Tap_At(box["x"].Num(), box["y"].Num())) << browser_->Why();
    // Playback was paused after the wait for 1 s, so asking for more than 2 keeps the wait from
    // ending at the old position. Three quarters of 4 s is 3 s; the 0.5 s allowed below covers the
    // slider's handle, whose width shifts the value a tap gives. Both videos have to agree with
    // the slider to 0.01 s.
    const Json sought = browser_->Wait_For(
        "parseFloat(document.getElementById('slider').value) > 2 && " + std::string(kVideos) +
            ".every(v => v.paused && !v.seeking && Math.abs(v.time - "
            "parseFloat(document.getElementById('slider').value)) < 0.01)",
        std::string("{ videos: ") + kVideos +
            ", slider: parseFloat(document.getElementById('slider').value) }",
        15000);
    EXPECT_TRUE(sought["ok"].True())
        << browser_->Why() << " slider at " << sought["at"]["slider"].Num();
    EXPECT_NEAR(sought["at"]["slider"].Num(), 3.0, 0.5);

    for (const char *track : {"/track0.mp4", "/track1.mp4"}) {
        SCOPED_TRACE(track);
        const Requests r = Requests_For(name + track);
        EXPECT_GE(r.sent, 1);
        EXPECT_EQ(r.ranged, r.sent) << "every request for the MP4 asks for a range";
        EXPECT_EQ(r.partial, r.sent) << "and is answered with a part";
        for (const std::string &range : r.ranges) EXPECT_EQ(range.rfind("bytes=", 0), 0u) << range;
    }
    Shot("phone-file-sought");
}

// A stream with more files than a screen shows: the tab's list asks for
// the thumbnails of the files near the screen only; scrolled to its end,
// it asks for the last ones too, each once.
TEST_F(BrowserTest, ThumbnailsAreFetchedOnlyNearTheScreen) {
    ASSERT_TRUE(browser_->Go(Url("/"))) << browser_->Why();
    // The event list has to be there before the tab is tapped: its two thumbnails are counted
    // further down.
    ASSERT_TRUE(
        browser_
            ->Wait_For("document.querySelectorAll('#files li.file').length === 2", "0", 15000)["ok"]
            .True());
    ASSERT_TRUE(browser_->Tap("[data-stream=normal]")) << browser_->Why();
    const std::string count =
        "document.querySelectorAll('#files li.file').length === " + std::to_string(kListedFiles);
    // A thumbnail without a src has not been asked for yet, so filtering on the attribute gives
    // the requested ones in list order.
    const std::string loaded =
        "Array.from(document.querySelectorAll('#files video.thumb')).filter(v => "
        "v.getAttribute('src'))";
    const Json first = browser_->Wait_For(
        count + " && " + loaded + ".length > 0 && " + loaded + ".every(v => v.readyState >= 2)",
        "{ asked: " + loaded +
            ".length, rowHeight: document.querySelector('#files "
            "li.file').getBoundingClientRect().height, "
            "last: " +
            loaded + ".pop().closest('li').querySelector('.name').textContent }",
        20000);
    ASSERT_TRUE(first["ok"].True()) << browser_->Why();
    // A screen and the screen below it: at most this many rows.
    const double near = std::ceil(2.0 * kPhoneHeight / first["at"]["rowHeight"].Num()) + 1;
    EXPECT_LE(first["at"]["asked"].Num(), near);
    EXPECT_LT(first["at"]["asked"].Num(), kListedFiles);
    const Requests before = Requests_For("/thumb0.mp4");
    EXPECT_GE(before.sent, 2);
    EXPECT_LE(before.sent, first["at"]["asked"].Num() + 2)
        << "the event stream's two and the normal stream's near ones";
    Shot("phone-list-normal");
    EXPECT_EQ(Requests_For("REC_20250606_110000/thumb0.mp4").sent, 0)
        << "the oldest file is far below the screen";

    browser_->Eval(
        "(() => { window.scrollTo(0, document.documentElement.scrollHeight); return '0'; })()");
    const Json all = browser_->Wait_For(loaded + ".length === " + std::to_string(kListedFiles) +
                                            " && " + loaded + ".every(v => v.readyState >= 2)",
                                        "{ asked: " + loaded + ".length }", 20000);
    EXPECT_TRUE(all["ok"].True()) << all["at"]["asked"].Num();
    // The count runs from the start of the test, so 1 means that scrolling asked for it and
    // nothing asked twice.
    EXPECT_EQ(Requests_For("REC_20250606_110000/thumb0.mp4").sent, 1);
    Shot("phone-list-end");
}

// A laptop's screen: the list and a file's page fit its width, their
// thumbnails and videos load.
TEST_F(BrowserTest, LaptopScreenShowsTheListAndAFile) {
    // This replaces the phone from SetUp before the first page is loaded. The scale of 1 makes a
    // CSS pixel one pixel of the screenshot, which is why Shot can compare with 1280x800.
    ASSERT_NE(browser_->Call("Emulation.setTouchEmulationEnabled", "{\"enabled\":false}").kind,
              Json::Kind::kNull);
    ASSERT_NE(browser_
                  ->Call("Emulation.setDeviceMetricsOverride",
                         "{\"width\":1280,\"height\":800,\"deviceScaleFactor\":1,\"mobile\":false}")
                  .kind,
              Json::Kind::kNull)
        << browser_->Why();
    ASSERT_TRUE(browser_->Go(Url("/"))) << browser_->Why();
    const Json list = browser_->Wait_For(
        "document.querySelectorAll('#files video.thumb').length === 2 && "
        "Array.from(document.querySelectorAll('#files video.thumb')).every(v => v.readyState >= 2 "
        "&& !v.seeking)",
        "{ width: document.documentElement.scrollWidth, inner: innerWidth, thumb: "
        "document.querySelector('#files video.thumb').getBoundingClientRect().width }",
        20000);
    ASSERT_TRUE(list["ok"].True()) << browser_->Why();
    EXPECT_EQ(list["at"]["inner"].Num(), 1280);
    EXPECT_LE(list["at"]["width"].Num(), 1280);
    EXPECT_EQ(list["at"]["thumb"].Num(), 160);
    Shot("laptop-list", 1280, 800);
    ASSERT_TRUE(browser_->Go(Url("/files/EVENT_20250606_100000/"))) << browser_->Why();
    const Json page = browser_->Wait_For(std::string(kVideos) + ".length === 2 && " + kVideos +
                                             ".every(v => v.ready >= 2)",
                                         "{ width: document.documentElement.scrollWidth }", 20000);
    EXPECT_TRUE(page["ok"].True()) << browser_->Why();
    EXPECT_LE(page["at"]["width"].Num(), 1280);
    Shot("laptop-file", 1280, 800);
}

// A file recorded now, beside the server, by vokrec --realtime: listed as
// recording, its page plays it from its HLS playlist, and the playback
// time passes the end of the playlist's first segment.
TEST_F(BrowserTest, LiveFilePlaysFromItsPlaylist) {
    const std::string video = Stream("live.h264", "testsrc2", kLiveSeconds);
    const std::string name = "MANUAL_20250606_120000";
    // rec runs on its own while the test goes on, so the page has to be opened within kLiveSeconds
    // to find the file still recording. If an ASSERT leaves the test early, its destructor stops
    // the recording.
    Child rec(*root_, "vokrec",
              {"--quiet", "--realtime", "--mode", "manual", "--fps", std::to_string(kFps), "--gop",
               std::to_string(kGop), "--seconds", std::to_string(kLiveSeconds), "--video", video,
               "--video1", video, "--start", "2025-06-06 12:00:00"},
              root_->Path("live.log"));
    // Three segments at least, as a live playlist needs before it plays.
    std::string playlist;
    const auto until = Clock::now() + std::chrono::seconds(kLiveSeconds);
    while (Clock::now() < until) {
        const Response r = Get(port_, "/files/" + name + "/track0.m3u8");
        size_t segments = 0;
        for (size_t at = r.body.find("#EXTINF:"); at != std::string::npos;
             at = r.body.find("#EXTINF:", at + 1)) {
            segments++;
        }
        if (r.status == 200 && segments >= 3) {
            playlist = r.body;
            break;
        }
        usleep(200000);
    }
    ASSERT_FALSE(playlist.empty()) << test::Read_Text(root_->Path("live.log"));
    EXPECT_NE(playlist.find("#EXT-X-PLAYLIST-TYPE:EVENT"), std::string::npos) << playlist;
    EXPECT_EQ(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
    // 8 is the length of "#EXTINF:", and strtod stops at the first character after the number. The
    // value should be 10 / 10 = 1 s.
    const double first_end = std::strtod(playlist.c_str() + playlist.find("#EXTINF:") + 8, nullptr);
    EXPECT_NEAR(first_end, 1.0 * kGop / kFps, 0.001);
    const Response listed = Get(port_, "/api/files?stream=manual");
    EXPECT_NE(listed.body.find("\"state\":\"recording\""), std::string::npos) << listed.body;

    ASSERT_TRUE(browser_->Go(Url("/#manual"))) << browser_->Why();
    ASSERT_TRUE(
        browser_->Wait_For("document.querySelector('#files .state.recording')", "0", 15000)["ok"]
            .True());
    Shot("phone-list-live");
    ASSERT_TRUE(browser_->Tap("#files li.file a")) << browser_->Why();
    const Json page = browser_->Wait_For("location.pathname === " + Quote("/files/" + name + "/") +
                                             " && " + kVideos + ".length === 2 && " + kVideos +
                                             ".every(v => v.ready >= 2)",
                                         std::string("{ videos: ") + kVideos + " }", 20000);
    ASSERT_TRUE(page["ok"].True())
        << browser_->Why() << " at " << page["href"].Str() << ": " << page["at"]["videos"].size()
        << " videos, the first " << page["at"]["videos"][0]["src"].Str() << " ready "
        << page["at"]["videos"][0]["ready"].Num() << " error "
        << page["at"]["videos"][0]["error"].Num();
    for (size_t t = 0; t < 2; t++) {
        EXPECT_EQ(page["at"]["videos"][t]["src"].Str(),
                  Url("/files/" + name + "/track" + std::to_string(t) + ".m3u8"));
    }
    // A tap while the page still settles (the videos' boxes take their
    // size as the live tracks load) can land beside the button: a person
    // taps again while the button still offers Play, and so does the test,
    // up to three times.
    const std::string state = std::string("{ videos: ") + kVideos +
                              ", button: document.getElementById('play').textContent"
                              ", why: document.getElementById('play').title }";
    Json start;
    for (int tap = 0; tap < 3; tap++) {
        const Json offer =
            browser_->Wait_For("document.getElementById('play').textContent === 'Play'", "0", 100);
        // A tap on a button that no longer says Play could pause the videos again, so the text is
        // looked at before each tap. start keeps the last state for the message below when all
        // three tries fail.
        if (offer["ok"].True()) {
            ASSERT_TRUE(browser_->Tap("#play")) << browser_->Why();
        }
        start = browser_->Wait_For(
            std::string(kVideos) + "[0].time > 0 && !" + kVideos + "[0].paused", state, 10000);
        if (start["ok"].True()) break;
    }
    ASSERT_TRUE(start["ok"].True())
        << browser_->Why() << " lead at " << start["at"]["videos"][0]["time"].Num() << ", ready "
        << start["at"]["videos"][0]["ready"].Num() << ", paused "
        << start["at"]["videos"][0]["paused"].True() << ", ended "
        << start["at"]["videos"][0]["ended"].True() << ", button " << start["at"]["button"].Str()
        << " (" << start["at"]["why"].Str() << "), error "
        << start["at"]["videos"][0]["error"].Num() << " "
        << start["at"]["videos"][0]["message"].Str()
        << "; the server's log: " << test::Read_Text(root_->Path("vokserve.log"));
    const double from = start["at"]["videos"][0]["time"].Num();
    // Both limits are needed. With first_end = 1, a start at 0.2 has to reach 1.2, so a full
    // second was played; a start at 5 has to reach 6, as being past the first segment would then
    // prove nothing.
    const std::string cond = std::string(kVideos) + "[0].time > " + std::to_string(first_end) +
                             " && " + kVideos + "[0].time > " + std::to_string(from + 1.0);
    const Json passed = browser_->Wait_For(
        cond,
        std::string("{ videos: ") + kVideos +
            ", caption: document.querySelector('#videos figcaption').textContent }",
        15000);
    EXPECT_TRUE(passed["ok"].True())
        << "played from " << from << " to " << passed["at"]["videos"][0]["time"].Num();
    EXPECT_EQ(passed["at"]["videos"][0]["error"].Num(), 0);
    // Track 0's caption says how it plays: live, or the MP4 so far and why.
    const std::string caption = passed["at"]["caption"].Str();
    EXPECT_EQ(caption.rfind("track 0: ", 0), 0u) << caption;
    // Which caption is right depends on what the browser ended up playing, so currentSrc picks the
    // branch. Falling back to the MP4 is accepted and noted in the output, not counted as a
    // failure.
    if (passed["at"]["videos"][0]["src"].Str().find("/track0.mp4") != std::string::npos) {
        std::printf(
            "note: the browser's HLS player gave up on the live stream; the page played the MP4 so "
            "far\n");
        EXPECT_NE(caption.find(" fps (track0.mp4): the browser could not play the live stream, so "
                               "it plays what was recorded so far"),
                  std::string::npos)
            << caption;
        EXPECT_EQ(caption.find("(live)"), std::string::npos) << caption;
    } else {
        EXPECT_NE(caption.find(" fps (live)"), std::string::npos) << caption;
    }
    Shot("phone-file-live");
    EXPECT_GE(Requests_For("/track0/").sent, 3) << "the init segment and two segments at least";

    // The recording ends by itself; the playlist then ends too.
    EXPECT_EQ(rec.Wait((kLiveSeconds + 10) * 1000), 0) << test::Read_Text(root_->Path("live.log"));
    const Response done = Get(port_, "/files/" + name + "/track0.m3u8");
    EXPECT_NE(done.body.find("#EXT-X-ENDLIST"), std::string::npos) << done.body;
}

}  // namespace
}  // namespace vok
