/*
 * Runs zurcc and zur-objdump as child processes on small sources in a scratch directory, and
 * examines the bootloader image directly. A successful compile writes out.gp, from which
 * zur-objdump then extracts the object and its metadata for comparison with the command line. The
 * refusal tests check that bad input gives a fixed exit code, a message on standard error and
 * nothing on standard output. The bootloader tests read the installed ELF file and the bytes from
 * build_bootloader(), which must be identical.
 */
#include <elf.h>
#include <gelf.h>
#include <libelf.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "sdk_fixture.hpp"
#include "zur-elf/object_summary.hpp"
#include "zur-sim/sdk/bootloader.hpp"
#include "zur-sim/sdk/native_entry.hpp"

namespace zur_sim::sdk {
namespace {

using namespace testing;

// Copies by length, so the zero bytes inside an extracted ELF object survive.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Compiles a source through the tool and returns the extracted object.
struct Compiled {
  // Exit code and captured output of each step. The object itself is the standard output of
  // extract.
  ToolRun compile, extract, metadata;
};

// The arguments must name out.gp in the same scratch directory as the output. All three tools run
// even if the compile fails, so callers check compile.exit_code before using the other two
// results.
Compiled compile_through_tools(const fs::path& scratch, const std::vector<std::string>& arguments) {
  Compiled c;
  c.compile = run_tool("zurcc", arguments, scratch);
  c.extract = run_tool("zur-objdump", {"extract", "zur21", (scratch / "out.gp").native()}, scratch);
  c.metadata = run_tool("zur-objdump", {"metadata", "zur21", (scratch / "out.gp").native()}, scratch);
  return c;
}

TEST(Zurcc, AcceptsTheDriversCommandLineAndAnyDefineValue) {
  ScratchDir scratch;
  // The included file is found through the -I option. Its macro contains another one, so ${SCALED}
  // has to expand in two steps, to s_${ATTENTION_SCALE} and then to s_0.125.
  write_text(scratch.path() / "inc/names.inc", "#define SCALED s_${ATTENTION_SCALE}\n");
  // FLAG has no value and EMPTY an empty one, yet both count as defined: the #ifdef block is kept
  // and the #error under #ifndef EMPTY is skipped. `${EMPTY}0x10` leaves the plain number 0x10.
  write_text(scratch.path() / "src/k.S",
             "// a kernel\n#include \"names.inc\"\n#ifdef FLAG\nroutine k_${ATTENTION_SCALE_BITS}\n"
             "#ifndef EMPTY\n  #error EMPTY is defined\n#endif\n  call ${SCALED}\n  return\nend\n#endif\n"
             "routine ${SCALED}\n  word ${EMPTY}0x10\n  return\nend\n");
  // Values with dollar signs, commas, dots and exponents must arrive unchanged. WORKER_ARGUMENTS
  // and FLOAT are not used by the source and matter only for the descriptor check.
  const std::vector<std::string> defines{"-DWORKER_ARGUMENTS=$m3,$m4,$m2", "-DATTENTION_SCALE=0.125",
                                         "-DATTENTION_SCALE_BITS=0x3e000000", "-DFLAG", "-DEMPTY=",
                                         "-DFLOAT=1.5e-3"};
  std::vector<std::string> arguments{"--target", "zur21", "-O2", "-I" + (scratch.path() / "inc").native()};
  arguments.insert(arguments.end(), defines.begin(), defines.end());
  arguments.insert(arguments.end(), {(scratch.path() / "src/k.S").native(), "-o", (scratch.path() / "out.gp").native()});
  Compiled c = compile_through_tools(scratch.path(), arguments);
  ASSERT_EQ(c.compile.exit_code, 0) << c.compile.err;
  EXPECT_EQ(c.compile.out, "") << "zurcc prints nothing on standard output";
  EXPECT_EQ(c.compile.err, "");
  ASSERT_EQ(c.extract.exit_code, 0) << c.extract.err;

  auto summary = zur_elf::inspect_object(bytes_of(c.extract.out));
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->defined_symbols, (std::vector<std::string>{"k_0x3e000000", "s_0.125"}));
  // The call to ${SCALED} names a routine defined later in the same source, so it leaves no
  // undefined symbol.
  EXPECT_EQ(summary->undefined_symbols, std::vector<std::string>{});
  EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{4, 8}));
  // ElementsAre fixes the order as well as the names: one text section per routine in source
  // order, and later one relocation section for each.
  EXPECT_THAT(summary->sections, ::testing::ElementsAre(".text.k_0x3e000000", ".text.s_0.125", ".rodata.zur.native",
                                                        ".rela.text.k_0x3e000000", ".rela.text.s_0.125", ".symtab",
                                                        ".strtab", ".shstrtab"));

  // The build descriptor carries the source name and every define verbatim.
  std::string descriptor = "k.S";
  // Appended as single characters because a string literal would end at the zero byte. The
  // expected bytes are k.S, -O2 and the defines in command-line order, separated by zero bytes.
  // The source directory, the include path and the target do not appear among them.
  descriptor += '\0';
  descriptor += "-O2";
  for (const auto& d : defines) {
    descriptor += '\0';
    descriptor += d;
  }
  // One zero byte ends the last define and the second ends the list.
  descriptor += std::string(2, '\0');
  EXPECT_NE(c.extract.out.find(descriptor), std::string::npos);

  ASSERT_EQ(c.metadata.exit_code, 0) << c.metadata.err;
  EXPECT_THAT(c.metadata.out, ::testing::HasSubstr("\"build_arguments\": [\n    \"-O2\",\n    \"-DWORKER_ARGUMENTS=$m3,$m4,$m2\","));
  EXPECT_THAT(c.metadata.out, ::testing::HasSubstr("\"defined_symbols\": [\n    \"k_0x3e000000\",\n    \"s_0.125\"\n  ]"));
}

