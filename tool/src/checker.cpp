#include "checker.h"

#include "output.h"

#include <sstream>

namespace rustload {

bool CheckReport::will_start() const {
  for (const auto& result : results)
    if (result.errors()) return false;
  return true;
}

const check::Finding* CheckReport::first_error(std::string_view check_id) const {
  if (results.empty()) return nullptr;
  for (const check::Finding& finding : results.front().findings)
    if (finding.severity == check::Severity::error && (check_id.empty() || finding.check == check_id)) return &finding;
  return nullptr;
}

size_t CheckReport::errors() const { return results.empty() ? 0 : results.front().errors(); }

CheckReport check_libraries(const Device& device, const std::vector<fs::path>& libraries) {
  CheckReport report;
  report.device = device.checker_device();
  if (!fs::is_directory(report.device.sysroot))
    fail("the device {}'s root {} is not there, so nothing can be checked against it: read the device again with "
         "rustload device add",
         printable(device.name()), printable(report.device.sysroot));
  check::LibraryCache cache;
  for (const fs::path& library : libraries)
    report.results.push_back({library.string(), check::check_library(library.string(), report.device, cache)});
  return report;
}

std::string device_note_text(const CheckReport& report) {
  std::ostringstream text;
  check::print_device_note(text, report.device);
  return text.str();
}

std::string findings_text(const CheckReport& report) {
  std::ostringstream text;
  check::print_findings(text, report.device, report.results);
  return text.str();
}

nlohmann::ordered_json report_json(const CheckReport& report) { return check::report_json(report.device, report.results); }

}  // namespace rustload
