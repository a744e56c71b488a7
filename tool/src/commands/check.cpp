// rustload check [LIB]: whether the library will load and start on the device, by the
// checker's code run here; with no LIB, the crate's, built first. The verdict alone goes to
// standard output (lines, or with --message-format json one JSON message), the note on
// how the device was described to standard error.
#include "../build.h"
#include "../checker.h"
#include "../commands.h"
#include "../output.h"
#include "../paths.h"

namespace rustload {

void add_check_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand(
      "check",
      "Says whether the library will load and start on the device; with no LIB, the crate's, built first. Exit "
      "status 0 it will, 1 it will not, 2 it could not be checked.");
  static BuildRequest request;
  static std::optional<std::string> library;
  static MessageFormat format = MessageFormat::human;
  add_build_options(sub, request);
  add_cargo_selection_options(sub, request, false);
  sub->add_option("LIB", library, "The application library (default: the crate's, built first)");
  add_message_format_option(sub, format);
  sub->add_flag_callback("--json", [] { format = MessageFormat::json; }, "--message-format json, by its older name");
  on_run(sub, [] {
    std::unique_ptr<Device> device;
    fs::path checked;
    if (library) {
      device = settings_device(resolve_settings(request, nullptr));
      require_regular_file(*library, "the application library");
      checked = *library;
    } else {
      BuiltLibrary built = build_crate_to_judge(request);
      device = make_device({.folder = built.device, .glibc = parse_glibc(built.glibc, "--glibc ")});
      checked = built.library;
    }
    const CheckReport report = check_libraries(*device, {checked});
    fputs(device_note_text(report).c_str(), stderr);
    if (format == MessageFormat::json) {
      nlohmann::ordered_json message = report_json(report);
      message["reason"] = "check-result";
      json_message(nlohmann::json::parse(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    } else {
      fmt::print("{}", findings_text(report));
    }
    return report.will_start() ? exit_ok : exit_verdict;
  });
}

}  // namespace rustload
