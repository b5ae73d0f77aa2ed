// Small helpers shared by several subsystems: Base64, random seeding, the
// wire form of profile text, key combination names, the local X server and
// the removable-drive test.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

struct _conprofile;
struct addrinfo;

// Standard alphabet, "=" padding, no line breaks. Returns a malloc'd,
// NUL-terminated buffer (free() it) or null; `length` gets the character
// count without the NUL.
char *Base64Encode(const uint8_t *data, size_t count, size_t *length = nullptr);
// Returns a malloc'd buffer (free() it) and the decoded byte count, or null
// at the first character outside the alphabet (line breaks and blanks
// included). Decoding stops at the first "="; an unpadded incomplete last
// group adds nothing.
uint8_t *Base64Decode(const char *text, size_t length, size_t *count);
// The same for callers that keep Qt buffers.
QByteArray Base64Encode(const QByteArray &data);
std::optional<QByteArray> Base64Decode(const QByteArray &text);

// Seeds the crypto library's random pool from the kernel at start.
void InitRandom();
// Makes sure the pool is seeded before any use of random numbers.
void EnsureRandomSeeded();
void DoneRandom();

// Makes the crypto library's legacy ciphers (Blowfish, CAST5, RC4, single
// DES) available beside the default ones; once per process, released at exit.
void LoadLegacyCiphers();

// Profile text in the wire's 8-bit form: UTF-8 when the profile has
// ProfileFlag::UTF8, else Windows-1252 (characters it lacks become "?"; a
// null profile also means Windows-1252). A null text gives "".
QByteArray ToCString(const QString &text, const _conprofile *profile);
QByteArray ToCString(const char16_t *text, const _conprofile *profile);

// Key combination names for the keyboard mapping editors. `modifiers`:
// 0x1 Shift, 0x2 Alt, 0x4 Ctrl, 0x8 AltGr. Empty when it cannot be named.
namespace KeyComboMod {
enum : uint8_t { Shift = 0x1, Alt = 0x2, Ctrl = 0x4, AltGr = 0x8 };
}
QString KeyComboText(int virtualKey, uint8_t modifiers);

// The value of a hexadecimal digit of either case; -1 for any other character.
int HexDigitValue(char16_t c);

// The address of the local X server taken from $DISPLAY (":n" is the Unix
// socket /tmp/.X11-unix/Xn, "host:n" TCP port 6000+n; without $DISPLAY
// 127.0.0.1 port 6000). Cached after the first success; null when it cannot
// be had (the next call tries again). The record's ai_family, ai_socktype,
// ai_protocol, ai_addr and ai_addrlen serve socket() and connect().
const addrinfo *LocalX11Address();
// Forgets the cached address (tests, and a changed $DISPLAY).
void ResetLocalX11Address();

// True only for an absolute path on a removable block device.
bool IsRemovableDrive(const QString &path);