TEST(Zurcc, RefusesBadCommandLinesAndSources) {
  ScratchDir scratch;
  const fs::path source = scratch.path() / "k.S";
  const fs::path out = scratch.path() / "out.gp";
  write_text(source, "routine k\n  return\nend\n");
  // Writes a source and returns its path, so that each case can hold its text in place. All of
  // these files exist before the first tool run.
  auto source_with = [&](const std::string& name, const std::string& text) {
    write_text(scratch.path() / name, text);
    return (scratch.path() / name).native();
  };
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--target", "zur20", source, "-o", out}, "unsupported target zur20"},
      {{source, "-o", out}, "missing --target"},
      {{"--target", "zur21", source}, "missing -o output"},
      {{"--target", "zur21", "-o", out}, "missing source file"},
      {{"--target", "zur21", "-x", source, "-o", out}, "unknown option -x"},
      {{"--target", "zur21", source, source, "-o", out}, "more than one source file"},
      {{"--target", "zur21", "-D=1", source, "-o", out}, "invalid macro name in -D=1"},
      {{"--target", "zur21", source_with("u.S", "routine ${NOPE}\nend\n"), "-o", out}, "u.S:1: undefined macro `NOPE`"},
      {{"--target", "zur21", source_with("e.S", "\n#error needs ${X}\n"), "-DX=JOB", "-o", out}, "e.S:2: #error needs JOB"},
      {{"--target", "zur21", source_with("d.S", "routine a\nend\nroutine a\nend\n"), "-o", out}, "duplicate symbol a"},
      {{"--target", "zur21", source_with("s.S", "routine a\n  jump .nowhere\nend\n"), "-o", out},
       "undefined local label a.nowhere"},
      {{"--target", "zur21", source_with("x.S", "routine a\n  frobnicate\nend\n"), "-o", out},
       "x.S:2: unknown statement `frobnicate`"},
      {{"--target", "zur21", source_with("i.S", "#ifdef A\nroutine a\nend\n"), "-o", out}, "unterminated #ifdef"},
      {{"--target", "zur21", source_with("n.S", "#include \"absent.inc\"\n"), "-o", out},
       "n.S:1: cannot find include file \"absent.inc\""},
      {{"--target", "zur21", source_with("c.S", "#include \"c.S\"\n"), "-o", out}, "include nesting too deep"},
  };
  for (const Case& c : cases) {
    ToolRun run = run_tool("zurcc", c.arguments, scratch.path());
    // run_tool reports -1 when the tool cannot start or is killed by a signal, so requiring 1
    // tells a refusal from a crash.
    EXPECT_EQ(run.exit_code, 1) << c.error;
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, ::testing::HasSubstr(c.error));
    // All cases share one output path, so this also shows that no earlier case left a file there.
    EXPECT_FALSE(fs::exists(out)) << c.error;
  }
}

