// The log file of a session: what the emulator prints, line by line, between
// a start header and stop lines.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

class TermLog {
public:
    enum class OpenError { None, NoFolder, FolderFailed, FileFailed };

    // Opens the file for writing at its end (an existing log is continued),
    // creating its folder and, readable only by the user, the file. utf8: the
    // session's characters are written as UTF-8, else as their low 8 bits.
    // noCR: a line ends in LF alone (the stored line ends are those of a
    // text-mode stream: every LF written goes to the file as CR LF).
    static std::unique_ptr<TermLog> Open(const QString &fileName, bool utf8, bool noCR, OpenError &error,
                                         QString &folder);
    ~TermLog();
    TermLog(const TermLog &) = delete;
    TermLog &operator=(const TermLog &) = delete;

    // Called once, at the first write that fails; nothing is written after it.
    void SetFailureHandler(std::function<void()> handler) { onFailure = std::move(handler); }
    bool Failed() const { return failed; }
    const QString &FileName() const { return name; }

    void WriteHeader(int sessionNumber, const QString &sessionName, const QString &userName, const QString &host,
                     uint32_t port);
    void WriteStop();
    void WriteChar(uint32_t code);
    void WriteAscii(const uint8_t *data, size_t length);
    void LineEnd();
    // The next character overwrites the last one written.
    void Backspace();

private:
    TermLog(std::FILE *file, QString name, bool utf8, bool noCR);
    // Text-mode output: LF becomes CR LF.
    void Put(const char *bytes, size_t length);
    void PutText(const QByteArray &text);
    void Check(bool ok);
    static QByteArray Now();

    std::FILE *file;
    QString name;
    bool utf8;
    bool noCR;
    bool failed = false;
    std::function<void()> onFailure;
    // Byte lengths of the characters written since the last line end, so
    // that a backspace steps over a whole UTF-8 character.
    std::vector<uint8_t> lengths;
};
