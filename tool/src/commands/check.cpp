#include "../build.h"
#include "../commands.h"
#include "../device_record.h"
#include "../output.h"
#include "../paths.h"
#include "../process.h"

namespace rustload {

void add_check_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand(
      "check",
      "Says whether the library will load and start on the device (rustload-check); with no LIB, the crate's, built "
      "first. Its exit status is the checker's.");
  static BuildRequest request;
  static std::optional<std::string> library;
  static bool json = false;
  add_build_options(sub, request);
  add_cargo_selection_options(sub, request, false);
  sub->add_option("LIB", library, "The application library (default: the crate's, built first)");
  sub->add_flag("--json", json, "One JSON document instead of lines");
  on_run(sub, [] {
    Command check;
    check.argv = {layout().host_tool("rustload-check").string()};
    if (json) check.argv.push_back("--json");
    if (library) {
      if (!fs::is_regular_file(*library)) fail("{}: no such file: give the application library", printable(*library));
      if (request.device) check.argv.insert(check.argv.end(), {"--device", device_folder(*request.device).string()});
      else if (request.glibc) check.argv.insert(check.argv.end(), {"--glibc", *request.glibc});
      check.argv.push_back(*library);
    } else {
      BuiltLibrary built = build_crate_to_judge(request);
      if (built.device) check.argv.insert(check.argv.end(), {"--device", built.device->string()});
      check.argv.insert(check.argv.end(), {"--glibc", built.glibc, built.library.string()});
    }
    check.out = Command::Output::inherit;
    Result result = run(check);
    return result.signal ? exit_setup : result.exit_code;
  });
}

}  // namespace rustload
