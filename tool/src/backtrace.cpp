/*
 * Gets symbolized frames from gdb-multiarch and turns them into Frame records and text. A
 * generated gdb script runs in batch mode, its Python prints one tagged, tab-separated line a
 * frame, and frame_lines picks those lines out of whatever else gdb says. The subject is a live
 * program behind the emulator's stub socket, a core file, or the library alone with a list of
 * addresses. naming_script must come before the Python that calls full_name. Links under fixed
 * names lead gdb to the caller's files. The build-id and the load span are read with libelf,
 * without gdb.
 */
#include "backtrace.h"

#include "cache.h"
#include "output.h"
#include "scratch.h"

#include <elf_file.h>

#include <sstream>
#include <thread>

namespace rustload {

namespace {

// The frames, one a line in a fixed form of our own: a tab-separated record.
// gdb's Python, shared by the scripts below: a function's name as its symbol table
// gives it in full ("crash_deep_app::write_through"), where the line tables alone name
// it short; the crates' disambiguators left out.
const char* naming_script = R"(python
import gdb, re
def symbol_at(pc):
    said = gdb.execute("info symbol %d" % pc, to_string=True).strip()
    match = re.match(r"^(\S+)( \+ \d+)? in section \S+( of .*)?$", said)
    return match.group(1) if match else None
def full_name(block, inlined, pc):
    while block is not None and block.function is None:
        block = block.superblock
    if block is None:
        name = symbol_at(pc)
    elif inlined:
        name = block.function.print_name
    else:
        name = symbol_at(block.start) or block.function.print_name
    return re.sub(r"\[[0-9a-f]+\]", "", name) if name else None
end
)";

// The frames, one a line in a fixed form of our own: a tab-separated record.
const char* frames_script = R"(python
try:
    frame = gdb.newest_frame()
except gdb.error:
    frame = None
count = 0
while frame is not None and count < 64:
    sal = frame.find_sal()
    try:
        name = full_name(frame.block(), frame.type() == gdb.INLINE_FRAME, frame.pc())
    except RuntimeError:
        name = None
    name = re.sub(r"\[[0-9a-f]+\]", "", name or frame.name() or "??")
    file = sal.symtab.filename if sal.symtab else ""
    line = sal.line if sal.symtab else 0
    object = gdb.solib_name(frame.pc()) or ""
    print("rustload-frame\t%s\t%s\t%d\t%s\t%d" % (name, file, line, object, frame.pc()))
    try:
        frame = frame.older()
    except gdb.error:
        frame = None
    count += 1
end
)";

// The colon goes before each folder but the first, so an empty list gives an empty string and
// there is no stray empty entry.
std::string join(const std::vector<fs::path>& dirs) {
  std::string joined;
  for (const auto& dir : dirs) joined += (joined.empty() ? "" : ":") + dir.string();
  return joined;
}

// The names gdb finds the device's libraries by that are not under the sysroot: the
// application at its fixed path, our launcher, the program.
fs::path solib_dir(const BacktraceRequest& request) {
  const fs::path dir = request.work / "gdb-solib";
  fs::create_directories(dir);
  for (const auto& [name, target] : {std::pair{"rustapp.so", request.library}, {"librustload.so", request.launcher},
                                     {"program", request.program}}) {
    // create_symlink fails when the name exists, so a link left by an earlier call in the same
    // work folder goes first. That none was there is no error.
    std::error_code ignored;
    fs::remove(dir / name, ignored);
    // A relative target would be resolved from the link's own folder, not from the current one, so
    // the request's paths need to be absolute.
    fs::create_symlink(target, dir / name);
  }
  return dir;
}

