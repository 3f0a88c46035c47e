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

}  // namespace
}  // namespace quorvel::e2e
