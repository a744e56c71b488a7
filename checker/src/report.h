// The report: findings as compiler-style lines, or one JSON document.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "checks.h"

#include <nlohmann/json.hpp>

namespace check {

struct FileResult {
    std::string file;
    Findings findings;
    size_t errors() const;
    size_t warnings() const;
};

// The note on how the device was described (its sysroot, where its glibc came from), or nothing.
void print_device_note(std::ostream &out, const Device &device);
// Each finding, then each file's verdict.
void print_findings(std::ostream &out, const Device &device, const std::vector<FileResult> &results);
// The note, then the findings.
void print_text(std::ostream &out, const Device &device, const std::vector<FileResult> &results);
// The report as one JSON document: "version", "device", "files", "will_start".
nlohmann::ordered_json report_json(const Device &device, const std::vector<FileResult> &results);
void print_json(std::ostream &out, const Device &device, const std::vector<FileResult> &results);

}  // namespace check
