// Windows reports a volume's seek cost through IOCTL_STORAGE_QUERY_PROPERTY with
// StorageDeviceSeekPenaltyProperty; the query needs a handle on the volume, not on a file.
#include <windows.h>
#include <winioctl.h>

#include <string>

#include "platform/disk.h"
#include "platform/util_win32.h"

namespace korvel::platform {

bool seeksSlowly(std::string_view path) {
  const std::wstring wpath = win32::widen(path);
  wchar_t mount[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(wpath.c_str(), mount, MAX_PATH)) return false;
  wchar_t volume[MAX_PATH + 1] = {};
  if (!GetVolumeNameForVolumeMountPointW(mount, volume, MAX_PATH)) return false;
  std::wstring device(volume);  // "\\?\Volume{...}\": the device is the name without the "\"
  if (!device.empty() && device.back() == L'\\') device.pop_back();
  // No access rights are needed for a property query, so this works without elevation.
  win32::ScopedHandle h(CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  if (!h.valid()) return false;
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceSeekPenaltyProperty;
  query.QueryType = PropertyStandardQuery;
  DEVICE_SEEK_PENALTY_DESCRIPTOR penalty{};
  DWORD got = 0;
  if (!DeviceIoControl(h.get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &penalty,
                       sizeof penalty, &got, nullptr) ||
      got < sizeof penalty)
    return false;
  return penalty.IncursSeekPenalty != FALSE;
}

}  // namespace korvel::platform
