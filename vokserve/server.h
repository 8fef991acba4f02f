// The HTTP side of vokserve: civetweb's worker threads answer every
// request in one handler; nothing is served from files, only what the
// routes name (route.h), and nothing a request does writes the card.
#pragma once

#include <cstdio>
#include <string>

struct mg_context;

namespace vokserve {

struct ServerOptions {
    std::string listen = "127.0.0.1:8080";  // ADDR:PORT (port 0: any free port)
    std::string password_file;              // digest authentication for every request when set
    std::FILE *log = stderr;                // the server's own lines
};

// The realm of the digest authentication (the password file's second field).
inline constexpr const char *kRealm = "vok";

// Starts the workers. Null after a line on options.log when civetweb
// cannot start (the address taken, no threads).
mg_context *Start_Server(const ServerOptions &options);

// The port the server listens on; 0 when unknown.
int Server_Port(mg_context *ctx);

}  // namespace vokserve
