// How the two programs are linked and hardened, read from their ELF files. The check is a
// static PIE: it names no shared library and has no dynamic loader, so a run binds nothing at
// start-up, and it carries none of the TLS or IDN code that the sender needs. The sender loads
// the system's C library, OpenSSL and libidn2. Needs no root.

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace quorvel::e2e {
namespace {

// What a program's ELF file says about how it was linked and hardened.
struct ElfFacts {
  bool pie = false;                 // a position-independent executable (ET_DYN marked DF_1_PIE)
  bool interpreter = false;         // PT_INTERP: a dynamic loader runs before the program
  bool relro = false;               // a PT_GNU_RELRO segment: relocations read-only after start-up
  bool bind_now = false;            // DF_BIND_NOW or DF_1_NOW: every symbol bound at start-up
  std::vector<std::string> needed;  // the DT_NEEDED entries, in order
  std::set<std::string> imports;    // the undefined entries of the dynamic symbol table
  // From the full symbol table (.symtab; empty once stripped): the functions the file defines,
  // and those that the project's own code (names in the namespace quorvel, and main) calls or
  // jumps to directly. A static program imports nothing, so this is where its calls show.
  std::set<std::string> functions;
  std::set<std::string> own_calls;
};

// Reads a 64-bit ELF file; adds a failure when the file is not one.
ElfFacts read_elf(const std::string& path) {
  const std::string image = read_file(path);
  ElfFacts found;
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
  const auto text_at = [&](std::size_t at) -> std::string {
    return at < image.size() ? std::string(image.c_str() + at) : std::string();
  };

  std::vector<Elf64_Phdr> loads;
  Elf64_Phdr dynamic{};
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    if (!record(header.e_phoff + std::size_t{i} * header.e_phentsize, segment)) break;
    if (segment.p_type == PT_LOAD) loads.push_back(segment);
    if (segment.p_type == PT_DYNAMIC) dynamic = segment;
    if (segment.p_type == PT_INTERP) found.interpreter = true;
    if (segment.p_type == PT_GNU_RELRO) found.relro = true;
  }
  // The dynamic section names its string table by address: find it through the loaded segments.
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
  bool pie_flag = false;
  for (std::size_t at = dynamic.p_offset; at < dynamic.p_offset + dynamic.p_filesz;
       at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn entry;
    if (!record(at, entry) || entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_NEEDED) needed.push_back(entry.d_un.d_val);
    if (entry.d_tag == DT_STRTAB) strings = entry.d_un.d_ptr;
    if (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_BIND_NOW)) found.bind_now = true;
    if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_NOW)) found.bind_now = true;
    if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE)) pie_flag = true;
  }
  found.pie = header.e_type == ET_DYN && pie_flag;
  for (const Elf64_Xword name : needed)
    found.needed.push_back(text_at(file_offset(strings) + name));

  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    if (!record(header.e_shoff + std::size_t{i} * header.e_shentsize, sections[i])) {
      ADD_FAILURE() << path << ": a section header lies outside the file";
      return found;
    }
  }
  std::multimap<Elf64_Addr, std::string> function_at;
  std::vector<Elf64_Sym> own_functions;
  for (const Elf64_Shdr& symbols : sections) {
    if ((symbols.sh_type != SHT_DYNSYM && symbols.sh_type != SHT_SYMTAB) ||
        symbols.sh_link >= sections.size()) {
      continue;
    }
    const Elf64_Shdr& names = sections[symbols.sh_link];
    for (std::size_t at = symbols.sh_offset; at < symbols.sh_offset + symbols.sh_size;
         at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      if (!record(at, symbol)) break;
      if (symbol.st_name == 0) continue;
      const std::string name = text_at(names.sh_offset + symbol.st_name);
      if (symbols.sh_type == SHT_DYNSYM) {
        if (symbol.st_shndx == SHN_UNDEF) found.imports.insert(name);
        continue;
      }
      const auto type = ELF64_ST_TYPE(symbol.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF ||
          symbol.st_shndx >= sections.size()) {
        continue;
      }
      found.functions.insert(name);
      function_at.emplace(symbol.st_value, name);
      // "7quorvel" is how the namespace quorvel appears in a mangled name.
      if (name.find("7quorvel") != std::string::npos || name == "main") {
        own_functions.push_back(symbol);
      }
    }
  }
  // The own functions' direct calls and jumps (E8 and E9 with a 32-bit displacement, the only
  // form that reaches a function of the same program): a displacement that lands exactly on a
  // function's start names it.
  for (const Elf64_Sym& function : own_functions) {
    const Elf64_Shdr& code = sections[function.st_shndx];
    const std::size_t start = code.sh_offset + (function.st_value - code.sh_addr);
    if (start > image.size() || image.size() - start < function.st_size) continue;
    for (std::size_t i = 0; i + 5 <= function.st_size; ++i) {
      const auto opcode = static_cast<unsigned char>(image[start + i]);
      if (opcode != 0xe8 && opcode != 0xe9) continue;
      std::int32_t displacement;
      std::memcpy(&displacement, image.data() + start + i + 1, sizeof displacement);
      const Elf64_Addr target = function.st_value + i + 5 + displacement;
      const auto [first, last] = function_at.equal_range(target);
      for (auto it = first; it != last; ++it) found.own_calls.insert(it->second);
    }
  }
  return found;
}

