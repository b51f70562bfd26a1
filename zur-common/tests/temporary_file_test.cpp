// Temporaries beside a target: the form of their name, and which leftovers
// of writers that are gone are removed (never through a link).
#include "zur-common/temporary_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zur-common/testing/processes.hpp"
#include "zur-common/testing/scratch.hpp"

namespace temporary_file_test {
namespace {

namespace fs = std::filesystem;
using zur_common::Leftovers;
using zur_common::parse_temporary_name;
using zur_common::remove_gone_writers_temporaries;
using zur_common::temporary_name;
using zur_common::testing::directory_entries;
using zur_common::testing::ended_process_id;
using zur_common::testing::LiveProcess;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

TEST(TemporaryFile, NamesTellTheirTargetAndWriter) {
  EXPECT_EQ(temporary_name("p.zurexe", 4242, 7), ".p.zurexe.4242.7.tmp");
  struct Case {
    std::string name;
    std::optional<std::pair<std::string, pid_t>> parsed;
  };
  const Case cases[] = {
      {".p.zurexe.4242.7.tmp", std::pair<std::string, pid_t>{"p.zurexe", 4242}},
      {".kernel.gp.1.4294967295.tmp", std::pair<std::string, pid_t>{"kernel.gp", 1}},
      {".build.12.0.tmp", std::pair<std::string, pid_t>{"build", 12}},
      {"..12.0.tmp", std::pair<std::string, pid_t>{"", 12}},
      {"p.zurexe.4242.7.tmp", std::nullopt},
      {".p.zurexe.4242.7.tm", std::nullopt},
      {".p.zurexe.4242.tmp", std::nullopt},
      {".p.zurexe.0.7.tmp", std::nullopt},
      {".p.zurexe.2147483648.7.tmp", std::nullopt},
      {".p.zurexe.42a.7.tmp", std::nullopt},
      {".p.zurexe.4242..tmp", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_temporary_name(c.name);
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->target, c.parsed->first);
    EXPECT_EQ(parsed->writer, c.parsed->second);
  }
}

// Only what the rule names goes: a dead writer's temporaries of the target
// (a temporary directory with what it holds, where asked), never a live
// writer's, another target's, this process's unless asked, a name that only
// looks like one, nor what a link leads to.
TEST(TemporaryFile, OnlyGoneWritersLeftoversAreRemoved) {
  const pid_t dead = ended_process_id();
  const LiveProcess live;
  const std::string d = std::to_string(dead), l = std::to_string(live.get()), me = std::to_string(::getpid());
  struct Case {
    const char* name;
    Leftovers which;
    std::vector<std::string> left;
  };
  const std::vector<std::string> all{".build." + d + ".1.tmp", ".other." + d + ".1.tmp",  ".out." + d + ".1.tmp",
                                     ".out." + d + ".2.tmp",   ".out." + l + ".1.tmp",    ".out." + me + ".1.tmp",
                                     ".out.x.1.tmp",           "elsewhere",               "out"};
  const Case cases[] = {
      {"the writer's rule: its own target, dead writers only",
       Leftovers{.target = "out", .runners_only = true},
       {".build." + d + ".1.tmp", ".other." + d + ".1.tmp", ".out." + l + ".1.tmp", ".out." + me + ".1.tmp",
        ".out.x.1.tmp", "elsewhere", "out"}},
      {"the cache's rule: every target, this process too, directories too",
       Leftovers{.target = std::nullopt, .runners_only = false, .this_process_too = true, .directories = true},
       {".out." + l + ".1.tmp", ".out.x.1.tmp", "elsewhere", "out"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const fs::path dir = scratch.path() / "dir";
    for (const std::string& name : all) {
      if (name.starts_with(".build.")) {
        write_text(dir / name / "kernel.gp", "part");
      } else {
        write_text(dir / name, "part");
      }
    }
    // A dead writer's name that is a link: the link goes, never what it leads to.
    write_text(scratch.path() / "important" / (".out." + d + ".9.tmp"), "private");
    fs::create_symlink(scratch.path() / "important", dir / (".other." + d + ".9.tmp"));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    remove_gone_writers_temporaries(fd, c.which);
    ::close(fd);
    std::vector<std::string> left = c.left;
    if (!c.which.target) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / (".other." + d + ".9.tmp"))));
    } else {
      left.push_back(".other." + d + ".9.tmp");
      std::sort(left.begin(), left.end());
    }
    EXPECT_EQ(directory_entries(dir), left);
    EXPECT_EQ(directory_entries(scratch.path() / "important"), std::vector<std::string>{".out." + d + ".9.tmp"});
  }
}

// In a directory others write to, only the runner's own leftovers go when
// the rule says so; another user's stay, whoever's process ended.
TEST(TemporaryFile, AnotherUsersLeftoversStayUnlessTheRuleTakesThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to other users needs a root test process";
  const std::string d = std::to_string(ended_process_id());
  ScratchDir scratch;
  const fs::path theirs = scratch.path() / (".out." + d + ".1.tmp");
  const fs::path mine = scratch.path() / (".out." + d + ".2.tmp");
  write_text(theirs, "theirs");
  write_text(mine, "mine");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const int fd = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(remove_gone_writers_temporaries(fd, Leftovers{.target = "out", .runners_only = true}),
            std::vector<std::string>{mine.filename()});
  EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{theirs.filename()});
  EXPECT_EQ(remove_gone_writers_temporaries(fd, Leftovers{.target = "out", .runners_only = false}),
            std::vector<std::string>{theirs.filename()});
  ::close(fd);
}

}  // namespace
}  // namespace temporary_file_test
