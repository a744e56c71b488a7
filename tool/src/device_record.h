// A device read with `rustload device add`: its folder holds root/ (the device's loader,
// libraries and a few programs, at their device paths), link/ (libNAME.so links for -lNAME)
// and device.toml, this record. The record is written and read with a TOML library, so
// that no value (a file name from the device, say) can add or change a key; a key given
// twice is an error.
#pragma once

#include <record.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rustload {

namespace fs = std::filesystem;

// The record and its one reader are the checker's: rustload-check --device reads it too.
using DeviceRecord = check::DeviceRecord;

// Reads DIR/device.toml (check::read_device_record). Throws Failure (exit 2) with the
// reason when it is missing or malformed.
DeviceRecord read_device_record(const fs::path& dir);
// Writes DIR/device.toml, atomically.
void write_device_record(const fs::path& dir, const DeviceRecord& record);

// The folder of the device `given`: a name (devices_dir()/NAME, by the one rule for
// names) or a path to a device folder. Throws Failure with the fix.
fs::path device_folder(std::string_view given);

}  // namespace rustload
