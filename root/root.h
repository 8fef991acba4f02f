// Host root: where the system's fixed absolute paths live.
//
// With VOK_ROOT set and not empty, a fixed path such as /dev/mmcblk0 is
// taken as $VOK_ROOT/dev/mmcblk0; unset or empty, the real path applies.
// Paths given on a command line are never passed through here.
#pragma once

#include <string>

namespace vok {

// Fixed paths of the system, as on the camera.
inline constexpr const char *kCardDevicePath = "/dev/mmcblk0";
inline constexpr const char *kCardPartition1Path = "/dev/mmcblk0p1";
inline constexpr const char *kPartitionsPath = "/proc/partitions";
inline constexpr const char *kIdentityIniPath = "/root/bbox_base.ini";
inline constexpr const char *kFatMountPath = "/mnt/mmc";
inline constexpr const char *kFatMarkerPath = "/mnt/mmc/vok.cfg";
inline constexpr const char *kGsensorExportPath = "/mnt/mmc/gsensor.bin";
inline constexpr const char *kMkdosfsPath = "/bin/mkdosfs";
inline constexpr const char *kSettingsFlashPath = "/dev/mtd3";
inline constexpr const char *kHostapdConfPath = "/mnt/ram/hostapd.conf";
// Where the card lock of a block device keeps its lock files (made when missing).
inline constexpr const char *kCardLockDirPath = "/var/lock";

// Requires: fixed_path is absolute. Returns it under the host root.
std::string Root_Path(const char *fixed_path);

}  // namespace vok
