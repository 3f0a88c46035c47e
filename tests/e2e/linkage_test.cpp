// What the two programs load at start-up, read from their ELF dynamic sections. The check must
// load the C library and nothing else: every shared library it names costs each run its
// relocations, and a quiet run, the common case, uses none of the TLS, IDN or C++ libraries
// that the sender needs. Needs no root.

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace quorvel::e2e {
namespace {

// The DT_NEEDED entries of a 64-bit ELF file, in order; adds a failure when the file is not one.
std::vector<std::string> needed_libraries(const std::string& path) {
  const std::string image = read_file(path);
  std::vector<std::string> names;
  Elf64_Ehdr header;
  if (image.size() < sizeof header || image.compare(0, SELFMAG, ELFMAG) != 0 ||
      image[EI_CLASS] != ELFCLASS64) {
    ADD_FAILURE() << path << " is not a 64-bit ELF file";
    return names;
  }
  std::memcpy(&header, image.data(), sizeof header);
  std::vector<Elf64_Phdr> loads;
  Elf64_Phdr dynamic{};
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    const std::size_t at = header.e_phoff + std::size_t{i} * header.e_phentsize;
    if (at + sizeof segment > image.size()) break;
    std::memcpy(&segment, image.data() + at, sizeof segment);
    if (segment.p_type == PT_LOAD) loads.push_back(segment);
    if (segment.p_type == PT_DYNAMIC) dynamic = segment;
  }
  // The string table is named by its address: find it in the file through the loaded segments.
  const auto file_offset = [&](Elf64_Addr address) -> std::size_t {
    for (const Elf64_Phdr& load : loads) {
      if (address >= load.p_vaddr && address < load.p_vaddr + load.p_filesz) {
        return load.p_offset + (address - load.p_vaddr);
      }
    }
    return image.size();
  };
  std::vector<Elf64_Xword> needed;
  Elf64_Addr strings = 0;
  for (std::size_t at = dynamic.p_offset;
       at + sizeof(Elf64_Dyn) <=
       std::min<std::size_t>(image.size(), dynamic.p_offset + dynamic.p_filesz);
       at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn entry;
    std::memcpy(&entry, image.data() + at, sizeof entry);
    if (entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_NEEDED) needed.push_back(entry.d_un.d_val);
    if (entry.d_tag == DT_STRTAB) strings = entry.d_un.d_ptr;
  }
  const std::size_t table = file_offset(strings);
  for (const Elf64_Xword name : needed) {
    if (table + name >= image.size()) {
      ADD_FAILURE() << path << ": a needed library's name lies outside the file";
      continue;
    }
    names.emplace_back(image.c_str() + table + name);
  }
  return names;
}

TEST(Linkage, TheCheckLoadsOnlyTheCLibrary) {
  std::set<std::string> allowed = {"libc.so.6", "ld-linux-x86-64.so.2"};
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers need the shared C++ runtime (the shipped build links it in).
  allowed.insert({"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libasan.so.8", "libubsan.so.1"});
#endif
  const std::vector<std::string> needed = needed_libraries(QUORVEL_BINARY);
  EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
  for (const std::string& library : needed) {
    EXPECT_TRUE(allowed.contains(library)) << "the check loads " << library;
  }
}

// The same reader finds the sender's libraries: the check's short list is not the reader's
// blindness.
TEST(Linkage, TheSenderLoadsTheTlsAndIdnLibraries) {
  const std::vector<std::string> needed = needed_libraries(QUORVEL_SENDER);
  for (const char* library : {"libssl.so.3", "libcrypto.so.3", "libidn2.so.0", "libc.so.6"}) {
    EXPECT_NE(std::find(needed.begin(), needed.end(), library), needed.end()) << library;
  }
}

// What a program's ELF file says about how it was hardened: the header's type, the dynamic
// section's flags, the program headers and the dynamic symbols it imports.
struct Hardening {
  bool pie = false;       // a position-independent executable (ET_DYN marked DF_1_PIE)
  bool relro = false;     // a PT_GNU_RELRO segment: relocations read-only after start-up
  bool bind_now = false;  // DF_BIND_NOW or DF_1_NOW: every symbol bound at start-up
  std::set<std::string> imports;
};

// Reads a 64-bit ELF file's hardening; adds a failure when the file is not one.
Hardening hardening_of(const std::string& path) {
  const std::string image = read_file(path);
  Hardening found;
  Elf64_Ehdr header;
  if (image.size() < sizeof header || image.compare(0, SELFMAG, ELFMAG) != 0 ||
      image[EI_CLASS] != ELFCLASS64) {
    ADD_FAILURE() << path << " is not a 64-bit ELF file";
    return found;
  }
  std::memcpy(&header, image.data(), sizeof header);
  const auto record = [&](std::size_t at, auto& out) {
    if (at > image.size() || image.size() - at < sizeof out) return false;
    std::memcpy(&out, image.data() + at, sizeof out);
    return true;
  };
  bool pie_flag = false;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    if (!record(header.e_phoff + std::size_t{i} * header.e_phentsize, segment)) break;
    if (segment.p_type == PT_GNU_RELRO) found.relro = true;
    if (segment.p_type != PT_DYNAMIC) continue;
    for (std::size_t at = segment.p_offset; at < segment.p_offset + segment.p_filesz;
         at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      if (!record(at, entry) || entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_BIND_NOW)) found.bind_now = true;
      if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_NOW)) found.bind_now = true;
      if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE)) pie_flag = true;
    }
  }
  found.pie = header.e_type == ET_DYN && pie_flag;
  // The imported symbols: the undefined entries of the dynamic symbol table, whose names are in
  // the section that its sh_link names.
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    if (!record(header.e_shoff + std::size_t{i} * header.e_shentsize, sections[i])) {
      ADD_FAILURE() << path << ": a section header lies outside the file";
      return found;
    }
  }
  for (const Elf64_Shdr& symbols : sections) {
    if (symbols.sh_type != SHT_DYNSYM || symbols.sh_link >= sections.size()) continue;
    const Elf64_Shdr& names = sections[symbols.sh_link];
    for (std::size_t at = symbols.sh_offset; at < symbols.sh_offset + symbols.sh_size;
         at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      if (!record(at, symbol)) break;
      if (symbol.st_shndx != SHN_UNDEF || symbol.st_name == 0) continue;
      if (names.sh_offset + symbol.st_name >= image.size()) break;
      found.imports.emplace(image.c_str() + names.sh_offset + symbol.st_name);
    }
  }
  return found;
}

// Both programs run as root, and the sender parses what the network sends: each is a PIE whose
// relocations are bound at start-up and then made read-only, with the stack protector and, in
// an optimised build, the C library's fortified calls. (The sanitizer build, which checks
// memory its own way, has none of these.)
TEST(Linkage, BothProgramsAreHardened) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build is not hardened";
#endif
  for (const char* program : {QUORVEL_BINARY, QUORVEL_SENDER}) {
    SCOPED_TRACE(program);
    const Hardening found = hardening_of(program);
    EXPECT_TRUE(found.pie);
    EXPECT_TRUE(found.relro);
    EXPECT_TRUE(found.bind_now);
    EXPECT_TRUE(found.imports.contains("__stack_chk_fail"));
#if defined(_FORTIFY_SOURCE) && _FORTIFY_SOURCE > 0
    // The tests are compiled with the programs' flags: fortified here means fortified there.
    EXPECT_TRUE(std::any_of(found.imports.begin(), found.imports.end(), [](const std::string& s) {
      return s.starts_with("__") && s.ends_with("_chk") && s != "__stack_chk_fail";
    })) << "no fortified C library call is imported";
#endif
  }
}

}  // namespace
}  // namespace quorvel::e2e
