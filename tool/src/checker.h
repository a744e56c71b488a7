// The checker's code (checker/, rustload_check_core), run in this process: whether a
// library will load and start on a device, its findings picked by their check id.
#pragma once

#include "device/device.h"

#include <report.h>

#include <filesystem>
#include <string_view>
#include <vector>

namespace rustload {

namespace fs = std::filesystem;

struct CheckReport {
  check::Device device;
  std::vector<check::FileResult> results;
  bool will_start() const;
  // The first error of the first file, of the check `check_id` ("entry", "versions", ...)
  // or, with none given, of any check; nullptr when there is none.
  const check::Finding* first_error(std::string_view check_id = {}) const;
  size_t errors() const;  // of the first file
};

// Checks each library against the device. What keeps the checker from checking (the
// device's root missing) throws Failure, exit 2: it is never a verdict.
CheckReport check_libraries(const Device& device, const std::vector<fs::path>& libraries);

// The report as the checker prints it: its lines (the device's note apart, for standard
// error), and as one JSON document.
std::string device_note_text(const CheckReport& report);
std::string findings_text(const CheckReport& report);
nlohmann::ordered_json report_json(const CheckReport& report);

}  // namespace rustload
