/*
 * Registers the "new" subcommand, which turns one folder argument into a crate set up to build
 * offline. The callback takes the crate's name from the folder, refuses a bad name or an occupied
 * folder, makes the subfolders, chooses the registry and then writes four files. The order
 * matters: a refused name or folder leaves the disk as it was, and write_new_file truncates what
 * it opens, so it relies on the earlier check that the folder is new or empty.
 */
#include "../cargo.h"
#include "../commands.h"
#include "../output.h"
#include "../paths.h"

#include <toml++/toml.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace rustload {

namespace {

// The stream is closed before it is tested because text may stay in its buffer until then, so a
// full disk can show up only at the close. A failed open or write leaves the stream failed too, so
// one test covers all three.
void write_new_file(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) fail("cannot write {}", printable(file.string()));
}

// Where plain cargo in the crate finds crates.io's crates offline: Debian's registry, with
// the kit beside it (installed under /usr, the kit is in Debian's registry itself).
fs::path registry_for_crates() {
  const fs::path kit = layout().kit_registry();
  // Compares what the two paths lead to, not their spelling: a link to Debian's registry counts as
  // the same folder, and nothing is joined.
  if (fs::equivalent(kit, debian_registry())) return kit;
  return joined_registry({debian_registry(), kit});
}

}  // namespace

void add_new_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand(
      "new",
      "Writes a new application crate on the kit into DIR (new, or empty): Cargo.toml, src/lib.rs, .gitignore and "
      ".cargo/config.toml, with which plain cargo build and cargo test work in it offline.");
  // Static because the option writes to it during parsing, after this function has returned.
  static std::string dir;
  sub->add_option("DIR", dir, "The new crate's folder; its name is the crate's")->required();
  on_run(sub, [] {
    const fs::path folder = fs::absolute(dir).lexically_normal();
    // A trailing slash leaves the path without a filename, so the parent supplies it: "work/app/"
    // and "work/app" both give "app", and "." gives the current folder's name.
    std::string name = (folder.has_filename() ? folder : folder.parent_path()).filename().string();
    static const std::regex crate_name("[A-Za-z][A-Za-z0-9_-]*");
    if (!std::regex_match(name, crate_name))
      fail("'{}' cannot name a crate: give a folder whose name starts with a letter and has only letters, digits, - and _",
           printable(name));
    std::error_code failed;
    // The type decides, not the error code: a missing folder is the good case not_found, while
    // none means the status could not be read.
    const fs::file_type type = fs::status(folder, failed).type();
    if (type == fs::file_type::none)
      fail("cannot make the crate {}: {}", printable(folder.string()), failed.message());
    if (type != fs::file_type::not_found) {
      if (type != fs::file_type::directory) fail("{} exists and is not a folder", printable(dir));
      if (!fs::is_empty(folder, failed) || failed)
        fail("{} exists and is not empty: give a new folder, or an empty one", printable(dir));
    }
    // The crate's folders first: a place where none can be made is refused before anything
    // else is made (the joined registry in the cache).
    for (const fs::path& made : {folder / "src", folder / ".cargo"}) {
      fs::create_directories(made, failed);
      if (failed) fail("cannot make the crate {}: {}", printable(folder.string()), failed.message());
    }
    const fs::path registry = registry_for_crates();
    write_new_file(folder / "Cargo.toml", fmt::format(R"([package]
name = "{0}"
version = "0.1.0"
edition = "2021"
publish = false

[lib]
# The launcher opens a shared library: the crate builds one.
crate-type = ["cdylib"]

[dependencies]
# The entry rust_load, kept safe in every host.
rustload-app = "1.0"

[profile.release]
# The kit catches a panic of run, so that it never ends the host; it cannot under
# panic = "abort", and refuses to build then.
panic = "unwind"
)", name));
    // Doubled braces come out of fmt as single ones, while {0} becomes the name, also inside the
    // generated println!.
    write_new_file(folder / "src" / "lib.rs", fmt::format(R"(//! {0}: an application library, started by the launcher from
//! /data/app/MAINAPP/lib/rustapp.so.

rustload_app::main!(run);

/// The application's work. It may start threads and wait for them, install signal
/// handlers and panic: the kit keeps each safe, whichever way the host loads it.
fn run() {{
    println!("[{0}] the application is running");
}}
)", name));
    // Built as a table so that toml++ quotes and escapes the registry's path, which can hold
    // characters that the checked crate name cannot.
    toml::table config{{"source", toml::table{{"crates-io", toml::table{{"replace-with", "rustload-registry"}}},
                                              {"rustload-registry", toml::table{{"directory", registry.string()}}}}},
                       {"net", toml::table{{"offline", true}}}};
    std::ostringstream text;
    text << "# crates.io's crates, offline: Debian's librust-*-dev packages and the kit, as rustload installs them.\n"
         << config << "\n";
    write_new_file(folder / ".cargo" / "config.toml", text.str());
    write_new_file(folder / ".gitignore", "/target\n");
    statusf("Created", "the application crate {} in {}; next: cd {} && rustload build", name, printable(dir), printable(dir));
    return exit_ok;
  });
}

}  // namespace rustload
