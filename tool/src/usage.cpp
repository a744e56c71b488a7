/*
 * Turns CLI11's command tree into short help lists, `help` for a command path, suggestions for
 * mistyped commands and one-line messages for parse errors. The pieces share the path of a command
 * below the root, which is empty for the root itself and goes into usage lines, hints and
 * refusals. A mistyped word is refused by one lookup, whether it comes from the raw arguments or
 * from the words after `help`. The parse-error message reads the state CLI11 leaves in the tree,
 * so it has to be given the same app whose parse threw, after that parse.
 */
#include "usage.h"

#include "commands.h"
#include "output.h"

#include <algorithm>
#include <numeric>
#include <sstream>

namespace rustload {

// Walks from the command up to the root and puts each name in front of what is there: for add
// under device, "add" and then "device add". The loop stops at the app without a parent, so the
// root's own name is left out and callers put "rustload" in front themselves.
std::string command_path(const CLI::App& command) {
  std::string path;
  for (const CLI::App* at = &command; at && at->get_parent(); at = at->get_parent())
    path = at->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

namespace {

std::string help_hint(const CLI::App& command) {
  const std::string path = command_path(command);
  return path.empty() ? "rustload --help lists the commands" : "rustload help " + path + " says what it takes";
}

// The innermost command the parse reached.
const CLI::App& innermost(const CLI::App& app) {
  // Goes down one parsed subcommand at a time and stops where none is parsed. When several of one
  // level were parsed, the first that CLI11 returns is followed. Before a parse this gives `app`
  // itself.
  const CLI::App* at = &app;
  for (bool deeper = true; deeper;) {
    deeper = false;
    for (const CLI::App* sub : at->get_subcommands([](const CLI::App* sub) { return sub->parsed(); })) {
      at = sub;
      deeper = true;
      break;
    }
  }
  return *at;
}

// CLI11 leaves a command with an empty group out of its help, and so do the suggestions and the
// lists of names made from this. named_command still finds such a command by its exact name.
std::vector<const CLI::App*> visible_commands(const CLI::App& app) {
  std::vector<const CLI::App*> commands;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); }))
    commands.push_back(sub);
  return commands;
}

// The edits that make one word the other, a swap of two letters beside each other one edit.
size_t edit_distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i letters of `a` and the first j of `b`. The extra
  // row and column stand for the empty prefix, so an empty word costs the other's length.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // The swap builds on the prefixes before both letters. For "biuld" and "build", at i = 3 and
      // j = 3 the letters "iu" and "ui" cross, so the cost is d[1][1] + 1 = 1, where two
      // replacements would make 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The command of `app` nearest to `word`, as cargo suggests one: within a third of its length.
std::string nearest_command(const CLI::App& app, const std::string& word) {
  std::string best;
  // One above the largest distance accepted, because the comparison below is strict. A word of 5
  // letters allows max(2, 1) = 2 edits and one of 12 allows 4. At equal distance the command
  // listed first stays, and with none near enough the result is empty.
  size_t best_distance = std::max<size_t>(2, word.size() / 3) + 1;
  for (const CLI::App* sub : visible_commands(app)) {
    const size_t distance = edit_distance(word, sub->get_name());
    if (distance < best_distance) {
      best = sub->get_name();
      best_distance = distance;
    }
  }
  return best;
}

// Changes two parts of CLI11's help, the name in the usage line and the text beside each listed
// command. The rest comes from the base class.
class ShortListFormatter : public CLI::Formatter {
 public:
  // "rustload device add [OPTIONS] NAME FROM", the whole command, as the user types it.
  std::string make_usage(const CLI::App* app, std::string) const override {
    // The name CLI11 passes in is ignored, and the path from the tree is used in its place.
    const std::string path = command_path(*app);
    return CLI::Formatter::make_usage(app, path.empty() ? "rustload" : "rustload " + path);
  }
  std::string make_subcommand(const CLI::App* sub) const override {
    // Prints the display name, aliases included, and the summary in CLI11's own columns, so these
    // lines stay aligned with the rest of the help.
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true), command_summary(*sub), get_column_width());
    return out.str();
  }
};

// CLI11 hands a formatter down only when a subcommand is added, so setting it on the root would
// miss the commands that exist already. The empty filter gives all subcommands, where a call
// without an argument would give the parsed ones.
void use_short_list_below(CLI::App& app, const std::shared_ptr<CLI::FormatterBase>& formatter) {
  app.formatter(formatter);
  for (CLI::App* sub : app.get_subcommands({})) use_short_list_below(*sub, formatter);
}

