/*
 * Keeps a TOML record of the library last deployed in each device's folder, and chooses the
 * library that a log or core is read with. describe_build gathers the facts, record_deployed
 * writes them and last_deployed reads them back. Around a deploy that can be rolled back,
 * keep_previous_record has to run before record_deployed overwrites the record, and
 * restore_previous_record undoes the change. library_to_read tries the given path, then the
 * record, then a search by build-id; check_library_findable tests early whether that choice has
 * anything to work with.
 */
#include "deployed.h"

#include "backtrace.h"
#include "output.h"
#include "ssh.h"

#include <toml++/toml.h>

#include <fstream>

namespace rustload {

DeployedBuild describe_build(const fs::path& library, const fs::path& debug_file) {
  DeployedBuild build;
  // Made absolute because the record is read by later runs, which may start in another folder.
  build.library = fs::absolute(library);
  build.sha256 = sha256_of(library);
  build.build_id = build_id_of(library);
  // A debug file that is given is recorded without a search; when none is given and none is found,
  // the path stays empty.
  if (!debug_file.empty())
    build.debug_file = fs::absolute(debug_file);
  else if (auto found = find_debug_file(library, debug_search_dirs(library, {})))
    build.debug_file = *found;
  return build;
}

void record_deployed(const fs::path& device_dir, const DeployedBuild& build) {
  toml::table table{{"sha256", build.sha256},
                    {"build_id", build.build_id},
                    {"library", build.library.string()},
                    {"debug_file", build.debug_file.string()}};
  const fs::path file = device_dir / "deployed.toml";
  // Written beside the final file so that the rename stays within one file system and replaces the
  // old record in one step; a reader sees the old record or the new one, not half of one.
  const fs::path arriving = device_dir / ".deployed.toml.part";
  {
    // The enclosing block closes the stream, and so writes out its buffer, before the rename.
    std::ofstream out(arriving, std::ios::trunc);
    out << "# What rustload deploy last sent to this device.\n" << table << "\n";
    if (!out) fail("cannot write {}", printable(arriving.string()));
  }
  fs::rename(arriving, file);
}

std::optional<DeployedBuild> last_deployed(const fs::path& device_dir) {
  const fs::path file = device_dir / "deployed.toml";
  // No file means that no deploy is recorded, which is normal; a file that does not parse is a
  // failure.
  if (!fs::exists(file)) return std::nullopt;
  toml::table table;
  try {
    table = toml::parse_file(file.string());
  } catch (const toml::parse_error& error) {
    fail("{} cannot be read: {}", printable(file.string()), printable(std::string(error.description())));
  }
  DeployedBuild build;
  // A key that is missing or not a string reads as empty, so callers have to expect empty fields.
  build.sha256 = table["sha256"].value_or(std::string());
  build.build_id = table["build_id"].value_or(std::string());
  build.library = table["library"].value_or(std::string());
  build.debug_file = table["debug_file"].value_or(std::string());
  return build;
}

void keep_previous_record(const fs::path& device_dir, const std::string& replaced) {
  const fs::path kept = device_dir / "deployed.previous.toml";
  // The record describes the replaced library only if the hashes agree. If the device held
  // something else, for instance a library sent from another machine, an older kept record is
  // removed too, so that a rollback cannot bring back facts about the wrong library.
  if (auto current = last_deployed(device_dir); current && current->sha256 == replaced)
    fs::copy_file(device_dir / "deployed.toml", kept, fs::copy_options::overwrite_existing);
  else
    fs::remove(kept);
}

void restore_previous_record(const fs::path& device_dir) {
  const fs::path kept = device_dir / "deployed.previous.toml";
  // The rename uses up the kept record: a second call without a deploy between finds none and
  // removes deployed.toml as well. No record is preferred to one that may not match the device.
  if (fs::exists(kept))
    fs::rename(kept, device_dir / "deployed.toml");
  else
    fs::remove(device_dir / "deployed.toml");
}

}  // namespace rustload

