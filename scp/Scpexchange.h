// The SCP wire format as this program reads and writes it: header lines of
// the source, and the local names that received names become. The exchange
// itself (reading a source, feeding a sink) is SCPHandler's, in
// Scpexchange.cpp.
#pragma once

#include <QByteArray>

#include <cstdint>

// One "C" or "D" header line, without its line feed. Strict: the type
// letter, four octal digits, a blank, a decimal size that fits 63 bits, a
// blank and a name of at least one byte without NUL. False for anything
// else.
struct SCPHeader {
    bool folder = false;
    uint32_t mode = 0;
    uint64_t size = 0;
    QByteArray name;
};
bool ParseSCPHeader(const QByteArray &line, SCPHeader &header);