// The command `words` name under `app`, or a Failure naming the one that does not exist.
const CLI::App& named_command(const CLI::App& app, const std::vector<std::string>& words) {
  // Each word is looked up among the direct subcommands of the command found before it. No words
  // at all give `app` itself, which is how a bare `rustload help` prints the top help.
  const CLI::App* at = &app;
  std::string path;
  for (const std::string& word : words) {
    const CLI::App* found = nullptr;
    for (const CLI::App* sub : at->get_subcommands({}))  // a hidden command too
      if (sub->get_name() == word) found = sub;
    // `at` is still the last command that was found, so the suggestion and the hint are made at
    // that level: "device ad" can suggest `device add` and points to `rustload help device`. fail
    // has to leave the function here, since `found` is null and would be followed next.
    if (!found) {
      const std::string nearest = nearest_command(*at, word);
      const std::string within = command_path(*at);
      fail("no such command `{}{}`{}: {}", within.empty() ? "" : within + " ", printable(word),
           nearest.empty() ? "" : fmt::format(" (did you mean `{}{}`?)", within.empty() ? "" : within + " ", nearest),
           within.empty() ? "rustload --help lists the commands" : "rustload help " + within + " lists its commands");
    }
    at = found;
  }
  return *at;
}

}  // namespace

std::string command_summary(const CLI::App& command) { return first_sentence(command.get_description()); }

std::string first_sentence(std::string text) {
  if (auto end = text.find('\n'); end != std::string::npos) text.erase(end);
  // The first sentence; a full stop inside brackets does not end it.
  int depth = 0;
  // A stop ends the sentence only before a space or at the end of the text, so the one in "glibc
  // 2.17" does not. The stop itself is cut off with what follows it.
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '(') ++depth;
    if (text[at] == ')') --depth;
    if (depth == 0 && (text[at] == '.' || text[at] == ';' || text[at] == ':') &&
        (at + 1 == text.size() || text[at + 1] == ' ')) {
      text.erase(at);
      break;
    }
  }
  // Past a line's width, cut at the last comma, bracket or "and" that comes before it (or
  // the first after it, when none does).
  const size_t width = 72;
  // A text of exactly 72 characters stays whole. Joints are looked for from position 20 on, so
  // that a cut leaves more than a word or two; a text with no joint keeps its full length.
  if (text.size() > width) {
    size_t before = std::string::npos, after = std::string::npos;
    depth = 0;
    for (size_t at = 20; at + 1 < text.size(); ++at) {
      const bool joint = (text[at] == ',' && text[at + 1] == ' ') || text.compare(at, 2, " (") == 0 ||
                         text.compare(at, 5, " and ") == 0;
      // `before` is overwritten by each later joint and `after` is set once, since the next line
      // then leaves the loop. With joints at 30, 60 and 80 the text is cut at 60; with 75 and 80
      // alone, at 75. This test comes before the bracket is counted, so the space in front of "("
      // is still at depth 0.
      if (depth == 0 && joint) (at < width ? before : after) = at;
      if (depth == 0 && joint && at >= width) break;
      if (text[at] == '(') ++depth;
      if (text[at] == ')') --depth;
    }
    if (before != std::string::npos) text.erase(before);
    else if (after != std::string::npos) text.erase(after);
  }
  return text;
}

void use_short_command_list(CLI::App& app) { use_short_list_below(app, std::make_shared<ShortListFormatter>()); }

void add_help_command(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("help", "Prints the help of rustload, or of the command named (rustload help build)");
  // Static because CLI11 keeps a reference to it and fills it during the parse, after this
  // function has returned. The callback reads it without capturing it. `app` is held by pointer
  // and must outlive the callback too.
  static std::vector<std::string> words;
  sub->add_option("COMMAND", words, "The command, and its subcommand (device add)");
  const CLI::App* root = &app;
  on_run(sub, [root] {
    const CLI::App& command = named_command(*root, words);
    fmt::print("{}", command.help());
    return exit_ok;
  });
}

// Follows the arguments down the tree before CLI11 can report a wrong word in its own way. In
// "device ad lab", device is found and ad is refused; lab is not reached.
void check_command_words(const CLI::App& app, const std::vector<std::string>& args) {
  const CLI::App* at = &app;
  std::vector<std::string> words;
  for (const std::string& arg : args) {
    // Only a command that has commands and takes no words of its own is checked.
    const bool takes_positionals = !at->get_options([](const CLI::Option* option) { return option->get_positional(); }).empty();
    // Stops at the first option, since the word after it may be its value, and at a command
    // without visible subcommands, whose words are its own arguments. `help biuld` therefore
    // passes here and is refused when help looks it up.
    if (arg.empty() || arg[0] == '-' || visible_commands(*at).empty() || takes_positionals) return;
    words.push_back(arg);
    // The whole list of words is looked up again from the root, which throws when the newest one
    // is unknown.
    at = &named_command(app, words);
  }
}