namespace rustload {

namespace {

// Cargo's target folder for the crate around the working folder: CARGO_TARGET_DIR, or the
// nearest target/ beside a Cargo.toml from here upward (a workspace's is at its root).
std::optional<fs::path> crate_target_dir() {
  if (const char* dir = getenv("CARGO_TARGET_DIR"); dir && *dir && fs::is_directory(dir)) return fs::path(dir);
  std::optional<fs::path> found;
  for (fs::path dir = fs::current_path();; dir = dir.parent_path()) {
    // The walk goes on to the root and a later hit replaces an earlier one, so the outermost
    // folder wins: from /w/app, with both /w/app/target and /w/target beside a Cargo.toml, the
    // result is /w/target.
    if (fs::is_regular_file(dir / "Cargo.toml") && fs::is_directory(dir / "target")) found = dir / "target";
    if (dir == dir.parent_path()) break;
  }
  return found;
}

// The .so under `dir` whose build-id is `id` (rustload build's output and cargo's own).
std::optional<fs::path> library_by_build_id(const fs::path& dir, const std::string& id) {
  std::error_code failed;
  // With the error_code overloads a folder that cannot be opened ends the search without a result
  // instead of throwing.
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, failed);
       it != fs::recursive_directory_iterator(); it.increment(failed)) {
    if (failed) break;
    // Neither folder is entered: .build-id holds debug files and incremental holds cargo's
    // intermediate data, which would only slow the search.
    if (it->path().filename() == ".build-id" || it->path().filename() == "incremental") {
      it.disable_recursion_pending();
      continue;
    }
    // The cheap tests come first, since build_id_of has to open the file. The first match in
    // directory order is returned.
    if (it->path().extension() == ".so" && it->is_regular_file() && build_id_of(it->path()) == id) return it->path();
  }
  return std::nullopt;
}

}  // namespace

LibraryToRead library_to_read(const std::string& given, const std::optional<fs::path>& device_dir,
                              const std::string& build_id, const std::string& usage) {
  LibraryToRead found;
  if (!given.empty()) {
    // A given path that does not exist fails here and does not fall back to the record, which
    // could silently pick another build.
    if (!fs::is_regular_file(given)) fail("{}: no such file", printable(given));
    found.library = given;
    found.found_as = "as given";
    return found;
  }
  if (device_dir) {
    // A record whose library has since been deleted is passed over, and the search by build-id
    // gets its turn.
    if (auto deployed = last_deployed(*device_dir); deployed && fs::is_regular_file(deployed->library)) {
      found.library = deployed->library;
      // DIR/.build-id/xx/yyyy.debug: DIR is what gdb searches.
      if (!deployed->debug_file.empty())
        found.debug_dirs.push_back(deployed->debug_file.parent_path().parent_path().parent_path());
      found.found_as = "the one rustload deploy sent last to " + device_dir->filename().string();
      return found;
    }
  }
  if (!build_id.empty())
    if (auto target = crate_target_dir())
      if (auto library = library_by_build_id(*target, build_id)) {
        found.library = *library;
        found.found_as = fmt::format("found by its build-id {} under {}", build_id, printable(target->string()));
        return found;
      }
  fail("give the application library as it was deployed: {} (none is recorded as deployed to the device{})", usage,
       build_id.empty() ? "" : fmt::format(", and no library of build-id {} is in the crate's target folder", build_id));
}

void check_library_findable(const std::string& given, const std::optional<fs::path>& device_dir,
                            const std::string& usage) {
  // A target folder is enough to go on: the build-id is not known yet, so whether a matching
  // library is in it is settled later by library_to_read.
  if (!given.empty() || crate_target_dir()) return;
  if (device_dir)
    if (auto deployed = last_deployed(*device_dir); deployed && fs::is_regular_file(deployed->library)) return;
  // With no path, no usable record and an empty build-id, this call ends in library_to_read's own
  // failure, which keeps the message the same in both places.
  library_to_read(given, device_dir, "", usage);
}

void check_same_build(const fs::path& library, const std::string& wanted, const std::string& whose) {
  const std::string id = build_id_of(library);
  if (id.empty() || wanted.empty() || id == wanted) return;
  fail("{} is another build than {}: its build-id is {}, {} {}: give the library that was deployed (rustload deploy "
       "records it, and --device NAME finds it)",
       printable(library.string()), whose, id, whose, wanted);
}

void note_no_line_tables(const fs::path& library) {
  const std::string id = build_id_of(library);
  // The first two digits of the id name the folder and the rest the file: abcdef gives
  // .build-id/ab/cdef.debug. An id too short to split is shown as the pattern xx/yyyy.
  notef("no line tables for {} (build-id {}): it has none, and no debug file of its build-id was found; give "
        "--debug-dir DIR, the folder that holds .build-id/{}/{}.debug (rustload build writes it under the target "
        "folder), or the library as built, before stripping",
        printable(library.string()), id.empty() ? "none" : id, id.size() > 2 ? id.substr(0, 2) : "xx",
        id.size() > 2 ? id.substr(2) : "yyyy");
}

}  // namespace rustload