TEST(ZurObjdump, RefusesBadRequests) {
  ScratchDir scratch;
  write_text(scratch.path() / "bad.gp", "not an archive");
  // In order: an unknown command, an unsupported target, a file that is no archive, a missing file
  // and a missing operand. Each run's output is copied into its ToolRun before the next run
  // overwrites the capture files.
  const ToolRun runs[] = {
      run_tool("zur-objdump", {"disassemble", "zur21", (scratch.path() / "bad.gp").native()}, scratch.path()),
      run_tool("zur-objdump", {"extract", "zur20", (scratch.path() / "bad.gp").native()}, scratch.path()),
      run_tool("zur-objdump", {"extract", "zur21", (scratch.path() / "bad.gp").native()}, scratch.path()),
      run_tool("zur-objdump", {"metadata", "zur21", (scratch.path() / "none.gp").native()}, scratch.path()),
      run_tool("zur-objdump", {"extract", "zur21"}, scratch.path()),
  };
  for (const ToolRun& run : runs) {
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, ::testing::StartsWith("zur-objdump: error: "));
  }
}

TEST(Bootloader, IsOneSmallLoadSegmentAtTheTileMemoryBase) {
  const std::string file = read_text(sdk_dir() / "bin/zur/tile_bootloader_cc_zur21.elf");
  // The header is copied out of the file below, so the file must be at least that long.
  ASSERT_GE(file.size(), sizeof(Elf32_Ehdr));
  Elf32_Ehdr e;
  std::memcpy(&e, file.data(), sizeof e);
  EXPECT_EQ(std::memcmp(e.e_ident, ELFMAG, SELFMAG), 0);
  EXPECT_EQ(e.e_ident[EI_CLASS], ELFCLASS32);
  EXPECT_EQ(e.e_ident[EI_DATA], ELFDATA2LSB);
  EXPECT_EQ(e.e_machine, 248);
  ASSERT_EQ(e.e_phnum, 1);
  Elf32_Phdr p;
  std::memcpy(&p, file.data() + e.e_phoff, sizeof p);
  EXPECT_EQ(p.p_type, PT_LOAD);
  EXPECT_EQ(p.p_vaddr, 0x4C000u);
  EXPECT_GT(p.p_memsz, 0u);
  EXPECT_LE(p.p_filesz, 4096u);
  // Checked before the first word is read from the segment's file offset.
  ASSERT_LE(p.p_offset + p.p_filesz, file.size());
  std::uint32_t first = 0;
  std::memcpy(&first, file.data() + p.p_offset, 4);
  // The bootloader starts with the same marker as the runtime routines and kernels.
  EXPECT_EQ(first, kNativeEntryMarker);
  // The installed file must match byte for byte what build_bootloader() returns in this process,
  // so its result may not vary between calls.
  EXPECT_EQ(file, std::string(reinterpret_cast<const char*>(build_bootloader().data()), build_bootloader().size()));
}

TEST(Bootloader, SectionHeadersAgreeWithTheLoadSegment) {
  std::vector<std::uint8_t> file = build_bootloader();
  // libelf requires this version call before any other use of the library.
  ASSERT_NE(elf_version(EV_CURRENT), EV_NONE);
  // libelf works on this buffer in place, so the vector must stay alive and unchanged in size
  // until elf_end.
  Elf* elf = elf_memory(reinterpret_cast<char*>(file.data()), file.size());
  ASSERT_NE(elf, nullptr);
  GElf_Phdr segment;
  ASSERT_NE(gelf_getphdr(elf, 0, &segment), nullptr);
  // Every allocated section lies at the address its file bytes are loaded to.
  int allocated = 0;
  // Starting from a null section, elf_nextscn skips the reserved section 0.
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr section;
    ASSERT_NE(gelf_getshdr(scn, &section), nullptr);
    if ((section.sh_flags & SHF_ALLOC) == 0) {
      EXPECT_EQ(section.sh_addr, 0u);
      continue;
    }
    ++allocated;
    EXPECT_GE(section.sh_offset, segment.p_offset);
    EXPECT_LE(section.sh_offset + section.sh_size, segment.p_offset + segment.p_filesz);
    // A section 0x20 bytes after the segment's file offset must have an address 0x20 above the
    // segment's address.
    EXPECT_EQ(section.sh_addr, segment.p_vaddr + (section.sh_offset - segment.p_offset));
  }
  // Also makes sure that the loop met an allocated section, since the checks above would otherwise
  // pass without testing anything.
  EXPECT_EQ(allocated, 1);
  elf_end(elf);
}

}  // namespace
}  // namespace zur_sim::sdk
