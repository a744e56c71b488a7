// rustload rollback --device NAME: puts back the library that the last deploy replaced,
// kept beside the fixed path as rustapp.so.previous: its sha256 verified there against the
// one recorded when it was kept, then renamed over the fixed path, so that the path always
// holds a whole file.
#include "../commands.h"
#include "../deployed.h"
#include "../device_record.h"
#include "../output.h"
#include "../sandbox.h"
#include "../settings.h"
#include "../ssh.h"

#include <memory>
#include <sstream>

namespace rustload {

namespace {

struct RollbackOptions {
  SettingFlags settings;  // --device alone
  MessageFormat format = MessageFormat::human;
};

// The decision is taken in one shell script on the device, which answers with a word and up to two
// values; this side turns the answer into a message and an exit status. The script compares hashes
// before it changes anything. Its last steps are chained with &&: the mode is set before the
// rename, so the fixed path never shows the file with the old mode, and "restored" is printed only
// after the hash record is gone too.
int rollback(const RollbackOptions& options) {
  const std::unique_ptr<Device> device = device_to_change(options.settings, "to roll back", "rustload rollback");
  const DeviceRecord& record = *device->record();
  const SshTarget& target = *device->ssh();
  catch_interrupt();
  // Held until the function returns, so it covers both the script and the update of the local
  // record after it.
  const auto turn = device->take_turn_to_change();  // never beside a deploy to the same device
  const auto connection = device->share_connection();
  // One command there: each outcome is one line of ours.
  const std::string script = fmt::format("target={}\n", sh_quote(fixed_app_path)) + R"sh(
[ -f "$target.previous" ] || { echo none; exit 0; }
command -v sha256sum >/dev/null || { echo no-sha256sum; exit 0; }
[ -f "$target.previous.sha256" ] || { echo no-record; exit 0; }
want=$(cat "$target.previous.sha256")
got=$(sha256sum "$target.previous") || exit 1
got=${got%% *}
[ "$got" = "$want" ] || { echo "differs $got $want"; exit 0; }
now=none
if [ -f "$target" ]; then now=$(sha256sum "$target") || exit 1; now=${now%% *}; fi
chmod 644 "$target.previous" && mv -f "$target.previous" "$target" && rm -f "$target.previous.sha256" &&
  echo "restored $got $now")sh";
  // Outcomes the script has foreseen exit with 0 and are told apart by their word; a non-zero
  // status means a step itself failed, such as sha256sum being unable to read the file.
  Result result = run_on_device(target, script);
  if (!result.ok())
    fail("the command on {} failed ({}): {}", target.label(), result.describe(), printable(result.err));
  std::istringstream answer(result.out);
  std::string word, restored, replaced;
  // The values' meaning depends on the word. "restored A B" gives the hash put back and the one it
  // replaced, or "none" if the fixed path held no file; "differs A B" gives the hash found now and
  // the one recorded. A lone word such as "none" leaves both strings empty.
  answer >> word >> restored >> replaced;
  // This and the next two refusals throw exit_verdict, since the script ended before its chmod and
  // rename.
  if (word == "none")
    throw Failure(exit_verdict, fmt::format("the device {} keeps no earlier library at {}.previous (the last deploy "
                                            "had nothing to replace, was given --no-keep-previous, or it was rolled "
                                            "back already); nothing changed",
                                            record.name, fixed_app_path));
  if (word == "no-sha256sum" || word == "no-record")
    throw Failure(exit_verdict, fmt::format("{}.previous on {} cannot be verified ({}); nothing changed", fixed_app_path,
                                            record.name,
                                            word == "no-record" ? "no sha256 was recorded when it was kept"
                                                                : "the device has no sha256sum"));
  if (word == "differs")
    throw Failure(exit_verdict, fmt::format("{}.previous on {} has sha256 {}, not {} as when it was kept: it was "
                                            "changed or damaged since; nothing changed",
                                            fixed_app_path, record.name, printable(restored), printable(replaced)));
  // Catches an empty or unexpected answer, so that the local record is changed only after a
  // confirmed "restored".
  if (word != "restored")
    fail("{} answered '{}' to the rollback; nothing is known to have changed", target.label(), printable(result.out));
  // Which build the device holds now, for run, debug and symbolize.
  restore_previous_record(*device->folder());
  statusf("Restored", "{} on {}: sha256 {} is there again, checked there, renamed over {}", fixed_app_path, target.label(),
          restored, replaced == "none" ? "nothing" : "sha256 " + replaced);
  // With no earlier file at the fixed path, replaced_sha256 is a JSON null, not the script's word
  // "none".
  if (options.format == MessageFormat::json)
    json_message({{"reason", "rollback-result"},
                  {"device", record.name},
                  {"address", target.url},
                  {"path", fixed_app_path},
                  {"sha256", restored},
                  {"replaced_sha256", replaced == "none" ? nlohmann::json(nullptr) : nlohmann::json(replaced)},
                  {"changed", true}});
  else
    fmt::print("{} {}\n", restored, fixed_app_path);
  return exit_ok;
}

}  // namespace

void add_rollback_command(CLI::App& app) {
  // Shared because parsing fills the options and the callback reads them after this function has
  // returned; the callback's copy of the pointer keeps them alive.
  auto options = std::make_shared<RollbackOptions>();
  CLI::App* sub = app.add_subcommand(
      "rollback", "Puts back the library the last deploy replaced (kept as /data/app/MAINAPP/lib/rustapp.so.previous): "
                  "its sha256 checked there, then renamed over the fixed path. Exit status 1 when there is none to "
                  "put back, or it is not the file that was kept.");
  add_device_options(sub, options->settings, false);
  add_message_format_option(sub, options->format);
  on_run(sub, [options] { return with_json_failures(options->format, [&] { return rollback(*options); }); });
}

}  // namespace rustload
