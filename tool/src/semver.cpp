/*
 * Decides whether a version satisfies a comma-separated requirement. meets splits the requirement
 * and hands the pieces to meets_one, which strips the operator, reads the rest with parse_partial
 * and reduces the operator to one or two calls of compare. Comparing just the parts that were
 * written is what makes short forms such as 1.2 work. parse_version uses the same reader but
 * insists on three numbers.
 */
#include "semver.h"

#include <charconv>
#include <vector>

namespace rustload {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// A comparator's version, whose minor and patch may be left out or be wildcards.
struct Partial {
  long long part[3] = {0, 0, 0};
  int given = 0;  // how many of major, minor, patch are numbers
  bool wildcard = false;  // 1.2.*: the parts left out may be anything
  std::string pre;
};

std::optional<Partial> parse_partial(std::string_view text) {
  Partial partial;
  // The build part goes first, so that the dash in 1.0.87+build-2 is not taken for the start of a
  // pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    partial.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  for (int index = 0; index < 3 && !text.empty(); ++index) {
    std::string_view piece = text.substr(0, text.find('.'));
    text.remove_prefix(std::min(text.size(), piece.size() + 1));
    if (piece == "*" || piece == "x" || piece == "X") {
      partial.wildcard = true;
      break;
    }
    long long number = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
    // Refuses an empty piece, as in 1..2, letters after the digits, and a number too large for
    // long long.
    if (error != std::errc() || end != piece.data() + piece.size() || piece.empty()) return std::nullopt;
    partial.part[index] = number;
    partial.given = index + 1;
  }
  return partial;
}

// -1, 0, 1 for version against the partial one, on the parts that are given.
int compare(const Version& version, const Partial& partial, int parts) {
  const long long mine[3] = {version.major, version.minor, version.patch};
  for (int index = 0; index < parts; ++index)
    if (mine[index] != partial.part[index]) return mine[index] < partial.part[index] ? -1 : 1;
  // With fewer than three parts compared, the pre-release has no say in the result.
  if (parts == 3 && version.pre != partial.pre) {
    if (version.pre.empty()) return 1;  // a release comes after its pre-releases
    if (partial.pre.empty()) return -1;
    return version.pre < partial.pre ? -1 : 1;
  }
  return 0;
}

bool meets_one(const Version& version, std::string_view comparator) {
  comparator = trimmed(comparator);
  std::string op;
  while (!comparator.empty() && std::string_view("=<>^~").find(comparator.front()) != std::string_view::npos) {
    op += comparator.front();
    comparator.remove_prefix(1);
  }
  comparator = trimmed(comparator);
  // A bare * takes any release but no pre-release; an operator with no version after it is not
  // met.
  if (comparator.empty() || comparator == "*") return op.empty() && version.pre.empty();
  auto partial = parse_partial(comparator);
  if (!partial) return false;
  // A pre-release meets only a comparator that names one of the same major, minor and patch.
  if (!version.pre.empty()) {
    if (partial->pre.empty() || partial->given < 3) return false;
    Partial numbers = *partial;
    // With the same pre-release on both sides, compare judges the numbers alone: 1.0.0-beta can
    // meet >=1.0.0-alpha, but 1.0.1-beta cannot.
    numbers.pre = version.pre;
    if (compare(version, numbers, 3) != 0) return false;
  }
  const int given = partial->given;
  // 1.2.* is =1.2.
  if (partial->wildcard && op.empty()) return compare(version, *partial, given) == 0;
  if (op == "=") return compare(version, *partial, given) == 0;
  // On the written parts alone 1.2.5 equals 1.2, so >1.2 starts at 1.3.0 and <=1.2 still takes
  // 1.2.9.
  if (op == ">") return compare(version, *partial, given) > 0;
  if (op == ">=") return compare(version, *partial, given) >= 0;
  if (op == "<") return compare(version, *partial, given) < 0;
  if (op == "<=") return compare(version, *partial, given) <= 0;
  if (op == "~") {
    // ~1.2.3: >=1.2.3, <1.3.0; ~1: >=1.0.0, <2.0.0
    if (compare(version, *partial, given) < 0) return false;
    return compare(version, *partial, given >= 2 ? 2 : 1) == 0;
  }
  if (op.empty() || op == "^") {
    if (compare(version, *partial, given) < 0) return false;
    // The leftmost non-zero part given stays the same: ^1.2 is <2, ^0.2 is <0.3, ^0.0.3 is =0.0.3.
    int fixed = 1;
    // ^0.0 fixes two parts, so 0.0.7 meets it and 0.1.0 does not; ^0 fixes one and takes 0.9.0.
    if (partial->part[0] == 0 && given >= 2) fixed = (partial->part[1] == 0 && given >= 3) ? 3 : 2;
    if (partial->part[0] == 0 && given == 2 && partial->part[1] == 0) fixed = 2;
    return compare(version, *partial, fixed) == 0;
  }
  return false;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  auto partial = parse_partial(trimmed(text));
  // 1.2 and 1.* can stand in a requirement but are not versions, and give nothing.
  if (!partial || partial->given != 3) return std::nullopt;
  return Version{partial->part[0], partial->part[1], partial->part[2], partial->pre};
}

bool meets(const Version& version, std::string_view requirement) {
  if (trimmed(requirement).empty()) return false;
  while (true) {
    auto comma = requirement.find(',');
    // Every piece must be met: for ">=1.2, <2" the version 2.1.0 passes the first and fails the
    // second. With no comma left, substr takes the rest.
    if (!meets_one(version, requirement.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    requirement.remove_prefix(comma + 1);
  }
}

}  // namespace rustload