bool any_starts_with(const std::set<std::string>& names, const std::vector<std::string>& prefixes) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& prefix) { return name.starts_with(prefix); });
  });
}

TEST(Linkage, TheCheckIsAStaticPieWithoutTlsOrIdn) {
  const ElfFacts check = read_elf(QUORVEL_BINARY);
  EXPECT_FALSE(any_starts_with(check.functions, {"SSL_", "EVP_", "idn2_"}))
      << "TLS or IDN code is linked into the check";
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build links the check dynamically, with the sanitizers' runtimes and the
  // shared C++ runtime that they need (the shipped build is a static PIE); still no TLS or IDN.
  const std::set<std::string> allowed = {"libc.so.6",    "ld-linux-x86-64.so.2", "libstdc++.so.6",
                                         "libm.so.6",    "libgcc_s.so.1",        "libasan.so.8",
                                         "libubsan.so.1"};
  EXPECT_TRUE(check.interpreter);
  for (const std::string& library : check.needed) {
    EXPECT_TRUE(allowed.contains(library)) << "the check loads " << library;
  }
#else
  EXPECT_TRUE(check.pie);
  EXPECT_FALSE(check.interpreter) << "a dynamic loader runs before the check";
  EXPECT_EQ(check.needed, std::vector<std::string>{}) << "the check loads shared libraries";
  // The C library is inside (and the symbol table that the search above read is there).
  EXPECT_TRUE(check.functions.contains("__libc_start_main"));
#endif
}

// The same reader finds the sender's libraries and its loader: the check's lack of them is not
// the reader's blindness.
TEST(Linkage, TheSenderLoadsTheTlsAndIdnLibraries) {
  const ElfFacts sender = read_elf(QUORVEL_SENDER);
  EXPECT_TRUE(sender.interpreter);
  for (const char* library : {"libssl.so.3", "libcrypto.so.3", "libidn2.so.0", "libc.so.6"}) {
    EXPECT_NE(std::find(sender.needed.begin(), sender.needed.end(), library), sender.needed.end())
        << library;
  }
}

// Both programs run as root, and the sender parses what the network sends: each is a PIE whose
// relocations are bound at start-up and then made read-only, with the stack protector and, in
// an optimised build, the C library's fortified calls. A dynamic program shows those calls
// among its imports; the static check shows them as calls from its own code (the C library
// linked into it has its own calls to the stack protector, but none to a fortified function).
// (The sanitizer build, which checks memory its own way, has none of these.)
TEST(Linkage, BothProgramsAreHardened) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build is not hardened";
#endif
  for (const char* program : {QUORVEL_BINARY, QUORVEL_SENDER}) {
    SCOPED_TRACE(program);
    const ElfFacts found = read_elf(program);
    EXPECT_TRUE(found.pie);
    EXPECT_TRUE(found.relro);
    EXPECT_TRUE(found.bind_now);
    const std::set<std::string>& calls = found.interpreter ? found.imports : found.own_calls;
    EXPECT_TRUE(calls.contains("__stack_chk_fail"));
#if defined(_FORTIFY_SOURCE) && _FORTIFY_SOURCE > 0
    // The tests are compiled with the programs' flags: fortified here means fortified there.
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& s) {
      return s.starts_with("__") && s.ends_with("_chk") && s != "__stack_chk_fail";
    })) << "no fortified C library call";
#endif
  }
}

}  // namespace
}  // namespace quorvel::e2e
