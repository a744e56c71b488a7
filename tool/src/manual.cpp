#include "manual.h"

#include "commands.h"
#include "output.h"
#include "paths.h"
#include "usage.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

namespace rustload {

namespace fs = std::filesystem;

namespace {

std::vector<const CLI::App*> commands_of(const CLI::App& app) {
  std::vector<const CLI::App*> commands;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); }))
    commands.push_back(sub);
  return commands;
}

// Its options, but for -h, --help, which every command has and the main page names once.
std::vector<const CLI::Option*> options_of(const CLI::App& command) {
  std::vector<const CLI::Option*> options;
  for (const CLI::Option* option : command.get_options())
    if (!option->get_group().empty() && (option != command.get_help_ptr() || !command.get_parent())) options.push_back(option);
  return options;
}

// Text for troff: backslashes and hyphens escaped, a line that would start a request kept as text.
std::string roff(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
    line_start = c == '\n';
  }
  return out;
}

// "-F, --features" and what it takes: "FEATURES...".
std::string option_names(const CLI::Option& option) {
  std::string names;
  for (const std::string& name : option.get_snames()) names += (names.empty() ? "-" : ", -") + name;
  for (const std::string& name : option.get_lnames()) names += (names.empty() ? "--" : ", --") + name;
  return names;
}

std::string option_value(const CLI::Option& option) {
  if (option.get_type_size_max() == 0) return "";
  std::string value = option.get_option_text();
  if (value.empty()) value = option.get_type_name();
  if (option.get_expected_max() > 1) value += "...";
  return value;
}

std::string positional_words(const CLI::App& command) {
  std::string words;
  for (const CLI::Option* option : options_of(command))
    if (option->get_positional()) {
      std::string word = option->get_name() + (option->get_expected_max() > 1 ? "..." : "");
      words += " " + (option->get_required() ? word : "[" + word + "]");
    }
  return words;
}

void write_options(std::ostream& out, const CLI::App& command) {
  for (const CLI::Option* option : options_of(command)) {
    if (option->get_positional()) {
      out << ".TP\n.I " << roff(option->get_name()) << "\n" << roff(option->get_description()) << "\n";
      continue;
    }
    const std::string value = option_value(*option);
    out << ".TP\n\\fB" << roff(option_names(*option)) << "\\fR" << (value.empty() ? "" : " \\fI" + roff(value) + "\\fR")
        << "\n" << roff(option->get_description()) << "\n";
  }
}

std::string page_name(const CLI::App& command) {
  std::string name = "rustload-" + command_path(command);
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

void write_header(std::ostream& out, const std::string& name, const std::string& summary) {
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  out << ".TH " << roff(upper) << " 1 \"\" \"rustload " << tool_version() << "\" \"User Commands\"\n"
      << ".SH NAME\n" << roff(name) << " \\- " << roff(summary) << "\n";
}

void write_text(std::ostream& out, const std::string& text) {
  // Paragraphs apart, as in --help.
  std::string paragraph;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find("\n\n", at);
    if (end == std::string::npos) end = text.size();
    out << ".PP\n" << roff(text.substr(at, end - at)) << "\n";
    at = end + 2;
  }
}

// A command's synopsis, description and options, and its subcommands', under headings of
// `level` (.SH on its own page, .SS in rustload's).
void write_command(std::ostream& out, const CLI::App& command, const std::string& level) {
  out << level << " \"" << roff("rustload " + command_path(command)) << "\"\n.B "
      << roff("rustload " + command_path(command)) << "\n" << roff("[OPTIONS]" + positional_words(command)) << "\n";
  write_text(out, command.get_description());
  if (!command.get_footer().empty()) write_text(out, command.get_footer());
  write_options(out, command);
  for (const CLI::App* sub : commands_of(command)) write_command(out, *sub, level);
}

void write_command_page(const fs::path& dir, const CLI::App& command) {
  std::ofstream out(dir / (page_name(command) + ".1"));
  write_header(out, page_name(command), command_summary(command));
  write_command(out, command, ".SH");
  out << ".SH \"SEE ALSO\"\n.BR rustload (1)\n";
  if (!out) fail("cannot write the manual page of rustload {}", command_path(command));
}

// rustload-check is the checker's page: rustload check is in rustload(1) only.
bool programs_own_page(const std::string& command) { return command == "check"; }

void write_main_page(const fs::path& dir, const CLI::App& app) {
  std::ofstream out(dir / "rustload.1");
  write_header(out, "rustload", "build, check and try application libraries for the launcher");
  out << ".SH SYNOPSIS\n.B rustload\nCOMMAND [OPTIONS]\n.br\n.B cargo rustload\nCOMMAND [OPTIONS]\n.SH DESCRIPTION\n";
  write_text(out, app.get_description());
  out << ".SH OPTIONS\n";
  write_options(out, app);
  // Every command in whole here, and on a page of its own, rustload-COMMAND(1), but for
  // check, whose name is the checker's own page, rustload-check(1).
  out << ".SH COMMANDS\n";
  for (const CLI::App* command : commands_of(app)) write_command(out, *command, ".SS");
  out << ".SH \"EXIT STATUS\"\n";
  write_text(out, app.get_footer());
  out << ".SH \"SEE ALSO\"\n";
  std::string sep;
  for (const CLI::App* command : commands_of(app)) {
    if (programs_own_page(command->get_name())) continue;
    out << sep << ".BR " << roff(page_name(*command)) << " (1)";
    sep = ",\n";
  }
  out << ",\n.BR rustload\\-check (1),\n.BR rustload\\-cc (1)\n";
  if (!out) fail("cannot write the manual page of rustload");
}