// Each entry is one whole gdb command, used as a script line by backtrace_under_gdb and as an -ex
// argument by run_for_gdb. The order matters: the search paths are set before "target remote",
// since gdb looks for the libraries' files once it is connected.
std::vector<std::string> gdb_settings(const BacktraceRequest& request, const fs::path& socket) {
  const fs::path solibs = solib_dir(request);
  return {"set pagination off", "set confirm off", "set width 0",
          "set sysroot " + request.sysroot.string(),
          "set solib-search-path " + solibs.string(),
          "set debug-file-directory " + join(debug_search_dirs(request.library, request.debug_dirs)),
          "file " + (solibs / "program").string(),
          "target remote " + socket.string()};
}

// The frames our gdb scripts printed, one "rustload-frame" line each: function, file,
// line, and where the script gives them, object and pc, tab-separated.
std::vector<Frame> frame_lines(const std::string& said) {
  std::vector<Frame> frames;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    // gdb's own messages and the program's stops are mixed into the same output; only lines with
    // the tag and its tab are records.
    if (line.rfind("rustload-frame\t", 0) != 0) continue;
    std::vector<std::string> fields;
    std::stringstream record(line);
    for (std::string field; std::getline(record, field, '\t');) fields.push_back(field);
    // The records come in two lengths: frames_script prints six fields with the tag,
    // resolve_in_library's script four. Padding with empty strings makes the indexes below valid
    // for both, and an empty object and a pc of 0 result for the short form.
    fields.resize(6);
    frames.push_back({.function = fields[1], .file = fields[2], .line = std::atoi(fields[3].c_str()),
                      .object = fields[4], .pc = std::strtoull(fields[5].c_str(), nullptr, 10)});
  }
  return frames;
}

// The frames gdb printed by frames_script; the application's are those in its file (or,
// for a library gdb was given at an address, in its span from there).
std::vector<Frame> frames_in(const std::string& said, const fs::path& library, std::optional<uint64_t> load_address) {
  // Without a load address the span is not read, and only the file comparison below can mark a
  // frame as the application's.
  const uint64_t span = load_address ? load_span(library) : 0;
  std::vector<Frame> frames = frame_lines(said);
  for (Frame& frame : frames) {
    std::error_code unknown;
    // equivalent compares the files themselves, so the rustapp.so link gdb reports matches the
    // library it points to. With the error code it returns false, not an exception, for a path
    // that does not exist here. The address test is half-open: loaded at 0x40000000 with a span of
    // 0x5000, pc 0x40004fff is inside and 0x40005000 is not.
    frame.in_application = (!frame.object.empty() && fs::equivalent(frame.object, library, unknown)) ||
                           (load_address && frame.pc >= *load_address && frame.pc < *load_address + span);
  }
  return frames;
}

