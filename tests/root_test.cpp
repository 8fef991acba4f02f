// The host root: fixed paths as on the camera, or under $VOK_ROOT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "root/root.h"

namespace vok {
namespace {

TEST(RootTest, FixedPathsUnderTheHostRoot) {
    const struct {
        const char *root;  // nullptr: VOK_ROOT unset
        const char *want;
    } cases[] = {
        {nullptr, "/dev/mmcblk0"},
        {"", "/dev/mmcblk0"},
        {"/", "/dev/mmcblk0"},
        {"//", "/dev/mmcblk0"},
        {"/tmp/cam", "/tmp/cam/dev/mmcblk0"},
        {"/tmp/cam/", "/tmp/cam/dev/mmcblk0"},
        {"/tmp/cam///", "/tmp/cam/dev/mmcblk0"},
        {"rel", "rel/dev/mmcblk0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.root ? c.root : "(unset)");
        if (c.root)
            setenv("VOK_ROOT", c.root, 1);
        else
            unsetenv("VOK_ROOT");
        EXPECT_EQ(Root_Path(kCardDevicePath), c.want);
    }
    unsetenv("VOK_ROOT");
}

}  // namespace
}  // namespace vok
