// A stream like a busy session's output (coloured listings, full-screen
// redraws, prompts and plain text), and a window that draws nowhere.
#pragma once

#include "session/Termemulator.h"

#include <random>
#include <string>

namespace benchdata {

struct NoWindow : TermWindow {
    void Bell() override {}
    void SetStatusMessage(const QString &) override {}
    void ResizeForCells(int, int, int) override {}
};

inline std::string RealisticStream(size_t bytes)
{
    std::mt19937 rng(42);
    const char *words[] = {"main.cpp", "include", "warning:", "unused", "variable", "std::vector<int>", "return",
                           "drwxr-xr-x", "2026-12-16", "ssh", "build", "README.md", "0x7ffd", "héllo", "naïve",
                           "\xe2\x94\x80\xe2\x94\x80", "the", "quick", "brown", "fox"};
    std::string s;
    while (s.size() < bytes) {
        switch (rng() % 6) {
        case 0: // a coloured listing line
            s += "\033[01;34m" + std::string(words[rng() % 20]) + "\033[0m  \033[01;32m" + words[rng() % 20] +
                 "\033[0m\r\n";
            break;
        case 1: // a full-screen program repainting a status line
            s += "\033[24;1H\033[7m" + std::string(words[rng() % 20]) + "\033[K\033[m\033[" +
                 std::to_string(rng() % 24 + 1) + ";" + std::to_string(rng() % 80 + 1) + "H";
            break;
        case 2: // 256-colour prompt
            s += "\033[38;5;" + std::to_string(rng() % 256) + "muser@host\033[0m:~$ ";
            break;
        default: { // plain text lines of varying length
            const int n = int(rng() % 14) + 1;
            for (int i = 0; i < n; ++i) {
                s += words[rng() % 20];
                s += ' ';
            }
            s += "\r\n";
            break;
        }
        }
    }
    return s;
}

} // namespace benchdata