// Waits a bounded while for the stub's socket to be there.
bool wait_for_socket(const fs::path& socket) {
  // 500 tries 10 ms apart, so about 5 seconds before giving up.
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(socket)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Inside single quotes only the quote itself is special to a shell: it is closed, escaped and
// opened again, so it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

// The order is the precedence: find_debug_file returns the first match, so a folder given by the
// caller wins over the library's own, and that over the system's.
std::vector<fs::path> debug_search_dirs(const fs::path& library, const std::vector<fs::path>& given) {
  std::vector<fs::path> dirs = given;
  dirs.push_back(library.parent_path());
  dirs.push_back("/usr/lib/debug");
  return dirs;
}

Backtrace backtrace_under_gdb(const BacktraceRequest& request) {
  Backtrace trace;
  if (!find_program("gdb-multiarch")) {
    trace.problem = "no backtrace: gdb-multiarch is not installed (make deps installs it)";
    return trace;
  }
  const fs::path stub_dir = request.work / "gdb";
  fs::create_directories(stub_dir);
  const fs::path socket = stub_dir / "stub.socket";
  std::error_code ignored;
  // A socket file left by an earlier run would make wait_for_socket return at once, before the new
  // stub listens.
  fs::remove(socket, ignored);
  Sandbox box = request.sandbox;
  // The emulator creates its socket from inside the sandbox, so the folder must be writable there.
  // The change is to a copy; the request's sandbox stays as it was.
  box.writable.push_back(stub_dir);
  Result emulated;
  // run returns only when the way ends, and the way waits for gdb, so it needs a thread of its
  // own. That thread writes emulated, which may be read only after the join.
  std::thread way([&] {
    emulated = run({.argv = sandboxed(box, request.command({"-g", socket.string()})),
                    .out = Command::Output::discard, .err = Command::Output::discard,
                    .timeout = request.timeout});
  });
  if (!wait_for_socket(socket)) {
    // Destroying a thread that is still joinable terminates the process, so this return too waits
    // for the way to end, by itself or at its timeout.
    way.join();
    trace.problem = "no backtrace: the emulator's GDB stub did not start";
    return trace;
  }
  std::string script;
  for (const auto& line : gdb_settings(request, socket)) script += line + "\n";
  // The stub holds the program at its start; this lets it run until a signal stops it or it exits.
  // The Python after it reads the frames of that stop.
  script += "continue\n";
  script += naming_script;
  script += frames_script;
  // Ends the stopped program, so that the emulator exits and the join below need not wait for the
  // timeout.
  script += "kill\n";
  write_file_atomically(stub_dir / "backtrace.gdb", script);
  // With -batch gdb exits after the script, and with -nx it reads no init file, whose settings
  // could change what is printed.
  Result gdb = run({.argv = {"gdb-multiarch", "-batch", "-nx", "-x", (stub_dir / "backtrace.gdb").string()},
                    .out = Command::Output::capture, .err = Command::Output::capture, .timeout = request.timeout});
  way.join();
  trace.frames = frames_in(gdb.out, request.library, std::nullopt);
  if (trace.frames.empty())
    trace.problem = fmt::format("no backtrace: started again under gdb-multiarch, the way did not stop on a signal ({})",
                                emulated.describe());
  return trace;
}

Backtrace backtrace_of_core(const CoreRequest& request) {
  Backtrace trace;
  if (!find_program("gdb-multiarch")) fail("gdb-multiarch is not installed: make deps installs it");
  // In /tmp, not TMPDIR: gdb's commands take these paths unquoted, and TMPDIR may hold spaces.
  ScratchDir work("debug");
  // By names of ours, which need no quoting.
  const fs::path solibs = work.path() / "solib";
  fs::create_directories(solibs);
  // Made absolute because a link's relative target is resolved from the scratch folder.
  fs::create_symlink(fs::absolute(request.library), solibs / "rustapp.so");
  fs::create_symlink(fs::absolute(request.core), work.path() / "core");
  std::string script = "set pagination off\nset confirm off\nset width 0\n";
  script += "set sysroot " + request.sysroot.string() + "\n";
  script += "set solib-search-path " + solibs.string() + "\n";
  script += "set debug-file-directory " + join(debug_search_dirs(request.library, request.debug_dirs)) + "\n";
  if (request.program) {
    fs::create_symlink(fs::absolute(*request.program), work.path() / "program");
    script += "file " + (work.path() / "program").string() + "\n";
  }
  script += "core-file " + (work.path() / "core").string() + "\n";
  // A core that names no files (the emulator's): the library where it was found.
  if (request.load_address)
    script += fmt::format("add-symbol-file {} -o {:#x}\n", (solibs / "rustapp.so").string(), *request.load_address);
  script += naming_script;
  script += frames_script;
  write_file_atomically(work.path() / "core.gdb", script);
  Result gdb = run({.argv = {"gdb-multiarch", "-batch", "-nx", "-x", (work.path() / "core.gdb").string()},
                    .out = Command::Output::capture, .err = Command::Output::capture,
                    .timeout = std::chrono::seconds(120)});
  // The load address goes along because a library added with add-symbol-file is not in gdb's list
  // of shared libraries: its frames carry no object name and are known by their pc alone.
  trace.frames = frames_in(gdb.out, request.library, request.load_address);
  if (trace.frames.empty()) trace.problem = "no backtrace: gdb-multiarch found no frame in the core";
  return trace;
}

Result run_for_gdb(const BacktraceRequest& request) {
  const fs::path stub_dir = request.work / "gdb";
  fs::create_directories(stub_dir);
  const fs::path socket = stub_dir / "stub.socket";
  Sandbox box = request.sandbox;
  box.writable.push_back(stub_dir);
  std::string command = "gdb-multiarch -nx";
  // Quoted for the shell, since each setting holds spaces and must arrive as one argument. No
  // "continue" is added: whoever attaches finds the program held at its start.
  for (const auto& line : gdb_settings(request, socket)) command += " -ex " + shell_quoted(line);
  if (auto debug = find_debug_file(request.library, request.debug_dirs))
    notef("the library's line tables: {} (found by its build-id)", debug->string());
  status("Waiting", "for gdb-multiarch: run this, in another terminal:");
  fmt::print("{}\n", command);
  // The run below blocks until the way ends, and the command has to be on the screen before that,
  // since the way waits for it.
  std::fflush(stdout);
  return run({.argv = sandboxed(box, request.command({"-g", socket.string()})), .out = Command::Output::inherit,
              .err = Command::Output::inherit});
}

std::string format_backtrace(const Backtrace& trace, const std::string& indent, const std::string& source) {
  if (trace.frames.empty()) return indent + trace.problem + "\n";
  std::string text = indent + "backtrace (" + source + "):\n";
  for (size_t i = 0; i < trace.frames.size(); ++i) {
    const Frame& frame = trace.frames[i];
    std::string where = frame.file.empty() ? "" : fmt::format(" at {}:{}", printable(frame.file), frame.line);
    // The application's mark is tested first, as its frames may have no object name; among the
    // others, an empty name is taken for the program itself.
    std::string object = frame.in_application ? "the application"
                         : frame.object.empty() ? "the program"
                                                : printable(fs::path(frame.object).filename().string());
    text += fmt::format("{}  #{} {}{} ({})\n", indent, i, printable(frame.function), where, object);
  }
  return text;
}

std::optional<std::string> where_in_application(const Backtrace& trace) {
  std::vector<std::string> places;
  for (const Frame& frame : trace.frames) {
    if (!frame.in_application) {
      // Frames inside the application's first unbroken run count. Library frames above it, such as
      // raise and abort, are skipped, and the first foreign frame after it ends the search: raise,
      // a, b, main gives "in a, called from b".
      if (!places.empty()) break;
      continue;
    }
    std::string place = printable(frame.function);
    if (!frame.file.empty()) place += fmt::format(" at {}:{}", printable(frame.file), frame.line);
    places.push_back(place);
    if (places.size() == 3) break;
  }
  if (places.empty()) return std::nullopt;
  std::string text = "in " + places[0];
  for (size_t i = 1; i < places.size(); ++i) text += ", called from " + places[i];
  return text;
}

std::string build_id_of(const fs::path& file) {
  std::string error;
  check::ElfFile elf = check::ElfFile::open_path(file.string(), error);
  if (!elf.elf()) return "";
  Elf_Scn* section = nullptr;
  while ((section = elf_nextscn(elf.elf(), section)) != nullptr) {
    GElf_Shdr header;
    if (!gelf_getshdr(section, &header) || header.sh_type != SHT_NOTE) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    if (!data) continue;
    size_t offset = 0, name_at = 0, desc_at = 0;
    GElf_Nhdr note;
    // gelf_getnote returns the offset of the next note, and 0 when there is none left, which ends
    // the loop.
    while ((offset = gelf_getnote(data, offset, &note, &name_at, &desc_at)) > 0) {
      const char* bytes = static_cast<const char*>(data->d_buf);
      // The name's size of 4 counts the NUL after "GNU"; the type alone is not enough, as note
      // types are numbered separately for each name.
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::string(bytes + name_at, 3) == "GNU") {
        std::string hex;
        // The cast to unsigned char keeps a byte such as 0xab from being formatted as a negative
        // number where char is signed.
        for (size_t i = 0; i < note.n_descsz; ++i)
          hex += fmt::format("{:02x}", static_cast<unsigned char>(bytes[desc_at + i]));
        return hex;
      }
    }
  }
  return "";
}

