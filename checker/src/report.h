// The report: findings as compiler-style lines, or one JSON document.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "checks.h"

namespace check {

struct FileResult {
    std::string file;
    Findings findings;
    size_t errors() const;
    size_t warnings() const;
};

void print_text(std::ostream &out, const Device &device, const std::vector<FileResult> &results);
void print_json(std::ostream &out, const Device &device, const std::vector<FileResult> &results);

}  // namespace check
