// Helpers shared by the key file readers and writers.
#pragma once

#include <QByteArray>
#include <QString>

#include <openssl/evp.h>

// Writes a key file as a new file in the same folder and renames it over the
// old one, so a failed write never leaves a half-written key. Private key
// files are created readable by the user only (0600). False (and nothing
// changed) on any failure.
bool WriteKeyFileReplacing(const QString &path, const QByteArray &content, bool privateFile);

// The legacy ciphers of the old key formats (single DES, Blowfish) live in
// OpenSSL 3's legacy provider; null when it cannot be had.
const EVP_CIPHER *FetchKeyCipher(const char *name);

// Base64 text in lines of `width` characters (the last line holds the rest),
// each followed by `eol`; `lines` receives the line count.
QByteArray Base64Lines(const QByteArray &data, int width, const QByteArray &eol, int *lines = nullptr);
