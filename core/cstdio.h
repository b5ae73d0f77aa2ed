// The encrypted file stream: a file whose content is enciphered with Blowfish
// (ECB) under the MD5 of a pass phrase, read and written through calls shaped
// like the C library's stdio, so that the profiles file and the stored proxy
// credentials are written as plain files would be.
//
// File layout: an enciphered 8-byte check block (r0 r1 r0 r1 r2 r3 r4 r5 of
// random bytes), the content in enciphered 8-byte blocks (the last one padded
// with random bytes), then one plain byte counting the padding bytes (0-7).
#pragma once

#include <QString>

#include <cstddef>

struct CFILE;

// Why cfopen gave no stream (optional out parameter of cfopen).
enum class CfOpenError {
    None,
    NoPassphrase,   // a null pass phrase
    Missing,        // the file does not exist (read modes)
    CannotOpen,     // it exists but cannot be opened or read (rights, I/O)
    BadPassphrase,  // the check block does not decipher under the pass phrase
    Damaged,        // too short to hold a check block and a padding count, or a padding count above 7
};

// mode: containing "w" creates or empties the file (mode 0600 for a new
// file: these files hold passwords); "r" without "+" reads the whole content
// into memory; any other mode opens an existing file for reading and writing.
// A null passphrase fails.
CFILE *cfopen(const QString &path, const char *mode, const QString &passphrase, CfOpenError *error = nullptr);
size_t cfread(void *buffer, size_t size, size_t count, CFILE *stream);
size_t cfwrite(const void *data, size_t size, size_t count, CFILE *stream);
long cftell(CFILE *stream);
long cflength(CFILE *stream);
// Completes the file (pending bytes padded, padding count written) without
// ending the stream: further writes complete the last block again.
int cfflush(CFILE *stream);
// True once any write to the file has failed; the file is then incomplete.
bool cferror(CFILE *stream);
// cfflush, then forces the file's content to the disk; 0 or -1.
int cfsync(CFILE *stream);
// cfflush, wipes the key and buffers, closes the file. 0 only when the close
// and every earlier write succeeded (-1 for a null stream).
int cfclose(CFILE *stream);
