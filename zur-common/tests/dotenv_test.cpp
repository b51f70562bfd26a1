/*
 * Checks how .env files are found, parsed and loaded into the process environment. Most tests are
 * tables of cases: a case presets variables, writes a file into a fresh directory, loads it and
 * compares the environment with what is wanted. The environment is shared by the whole process and
 * the tests don't clean it up, so names carry a prefix made anew for each case. The last test runs
 * the parser alone, on a map of its own instead of the environment.
 */
#include "zur-common/dotenv.hpp"
#include "zur-common/testing/scratch.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zur_common::load_dotenv;

using TempDir = zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

// Keeps an unset variable (nullopt) apart from one set to the empty string, a difference the cases
// rely on.
std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Every case gets its own variable names: "@" in a text stands for a prefix
// unique to the case, so cases never see each other's variables.
std::string unique_prefix() {
  // The counter separates cases within one process and the process id separates processes, giving
  // names such as ZUR_DOTENV_T41_0_ and then ZUR_DOTENV_T41_1_.
  static int counter = 0;
  return "ZUR_DOTENV_T" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_";
}
// Replaces each "@" with the prefix: with the prefix P_, "@B=${@A}" becomes "P_B=${P_A}". There is
// no escape, so a case can't hold a literal "@".
std::string expand(const std::string& text, const std::string& prefix) {
  std::string out;
  for (char c : text) {
    if (c == '@') {
      out += prefix;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Names and values in preset and want, like the file text, are written with "@" and expanded when
// the case runs.
struct Case {
  const char* name;
  std::map<std::string, std::string> preset;  // set before loading
  std::string file;
  std::map<std::string, std::optional<std::string>> want;  // nullopt: left unset
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = unique_prefix();
    for (const auto& [k, v] : c.preset) ::setenv(expand(k, prefix).c_str(), expand(v, prefix).c_str(), 1);
    TempDir dir;
    write_text(dir.path() / ".env", expand(c.file, prefix));
    // The path is returned even when loading stops at a malformed line, so the malformed cases can
    // share this check.
    EXPECT_EQ(load_dotenv(dir.path()), dir.path() / ".env");
    for (const auto& [k, v] : c.want) {
      // Only a present value is expanded; nullopt stays nullopt and so demands that the variable
      // is unset.
      std::optional<std::string> want = v ? std::optional<std::string>(expand(*v, prefix)) : std::nullopt;
      EXPECT_EQ(env(expand(k, prefix)), want) << k;
    }
  }
}

TEST(Dotenv, ReadsTheValueForms) {
  // In the first case the blanks around @C's value are dropped but the two inside it stay. A hash
  // starts a comment only after a blank, so a#b and a value that begins with #x keep theirs.
  run_cases({
      {"plain lines, comments and export",
       {},
       "# leading comment\n\n   \n@A=hello\nexport @B=2\n  @C = spaced  out  \n\t# indented comment\n@D=\n@E.x=dotted\n",
       {{"@A", "hello"}, {"@B", "2"}, {"@C", "spaced  out"}, {"@D", ""}, {"@E.x", "dotted"}}},
      {"inline comments need a blank before the hash",
       {},
       "@A=value # note\n@B=a#b\n@C= # only a comment\n@D=#x\n",
       {{"@A", "value"}, {"@B", "a#b"}, {"@C", ""}, {"@D", "#x"}}},
      {"single quotes are literal",
       {{"@HOME", "home"}},
       "@A='$@HOME ${@HOME} \\n # kept'\n@B='two\nlines' # c\n@C=''\n",
       {{"@A", "$@HOME ${@HOME} \\n # kept"}, {"@B", "two\nlines"}, {"@C", ""}}},
      {"double quotes take escapes and span lines",
       {},
       "@A=\"a\\nb \\\"q\\\" back\\\\slash \\$ # not a comment\"\n@B=\"first\nsecond\"   # c\n@C=\"\"\n",
       {{"@A", "a\nb \"q\" back\\slash $ # not a comment"}, {"@B", "first\nsecond"}, {"@C", ""}}},
      {"CRLF line ends",
       {},
       "@A=one\r\n@B='two'\r\n\r\n# c\r\n@C=\"three\"\r\n",
       {{"@A", "one"}, {"@B", "two"}, {"@C", "three"}}},
      {"last line without a newline", {}, "@A=end", {{"@A", "end"}}},
  });
}

TEST(Dotenv, SubstitutesEarlierAndEnvironmentVariables) {
  // A bare reference ends at the first character that can't belong to its name: $@A-x and $@A.bak
  // both read @A, though a key itself may contain a dot. An unset name gives empty text, and a
  // dollar with no name after it, as in $5, stays literal. In the second case the later @B=second
  // has no effect, because @B is already in the environment by then.
  run_cases({
      {"braced and bare references",
       {{"@ENV", "from-env"}},
       "@A=base\n@B=${@A}/dir\n@C=\"$@A-x $@ENV\"\n@D=$@A.bak\n@E=[$@NOT_SET]\n@F=cost $5 and $\n",
       {{"@B", "base/dir"}, {"@C", "base-x from-env"}, {"@D", "base.bak"}, {"@E", "[]"}, {"@F", "cost $5 and $"}}},
      {"the environment wins over the file, also in references",
       {{"@A", "env"}},
       "@A=file\n@B=${@A}\n@B=second\n",
       {{"@A", "env"}, {"@B", "env"}}},
  });
}

TEST(Dotenv, StopsAtTheFirstMalformedLine) {
  // Quoted values may span lines, so an unterminated quote also takes in the @B line that follows
  // it; still nothing of it may be assigned.
  const std::vector<std::string> malformed = {
      "not an assignment",
      "1KEY=x",
      "=x",
      "@BAD-NAME=x",
      "@X=\"unterminated",
      "@X='unterminated",
      "@X=\"closed\" trailing",
      "@X='closed'trailing",
      "@X=\"bad \\q escape\"",
      "@X=${@A",
      "@X=${}",
      "export @X",
  };
  std::vector<Case> cases;
  // The loop must bind by reference: the case keeps the pointer from c_str(), which is valid only
  // while the string in malformed lives.
  for (const std::string& line : malformed) {
    // What comes before the bad line stays set, while the bad line and all that follows have no
    // effect.
    cases.push_back(Case{line.c_str(), {}, "@A=before\n" + line + "\n@B=after\n",
                         {{"@A", "before"}, {"@B", std::nullopt}, {"@X", std::nullopt}}});
  }
  run_cases(cases);
}

TEST(Dotenv, FindsTheNearestFileUpwards) {
  TempDir root;
  const std::string prefix = unique_prefix();
  fs::create_directories(root.path() / "a" / "b" / "c");
  write_text(root.path() / ".env", prefix + "OUTER=outer\n");
  write_text(root.path() / "a" / ".env", prefix + "INNER=inner\n");
  fs::create_directories(root.path() / "a" / "b" / ".env");  // a directory, not a file: skipped

  // The search starts in c, which has no .env, passes the directory of that name in b and stops at
  // a. The outer file is not merged in, so OUTER remains unset.
  EXPECT_EQ(load_dotenv(root.path() / "a" / "b" / "c"), root.path() / "a" / ".env");
  EXPECT_EQ(env(prefix + "INNER"), "inner");
  EXPECT_EQ(env(prefix + "OUTER"), std::nullopt);

  // A relative start with a trailing separator resolves against the working
  // directory; the default start is the working directory itself.
  const fs::path saved = fs::current_path();
  // The working directory belongs to the whole process. The checks up to its restoring are EXPECT,
  // not ASSERT, so a failed one can't return early and leave later tests in the wrong directory.
  fs::current_path(root.path() / "a" / "b");
  EXPECT_EQ(load_dotenv(fs::path("c/")), root.path() / "a" / ".env");
  fs::current_path(root.path());
  EXPECT_EQ(load_dotenv(), root.path() / ".env");
  fs::current_path(saved);
  // Set by the load from the root directory just above; the earlier loads stopped at the inner
  // file.
  EXPECT_EQ(env(prefix + "OUTER"), "outer");
}

TEST(Dotenv, NoFileIsNoError) {
  TempDir root;
  bool ancestor_has_one = false;
  // The parent of the root directory is the root itself, so the loop needs its own end: for /tmp/x
  // it looks in /tmp/x, /tmp and /, testing each before the break.
  for (fs::path p = root.path(); ; p = p.parent_path()) {
    if (fs::exists(p / ".env")) ancestor_has_one = true;
    if (!p.has_relative_path()) break;
  }
  if (ancestor_has_one) GTEST_SKIP() << "a .env above the temporary directory";
  EXPECT_EQ(load_dotenv(root.path()), std::nullopt);
  // A start directory that doesn't exist is no error either.
  EXPECT_EQ(load_dotenv(root.path() / "missing" / "dir"), std::nullopt);
}

// The parser alone works on the caller's variables: substitutions ask the
// lookup, see earlier assignments through it, and nothing reaches the
// process environment.
TEST(Dotenv, ParsesOnTheCallersVariablesWithoutTouchingTheEnvironment) {
  const std::string prefix = unique_prefix();
  // The transparent comparison lets the lookup search by string_view without building a string.
  std::map<std::string, std::string, std::less<>> variables{{"HOME", "/home/x"}};
  std::vector<std::pair<std::string, std::string>> assigned;
  std::vector<std::string> looked_up;
  zur_common::parse_dotenv(
      expand("@A=$HOME/a\n@B=\"${@A}-$@UNSET\"\n@C='$@A'\nbad line\n@D=after\n", prefix),
      [&](std::string_view name) -> std::optional<std::string> {
        // Recorded in order, so the test can tell which names the parser asked for and when.
        looked_up.emplace_back(name);
        auto it = variables.find(name);
        return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
      },
      [&](std::string_view key, std::string_view value) {
        assigned.emplace_back(key, value);
        // Storing the value here is what lets the later ${@A} find it; the parser is given no
        // other way to see it.
        variables.emplace(std::string(key), std::string(value));
      });
  // @B ends in a bare hyphen because UNSET was not found, @C keeps its dollar as single quotes are
  // literal, and @D is absent because parsing stopped at the bad line.
  const std::vector<std::pair<std::string, std::string>> want = {
      {prefix + "A", "/home/x/a"}, {prefix + "B", "/home/x/a-"}, {prefix + "C", "$" + prefix + "A"}};
  EXPECT_EQ(assigned, want);
  // Only referenced names are looked up: not the keys being assigned, and not the one inside
  // single quotes.
  EXPECT_EQ(looked_up, (std::vector<std::string>{"HOME", prefix + "A", prefix + "UNSET"}));
  EXPECT_EQ(env(prefix + "A"), std::nullopt);
}

}  // namespace
