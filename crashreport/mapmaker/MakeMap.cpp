// Writes the linker map the crash reporter reads, from the text symbols of a
// linked binary (nm): one code segment "0001" spanning every function, and
// every function's offset into it, sorted by name. Addresses are relative to
// the load base, as the crash reporter subtracts it.
//
//   trapwell-makemap <nm> <binary> <map>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Map lines are read with at most 299 characters, the line feed included.
constexpr size_t MaxLine = 298;

struct Symbol {
    unsigned long long address;
    std::string name;
};

std::string Quoted(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string Hex(unsigned long long value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%08llX", value);
    return text;
}

bool IsText(char type) { return type == 'T' || type == 't' || type == 'W' || type == 'w'; }

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <nm> <binary> <map>\n", argv[0]);
        return 2;
    }
    const std::string command = Quoted(argv[1]) + " --defined-only -S -C " + Quoted(argv[2]);
    FILE *nm = popen(command.c_str(), "r");
    if (!nm) {
        std::perror("nm");
        return 1;
    }
    std::vector<Symbol> symbols;
    unsigned long long low = ~0ULL, high = 0;
    std::string line;
    char chunk[4096];
    while (std::fgets(chunk, sizeof chunk, nm)) {
        line += chunk;
        if (line.empty() || line.back() != '\n')
            continue;
        line.pop_back();
        // "address [size] type name"; the name may hold blanks once demangled.
        char *end = nullptr;
        const unsigned long long address = std::strtoull(line.c_str(), &end, 16);
        size_t at = static_cast<size_t>(end - line.c_str());
        unsigned long long size = 0;
        if (at + 2 < line.size() && line[at] == ' ' && line[at + 2] != ' ') {
            size = std::strtoull(line.c_str() + at + 1, &end, 16);
            at = static_cast<size_t>(end - line.c_str());
        }
        if (at + 3 < line.size() && line[at] == ' ' && IsText(line[at + 1]) && line[at + 2] == ' ') {
            symbols.push_back({address, line.substr(at + 3)});
            low = std::min(low, address);
            high = std::max(high, address + size);
        }
        line.clear();
    }
    if (pclose(nm) != 0 || symbols.empty()) {
        std::fprintf(stderr, "%s: no text symbols read from %s\n", argv[0], argv[2]);
        return 1;
    }
    std::stable_sort(symbols.begin(), symbols.end(),
                     [](const Symbol &a, const Symbol &b) { return a.name < b.name; });

    const std::string temporary = std::string(argv[3]) + ".tmp";
    {
        std::ofstream map(temporary, std::ios::binary | std::ios::trunc);
        map << "\n Start         Length     Name                   Class\n";
        map << " 0001:" << Hex(low) << " " << Hex(high - low) << "H .text                   CODE\n\n\n";
        map << "  Address         Publics by Name\n\n";
        for (const Symbol &symbol : symbols) {
            std::string entry = " 0001:" + Hex(symbol.address - low) + "       " + symbol.name;
            if (entry.size() > MaxLine)
                entry.resize(MaxLine);
            map << entry << '\n';
        }
        if (!map.flush()) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], temporary.c_str());
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), argv[3]) != 0) {
        std::perror(argv[3]);
        return 1;
    }
    return 0;
}
