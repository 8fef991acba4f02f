/*
 * Puts VOK_ROOT in front of a fixed path: "/tmp/r//" and "/dev/mtd3" give "/tmp/r/dev/mtd3", while
 * "/" alone leaves the path unchanged.
 */
#include "root/root.h"

#include <cstdlib>

namespace vok {

std::string Root_Path(const char *fixed_path) {
    const char *root = std::getenv("VOK_ROOT");
    if (root == nullptr || root[0] == '\0') return fixed_path;
    std::string out(root);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (out == "/") return fixed_path;
    out += fixed_path;
    return out;
}

}  // namespace vok