// A command's words as bash's case pattern and its completions.
void bash_cases(std::ostream& paths, std::ostream& words, const CLI::App& command) {
  const std::string path = command_path(command);
  std::string listed;
  for (const CLI::App* sub : commands_of(command)) listed += " " + sub->get_name();
  for (const CLI::Option* option : options_of(command))
    if (!option->get_positional()) {
      for (const std::string& name : option->get_snames()) listed += " -" + name;
      for (const std::string& name : option->get_lnames()) listed += " --" + name;
    }
  words << "    '" << path << "') words='" << listed.substr(listed.empty() ? 0 : 1) << "' ;;\n";
  if (!path.empty()) paths << "      '" << path << "') path=$next ;;\n";
  for (const CLI::App* sub : commands_of(command)) bash_cases(paths, words, *sub);
}

void write_bash(const fs::path& file, const CLI::App& app) {
  std::ostringstream paths, words;
  bash_cases(paths, words, app);
  std::ofstream out(file);
  out << "# bash completion for rustload and cargo-rustload, written from rustload's own command definitions.\n"
         "_rustload() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} path= next words i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    [[ ${COMP_WORDS[i]} == -* ]] && continue\n"
         "    next=${path:+$path }${COMP_WORDS[i]}\n"
         "    case $next in\n"
      << paths.str()
      << "    esac\n"
         "  done\n"
         "  case $path in\n"
      << words.str()
      << "  esac\n"
         "  # Files and folders where no command or option fits (a library, a crate's folder).\n"
         "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         "}\n"
         "complete -o default -F _rustload rustload cargo-rustload\n";
  if (!out) fail("cannot write {}", printable(file.string()));
}

std::string fish_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

void fish_lines(std::ostream& out, const CLI::App& command) {
  const std::string path = command_path(command);
  // fish's condition: the command's words seen, and none of its subcommands yet.
  std::string condition;
  std::string inner;
  for (const CLI::App* sub : commands_of(command)) inner += " " + sub->get_name();
  if (path.empty()) {
    condition = "__fish_use_subcommand";
  } else {
    condition = "__fish_seen_subcommand_from " + command.get_name();
    if (command.get_parent() && command.get_parent()->get_parent())
      condition += "; and __fish_seen_subcommand_from " + command.get_parent()->get_name();
  }
  for (const CLI::App* sub : commands_of(command))
    out << "complete -c rustload -n " << fish_quoted(condition + (inner.empty() || path.empty() ? "" : "; and not __fish_seen_subcommand_from" + inner))
        << " -f -a " << sub->get_name() << " -d " << fish_quoted(command_summary(*sub)) << "\n";
  for (const CLI::Option* option : options_of(command)) {
    if (option->get_positional()) continue;
    out << "complete -c rustload -n " << fish_quoted(path.empty() ? "__fish_use_subcommand" : condition);
    for (const std::string& name : option->get_snames()) out << " -s " << name;
    for (const std::string& name : option->get_lnames()) out << " -l " << name;
    if (option->get_type_size_max() != 0) out << " -r";
    out << " -d " << fish_quoted(first_sentence(option->get_description())) << "\n";
  }
  for (const CLI::App* sub : commands_of(command)) fish_lines(out, *sub);
}

void write_fish(const fs::path& file, const CLI::App& app) {
  std::ofstream out(file);
  out << "# fish completion for rustload, written from rustload's own command definitions.\n";
  fish_lines(out, app);
  if (!out) fail("cannot write {}", printable(file.string()));
}

}  // namespace

void add_manual_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("write-manuals", "Writes rustload's manual pages and shell completions");
  sub->group("");  // for the build, not for users
  static std::optional<fs::path> man_dir, bash_file, fish_file;
  sub->add_option("--man", man_dir, "The folder for the manual pages, rustload.1 and rustload-COMMAND.1");
  sub->add_option("--bash", bash_file, "The bash completion file");
  sub->add_option("--fish", fish_file, "The fish completion file");
  const CLI::App* root = &app;
  on_run(sub, [root] {
    if (man_dir) {
      fs::create_directories(*man_dir);
      write_main_page(*man_dir, *root);
      for (const CLI::App* command : commands_of(*root))
        if (!programs_own_page(command->get_name())) write_command_page(*man_dir, *command);
    }
    if (bash_file) write_bash(*bash_file, *root);
    if (fish_file) write_fish(*fish_file, *root);
    return exit_ok;
  });
}

}  // namespace rustload