// Tries the kinds of error one by one. A branch that does not find the option at fault falls
// through to CLI11's sentence at the end, so a message is returned in every case.
std::string usage_message(const CLI::App& app, const CLI::ParseError& error) {
  const CLI::App& command = innermost(app);
  const std::string path = command_path(command);
  const std::string who = path.empty() ? "rustload" : "rustload " + path;
  if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
    // The words left over may be held by the innermost command or by the root, so the root is
    // asked when the command has none.
    std::vector<std::string> extra = command.remaining();
    if (extra.empty()) extra = app.remaining();
    for (std::string& word : extra) word = printable(word);
    return fmt::format("{} does not take `{}`: {}", who, fmt::join(extra, " "), help_hint(command));
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error)) {
    // A missing subcommand is reported before a missing option, because the options needed depend
    // on the command chosen.
    if (!visible_commands(command).empty() && command.get_subcommands([](const CLI::App* sub) { return sub->parsed(); }).empty()) {
      std::vector<std::string> names;
      for (const CLI::App* sub : visible_commands(command)) names.push_back(sub->get_name());
      return fmt::format("{} needs a command: one of {}; {}", who, fmt::join(names, ", "), help_hint(command));
    }
    for (const CLI::Option* option : command.get_options())
      if (option->get_required() && option->count() == 0) {
        // All spellings joined by commas, or the positional's name when it has no others. The
        // comparison with "--device" therefore stops matching if that option gains a short name or
        // an alias.
        const std::string option_name = option->get_name(false, true);
        if (option_name == "--device")
          return fmt::format("{} needs --device NAME: `rustload device list` names the devices read, and `rustload emulator "
                             "start` starts the emulated one (then --device emulator)",
                             who);
        return fmt::format("{} needs {}: {}", who, option_name, help_hint(command));
      }
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
    // Looks for an option of a single value that was repeated: `--glibc 2.17 --glibc 2.28` has a
    // count of 2. Options whose policy is to take the first, the last or all values are passed
    // over, as repeating them is no error.
    for (const CLI::Option* option : command.get_options())
      if (option->get_expected_max() == 1 && option->get_items_expected_max() == 1 && option->count() > 1 &&
          option->get_multi_option_policy() == CLI::MultiOptionPolicy::Throw)
        return fmt::format("{} takes one value and was given {}: give it once; {}", option->get_name(false, true),
                           option->count(), help_hint(command));
    return fmt::format("{}: a value is missing or one too many: {}", who, help_hint(command));
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&error)) {
    // Names the first pair in the order the options were declared, which need not be the order the
    // user typed them in.
    for (const CLI::Option* option : command.get_options())
      if (option->count() > 0)
        for (const CLI::Option* other : option->get_excludes())
          if (other->count() > 0)
            return fmt::format("{}: give {} or {}, not both; {}", who, option->get_name(false, true),
                               other->get_name(false, true), help_hint(command));
  }
  if (dynamic_cast<const CLI::ConversionError*>(&error)) {
    // The option given whose value does not read as its type.
    for (const CLI::Option* option : command.get_options()) {
      if (option->count() == 0 || option->results().empty()) continue;
      const std::string type = option->get_type_name();
      // Only options that show one of these type names are tried. One with another type name is
      // left to CLI11's sentence.
      if (type != "INT" && type != "UINT" && type != "FLOAT" && type != "NUMBER") continue;
      try {
        (void)option->as<double>();
      } catch (const CLI::ParseError&) {
        return fmt::format("{}: {} {} is not a number: give it as digits; {}", who, option->get_name(false, true),
                           printable(option->results().back()), help_hint(command));
      }
      // Reached when the value reads as a number: 2.5 for an INT is caught here by its point. A
      // value such as -1 for a UINT passes both tests and gets CLI11's sentence.
      const std::string& value = option->results().back();
      if ((type == "INT" || type == "UINT") && value.find_first_not_of("+-0123456789") != std::string::npos)
        return fmt::format("{}: {} {} is not a whole number; {}", who, option->get_name(false, true), printable(value),
                           help_hint(command));
    }
  }
  // CLI11's own sentence, which names the option and the value, then where to read more.
  return fmt::format("{} ({})", printable(error.what()), help_hint(command));
}

}  // namespace rustload
