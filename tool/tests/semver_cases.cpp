// Whether a version meets a cargo requirement, for a table of cases as cargo decides them:
// each line printed, and the exit status says whether every one agreed.
#include "semver.h"

#include <cstdio>

int main() {
  struct Case {
    const char* version;
    const char* requirement;
    bool meets;
  };
  const Case cases[] = {
      // Caret, written or not: the leftmost non-zero part stays.
      {"1.0.87", "^1.0", true}, {"1.0.87", "1.0.999", false}, {"1.0.87", "^1.0.999", false},
      {"1.9.0", "1", true}, {"2.0.0", "^1.2", false}, {"0.2.139", "^0.2", true},
      {"0.3.6", "^0.2", false}, {"0.0.3", "^0.0.3", true}, {"0.0.4", "^0.0.3", false},
      {"0.0.9", "^0.0", true}, {"0.1.0", "^0.0", false}, {"0.9.0", "0", true},
      // Exact requirements are compared too.
      {"0.3.6", "=0.3.2", false}, {"0.3.2", "=0.3.2", true}, {"0.3.9", "=0.3", true}, {"0.4.0", "=0.3", false},
      // Tilde: patch updates (or minor ones, given the major alone).
      {"1.2.9", "~1.2.3", true}, {"1.3.0", "~1.2.3", false}, {"1.2.2", "~1.2.3", false}, {"1.9.0", "~1", true},
      // Comparisons, and several at once.
      {"1.5.0", ">=1.2, <2", true}, {"2.0.0", ">=1.2, <2", false}, {"1.1.9", ">=1.2, <2", false},
      {"1.2.0", ">1.1", true}, {"1.1.5", ">1.1", false}, {"1.1.5", "<=1.1", true},
      // Wildcards.
      {"3.4.5", "*", true}, {"1.2.7", "1.2.*", true}, {"1.3.0", "1.2.*", false}, {"1.0.0", "1.x", true},
      // A pre-release meets only a requirement that names one of its version.
      {"1.0.0-beta.2", "^1.0.0-beta.1", true}, {"1.0.0-beta.1", "^1.0", false}, {"1.0.0", ">=1.0.0-rc.1", true},
      // What it cannot read is not met.
      {"1.0.0", "", false}, {"1.0.0", "^one", false},
  };
  int wrong = 0;
  for (const Case& entry : cases) {
    auto version = rustload::parse_version(entry.version);
    bool met = version && rustload::meets(*version, entry.requirement);
    bool right = met == entry.meets;
    std::printf("%s: %s %s \"%s\"\n", right ? "ok" : "WRONG", entry.version, met ? "meets" : "does not meet",
                entry.requirement);
    wrong += !right;
  }
  std::printf("%d of %zu cases as cargo decides them\n", static_cast<int>(sizeof cases / sizeof cases[0]) - wrong,
              sizeof cases / sizeof cases[0]);
  return wrong == 0 ? 0 : 1;
}
