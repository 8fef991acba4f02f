// Fuzz target: the server's request routing and range parsing, without a
// server. The input is a request's path, a Range header and a query (three
// lines) and a resource size (its first 8 bytes). Whatever they hold, a
// route names a file only by a decoded name without control bytes or
// slashes, and a range lies inside the resource.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "vokserve/route.h"

namespace {

using namespace vokserve;

void Check_Name(const std::string &name) {
    if (name.empty()) std::abort();
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || b == '/') std::abort();
    }
}

void Check_Route(std::string_view path) {
    const Route r = Route_Of(path);
    switch (r.resource) {
        case Resource::kNone:
        case Resource::kCard:
        case Resource::kFiles:
        case Resource::kPhonePage:
            if (!r.name.empty()) std::abort();
            break;
        case Resource::kFile:
        case Resource::kFilePage:
        case Resource::kDownload:
            Check_Name(r.name);
            if (path.size() > kMaxPath || r.name.size() > path.size()) std::abort();
            break;
    }
    if (r.track > 1) std::abort();
    if (r.resource == Resource::kDownload && r.download == Download::kSegment &&
        r.segment > 999999999u) {
        std::abort();
    }
    std::string decoded;
    if (Decode_Path_Part(path, decoded)) {
        if (decoded.size() > path.size()) std::abort();
        for (const char c : decoded) {
            const auto b = static_cast<unsigned char>(c);
            if (b < 0x20 || b == 0x7F) std::abort();
        }
    }
}

void Check_Range(const std::string &header, uint64_t size) {
    for (const char *h : {header.c_str(), static_cast<const char *>(nullptr)}) {
        const ByteRange r = Parse_Range(h, size);
        switch (r.kind) {
            case RangeKind::kWhole:
                if (r.from != 0 || r.to != size) std::abort();
                break;
            case RangeKind::kPart:
                if (r.from >= r.to || r.to > size) std::abort();
                break;
            case RangeKind::kUnsatisfiable: break;
        }
        if (h == nullptr && r.kind != RangeKind::kWhole) std::abort();
    }
}

void Check_Query(std::string_view query) {
    for (const char *key : {"stream", "offset", "limit", ""}) {
        std::string value;
        if (Query_Value(query, key, value) && value.size() > query.size()) std::abort();
        uint32_t n = 0;
        if (Small_Number(value, n) && (value.empty() || value.size() > 9 || n > 999999999u))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint64_t resource = 0;
    if (size >= 8) {
        std::memcpy(&resource, data, 8);
        data += 8;
        size -= 8;
    }
    // Sizes a resource has: up to 2^40 bytes, so that both ends of the
    // range arithmetic are reached.
    resource &= (uint64_t{1} << 40) - 1;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const size_t a = text.find('\n');
    const std::string_view path = text.substr(0, a);
    std::string_view rest = a == std::string_view::npos ? std::string_view{} : text.substr(a + 1);
    const size_t b = rest.find('\n');
    const std::string header(rest.substr(0, b));  // stops at a NUL inside, as a C header does
    const std::string_view query =
        b == std::string_view::npos ? std::string_view{} : rest.substr(b + 1);
    Check_Route(path);
    Check_Range(header, resource);
    Check_Query(query);
    return 0;
}
