#include "report.h"

#include <iostream>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace check {
namespace {

const char *severity_name(Severity s)
{
    // There is no default case, so a compiler can warn when a new severity is not handled; the "?"
    // below serves only values outside the three. These words appear in both output forms.
    switch (s) {
    case Severity::error: return "error";
    case Severity::warning: return "warning";
    case Severity::note: return "note";
    }
    return "?";
}

std::string device_text(const Device &device)
{
    std::string glibc = device.glibc ? "glibc " + version_text(*device.glibc) : "glibc unknown";
    return device.sysroot + ", " + glibc;
}

// Calls itself for the notes, so notes within notes keep their nesting in the JSON; print_text
// goes only one level down.
nlohmann::ordered_json finding_json(const Finding &f)
{
    // Made an array from the start: a finding without notes then gives [], where a
    // default-constructed value would give null.
    nlohmann::ordered_json notes = nlohmann::ordered_json::array();
    for (const Finding &note : f.notes)
        notes.push_back(finding_json(note));
    return {{"file", f.file},         {"severity", severity_name(f.severity)},
            {"check", f.check},       {"message", f.message},
            {"value", f.value},       {"symbols", f.symbols},
            {"tried", f.tried},       {"fix", f.fix},
            {"notes", std::move(notes)}};
}

// Only adds an "s", so 1 gives "1 error" and 0 gives "0 errors"; a word with another plural would
// not fit.
std::string count(size_t n, const char *what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

}  // namespace

// Looks at the top-level findings only; whatever hangs in their notes is not counted.
size_t FileResult::errors() const
{
    return std::count_if(findings.begin(), findings.end(), [](const Finding &f) { return f.severity == Severity::error; });
}

size_t FileResult::warnings() const
{
    return std::count_if(findings.begin(), findings.end(), [](const Finding &f) { return f.severity == Severity::warning; });
}

void print_text(std::ostream &out, const Device &device, const std::vector<FileResult> &results)
{
    // How the device was told is a note, for standard error: standard output holds the
    // verdicts alone.
    print_device_note(std::cerr, device);
    print_findings(out, device, results);
}

void print_device_note(std::ostream &out, const Device &device)
{
    if (device.default_sysroot)
        out << "rustload-check: note: needed libraries are looked for in the ARM toolchain's own sysroot ("
            << device.sysroot << "); the device's glibc is " << version_text(*device.glibc) << " ("
            << device.glibc_from << (device.glibc_from == "--glibc" ? "" : ": describe the device with --device DIR, --sysroot DIR or --glibc VERSION")
            << ")\n";
    else if (!device.glibc)
        out << "rustload-check: note: no libc.so.6 in " << device.sysroot
            << " to tell the device's glibc: give it with --glibc VERSION\n";
}

void print_findings(std::ostream &out, const Device &device, const std::vector<FileResult> &results)
{
    for (const FileResult &r : results) {
        for (const Finding &f : r.findings) {
            out << f.file << ": " << severity_name(f.severity) << ": " << f.message;
            if (!f.fix.empty())
                out << "; fix: " << f.fix;
            out << '\n';
            for (const Finding &note : f.notes)
                out << note.file << ": note: " << note.message << '\n';
        }
    }
    for (const FileResult &r : results) {
        out << r.file << ": ";
        if (r.errors())
            out << "will not start on the device (" << device_text(device) << "): " << count(r.errors(), "error")
                << ", " << count(r.warnings(), "warning") << '\n';
        else
            out << "will load and start on the device (" << device_text(device) << "), "
                << count(r.warnings(), "warning") << '\n';
    }
}

nlohmann::ordered_json report_json(const Device &device, const std::vector<FileResult> &results)
{
    nlohmann::ordered_json doc;  // "version" first, then the rest in the order written
    doc["version"] = 1;
    doc["device"] = {
        {"sysroot", device.sysroot},
        {"default_sysroot", device.default_sysroot},
        {"glibc", device.glibc ? nlohmann::ordered_json(version_text(*device.glibc)) : nlohmann::ordered_json(nullptr)},
        {"glibc_from", device.glibc_from},
    };
    bool all_start = true;
    doc["files"] = nlohmann::ordered_json::array();
    for (const FileResult &r : results) {
        nlohmann::ordered_json findings = nlohmann::ordered_json::array();
        for (const Finding &f : r.findings)
            findings.push_back(finding_json(f));
        all_start = all_start && r.errors() == 0;
        doc["files"].push_back({{"file", r.file},
                                {"will_start", r.errors() == 0},
                                {"errors", r.errors()},
                                {"warnings", r.warnings()},
                                {"findings", std::move(findings)}});
    }
    doc["will_start"] = all_start;
    return doc;
}

void print_json(std::ostream &out, const Device &device, const std::vector<FileResult> &results)
{
    const nlohmann::ordered_json doc = report_json(device, results);
    // Names and messages come from the files checked: replace bytes that are not UTF-8.
    out << doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

}  // namespace check
