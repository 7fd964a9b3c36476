// Reads the built library's own ELF file: what it exports and what it needs from others.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
// Facts gathered from the dynamic symbol table, the dynamic section and the version-definition
// section.
struct dynamic_info
{
    std::string           soname;
    std::set<std::string> needed;
    std::set<std::string> exported;
    bool                  has_version_definitions = false;
};

class elf_image
{
public:
    // Loads the whole file into memory and copies every section header out of it, so the later
    // readers only index into memory.
    explicit elf_image(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        if(!in) throw std::runtime_error("cannot open " + path);
        m_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const auto& header = at<Elf64_Ehdr>(0);
        if(std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
           header.e_ident[EI_CLASS] != ELFCLASS64)
            throw std::runtime_error(path + " is no 64-bit ELF file");
        // e_shentsize is the stride between section headers; each header is read through the
        // bounds check in at.
        for(size_t i = 0; i < header.e_shnum; ++i)
            m_sections.push_back(at<Elf64_Shdr>(header.e_shoff + i * header.e_shentsize));
    }

    // Sections are visited in file order; a second symbol or dynamic section would add to the same
    // sets.
    dynamic_info read_dynamic() const
    {
        dynamic_info info;
        for(const auto& section : m_sections)
        {
            if(section.sh_type == SHT_DYNSYM) read_exports(section, info);
            if(section.sh_type == SHT_DYNAMIC) read_dynamic_entries(section, info);
            if(section.sh_type == SHT_GNU_verdef) info.has_version_definitions = true;
        }
        return info;
    }

private:
    template <typename T>
    const T& at(size_t offset) const
    {
        // Written as two comparisons, so that offset plus sizeof(T) cannot overflow when the
        // offset is huge.
        if(offset > m_bytes.size() || m_bytes.size() - offset < sizeof(T))
            throw std::runtime_error("ELF file truncated");
        return *reinterpret_cast<const T*>(m_bytes.data() + offset);
    }

    std::string string_at(const Elf64_Shdr& strings, size_t index) const
    {
        const size_t offset = strings.sh_offset + index;
        // The index is checked against the string section's size and the offset against the file's
        // end; strnlen then stops at the file's end if the string has no terminator.
        if(index >= strings.sh_size || offset >= m_bytes.size())
            throw std::runtime_error("ELF string out of range");
        return std::string(m_bytes.data() + offset, strnlen(m_bytes.data() + offset,
                                                            m_bytes.size() - offset));
    }

    void read_exports(const Elf64_Shdr& section, dynamic_info& info) const
    {
        // sh_link names the string table of the symbols; at throws if that index is beyond the
        // section list.
        const auto& strings = m_sections.at(section.sh_link);
        for(size_t i = 0; i < section.sh_size / sizeof(Elf64_Sym); ++i)
        {
            const auto& symbol     = at<Elf64_Sym>(section.sh_offset + i * sizeof(Elf64_Sym));
            const auto  binding    = ELF64_ST_BIND(symbol.st_info);
            const auto  visibility = ELF64_ST_VISIBILITY(symbol.st_other);
            const bool  global =
                binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE;
            const bool visible = visibility == STV_DEFAULT || visibility == STV_PROTECTED;
            // Only defined symbols with global, weak or unique binding and default or protected
            // visibility count; imports and hidden symbols are skipped.
            if(symbol.st_shndx != SHN_UNDEF && global && visible)
                info.exported.insert(string_at(strings, symbol.st_name));
        }
    }

    void read_dynamic_entries(const Elf64_Shdr& section, dynamic_info& info) const
    {
        const auto& strings = m_sections.at(section.sh_link);
        for(size_t i = 0; i < section.sh_size / sizeof(Elf64_Dyn); ++i)
        {
            const auto& entry = at<Elf64_Dyn>(section.sh_offset + i * sizeof(Elf64_Dyn));
            // DT_NEEDED and DT_SONAME hold offsets into the string table that the dynamic section
            // links to.
            if(entry.d_tag == DT_NEEDED) info.needed.insert(string_at(strings, entry.d_un.d_val));
            if(entry.d_tag == DT_SONAME) info.soname = string_at(strings, entry.d_un.d_val);
        }
    }

    std::vector<char>       m_bytes;
    std::vector<Elf64_Shdr> m_sections;
};

const dynamic_info& library()
{
    // Parsed once, on the first test that asks, from the path macro given at build time; a failure
    // throws out of that test.
    static const dynamic_info _info = elf_image(ZORVIK_CAUSAL_LIBRARY_FILE).read_dynamic();
    return _info;
}

bool is_standard_runtime(const std::string& name)
{
    static const std::set<std::string> _runtime = { "libc.so.6", "libm.so.6", "libgcc_s.so.1",
                                                    "ld-linux-x86-64.so.2" };
#ifdef ZORVIK_SANITIZED_BUILD
    // The sanitizers bring their own runtimes into every linked file.
    for(const char* prefix : { "libasan.so", "libubsan.so", "libstdc++.so" })
        if(name.rfind(prefix, 0) == 0) return true;
#endif
    // Any other needed library, such as libstdc++ in an ordinary build, fails the check.
    return _runtime.count(name) > 0;
}
}  // namespace

TEST(CausalLibraryFile, SonameIsVersionOne)
{
    EXPECT_EQ(library().soname, "libzorvik-causal-api.so.1");
}

TEST(CausalLibraryFile, ExportsExactlyTheFiveMarkingFunctions)
{
    const std::set<std::string> expected = { "zorvik_causal_begin", "zorvik_causal_end",
                                             "zorvik_causal_progress",
                                             "zorvik_causal_annotated_progress",
                                             "zorvik_causal_register_callbacks" };
    // Set equality, so an extra exported symbol fails as surely as a missing one.
    EXPECT_EQ(library().exported, expected);
}

TEST(CausalLibraryFile, ExportsCarryNoSymbolVersion)
{
    // Only the presence of a version-definition section is checked, not what it holds.
    EXPECT_FALSE(library().has_version_definitions);
}

TEST(CausalLibraryFile, NeedsOnlyTheStandardRuntime)
{
#if defined(__SANITIZE_THREAD__)
    // Skipped at compile time: in a thread-sanitized build the loop below is never reached.
    GTEST_SKIP() << "the thread sanitizer's runtime is a needed library of every linked file";
#endif
    for(const auto& name : library().needed)
        EXPECT_TRUE(is_standard_runtime(name)) << name;
}