uint64_t load_span(const fs::path& library) {
  std::string error;
  check::ElfFile elf = check::ElfFile::open_path(library.string(), error);
  if (!elf.elf()) return 0;
  size_t count = 0;
  if (elf_getphdrnum(elf.elf(), &count) != 0) return 0;
  // The highest end of a loadable segment, by its size in memory, which includes zero-filled data
  // that the file does not hold. Segments at 0 of 0x1000 bytes and at 0x2000 of 0x300 give 0x2300.
  uint64_t end = 0;
  for (size_t i = 0; i < count; ++i) {
    GElf_Phdr header;
    if (gelf_getphdr(elf.elf(), static_cast<int>(i), &header) && header.p_type == PT_LOAD)
      end = std::max<uint64_t>(end, header.p_vaddr + header.p_memsz);
  }
  return end;
}

std::vector<Frame> resolve_in_library(const fs::path& library, const std::vector<fs::path>& debug_dirs,
                                      const std::vector<uint64_t>& addresses) {
  if (!find_program("gdb-multiarch")) fail("gdb-multiarch is not installed: make deps installs it");
  // In /tmp, not TMPDIR: gdb's commands take these paths unquoted, and TMPDIR may hold spaces.
  ScratchDir work("symbolize");
  std::string script = "set pagination off\nset confirm off\nset width 0\n";
  script += "set debug-file-directory " + join(debug_search_dirs(library, debug_dirs)) + "\n";
  // By a name of ours, which needs no quoting.
  fs::create_symlink(fs::absolute(library), work.path() / "library");
  script += "file " + (work.path() / "library").string() + "\n";
  script += naming_script;
  script += "python\n";
  script += "for pc in [";
  // Python allows the comma after the last element, so 4096 and 8192 make [4096,8192,] and no
  // addresses make an empty list.
  for (uint64_t address : addresses) script += fmt::format("{},", address);
  script += R"(]:
    sal = gdb.find_pc_line(pc)
    try:
        name = full_name(gdb.block_for_pc(pc), False, pc) or "??"
    except RuntimeError:
        name = "??"
    file = sal.symtab.filename if sal.symtab else ""
    print("rustload-frame	%s	%s	%d" % (name, file, sal.line if sal.symtab else 0))
end
)";
  write_file_atomically(work.path() / "resolve.gdb", script);
  const std::string said = output_of({.argv = {"gdb-multiarch", "-batch", "-nx", "-x", (work.path() / "resolve.gdb").string()},
                                      .err = Command::Output::discard});
  std::vector<Frame> frames = frame_lines(said);
  for (Frame& frame : frames) {
    // This script prints no object, and each address is the library's by definition, so both
    // fields are filled in here; pc stays 0.
    frame.object = fixed_app_path;
    frame.in_application = true;
  }
  // The script prints one record an address, in order, so callers can match frames to addresses by
  // position. A different count would break that pairing.
  if (frames.size() != addresses.size()) fail("gdb-multiarch could not read {}", printable(library.string()));
  return frames;
}

std::optional<fs::path> find_debug_file(const fs::path& library, const std::vector<fs::path>& dirs) {
  const std::string id = build_id_of(library);
  // The first two hex digits name the folder and the rest the file, abcdef being
  // .build-id/ab/cdef.debug, so fewer than three leave no file name. A library without a build-id
  // ends here too.
  if (id.size() < 3) return std::nullopt;
  for (const fs::path& dir : debug_search_dirs(library, dirs)) {
    fs::path candidate = dir / ".build-id" / id.substr(0, 2) / (id.substr(2) + ".debug");
    if (fs::exists(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace rustload
