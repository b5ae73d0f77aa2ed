/*
 * Writes a session's output to a file and connects that file to the emulator. StartLogging opens
 * the log, sets its failure handler and only then writes the header, so a failure in the header is
 * reported too. After that LogChar feeds it until StopLogging writes the stop lines and closes it.
 * Text and line ends reach the file through Put, and the first failed write or flush sets a flag
 * that turns later calls into no-ops. The byte lengths kept for the current line tell Backspace
 * how far to step back.
 */
#include "session/Termlog.h"

#include "core/Interactor.h"
#include "core/Options.h"
#include "session/TermVT100esque.h"

#include <QDateTime>
#include <QDir>
#include <QLocale>

#include <fcntl.h>
#include <unistd.h>

namespace {
// Bounds the memory used by a line that never ends. Once the remembered lengths run out, a
// backspace steps back a single byte.
constexpr size_t MaxRemembered = 4096;
}

std::unique_ptr<TermLog> TermLog::Open(const QString &fileName, bool utf8, bool noCR, OpenError &error,
                                       QString &folder)
{
    // StartLogging passes this in uninitialised, so it is set before the first return.
    error = OpenError::None;
    const qsizetype slash = fileName.lastIndexOf(QLatin1Char('/'));
    // "/a/b.log" gives "/a" and "/b.log" gives "/"; a bare "b.log" has no folder and is refused
    // below.
    folder = slash < 0 ? QString() : (slash == 0 ? QStringLiteral("/") : fileName.left(slash));
    if (folder.isEmpty()) {
        error = OpenError::NoFolder;
        return nullptr;
    }
    if (!QDir().mkpath(folder)) {
        error = OpenError::FolderFailed;
        return nullptr;
    }
    // A log holds everything the session showed: only its user may read it.
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    std::FILE *file = fd >= 0 ? fdopen(fd, "r+") : nullptr;
    if (!file) {
        // When fdopen fails the descriptor still belongs to this function; once it succeeds,
        // fclose releases both.
        if (fd >= 0)
            ::close(fd);
        error = OpenError::FileFailed;
        return nullptr;
    }
    // The stream starts at offset 0 with the old contents kept, so without this seek an existing
    // log would be overwritten from its beginning.
    if (std::fseek(file, 0, SEEK_END) != 0) {
        std::fclose(file);
        error = OpenError::FileFailed;
        return nullptr;
    }
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<TermLog>(new TermLog(file, fileName, utf8, noCR));
}

TermLog::TermLog(std::FILE *file, QString name, bool utf8, bool noCR)
    : file(file), name(std::move(name)), utf8(utf8), noCR(noCR)
{
}

TermLog::~TermLog()
{
    if (file)
        std::fclose(file);
}

QByteArray TermLog::Now()
{
    return QLocale::system().toString(QDateTime::currentDateTime(), QLocale::ShortFormat).toUtf8();
}

void TermLog::Check(bool ok)
{
    if (ok || failed)
        return;
    // Set before the handler runs, so a write started from inside it returns at once and cannot
    // call it again.
    failed = true;
    if (onFailure)
        onFailure();
}

void TermLog::Put(const char *bytes, size_t length)
{
    if (failed)
        return;
    // Start of the stretch not yet written: "ab\ncd" goes out as "ab", CR LF, "cd".
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] != '\n')
            continue;
        if (i > start && std::fwrite(bytes + start, 1, i - start, file) != i - start)
            return Check(false);
        if (std::fwrite("\r\n", 1, 2, file) != 2)
            return Check(false);
        start = i + 1;
    }
    if (length > start && std::fwrite(bytes + start, 1, length - start, file) != length - start)
        return Check(false);
}

void TermLog::PutText(const QByteArray &text)
{
    Put(text.constData(), size_t(text.size()));
}

void TermLog::WriteHeader(int sessionNumber, const QString &sessionName, const QString &userName,
                          const QString &host, uint32_t port)
{
    const QByteArray end = noCR ? "\n" : "\r\n";
    PutText(QByteArray::number(sessionNumber) + ' ' + sessionName.toUtf8() + ' ' + userName.toUtf8() + '@' +
            host.toUtf8() + ':' + QByteArray::number(port) + end);
    PutText("--------Started logging: " + Now() + " --------" + end);
    if (!failed)
        Check(std::fflush(file) == 0);
}

void TermLog::WriteStop()
{
    const QByteArray end = noCR ? "\n" : "\r\n";
    PutText(end + end + "--------Stopped logging: " + Now() + " --------" + end + end);
    if (!failed)
        Check(std::fflush(file) == 0);
}

void TermLog::WriteChar(uint32_t code)
{
    if (failed)
        return;
    char bytes[4];
    size_t n = 0;
    // Without UTF-8 only the low byte is kept: U+20AC is stored as AC.
    if (!utf8 || code < 0x80) {
        bytes[n++] = char(code & 0xFF);
    } else if (code < 0x800) {
        bytes[n++] = char(0xC0 | (code >> 6));
        bytes[n++] = char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        // U+20AC becomes E2 82 AC and is remembered as length 3.
        bytes[n++] = char(0xE0 | (code >> 12));
        bytes[n++] = char(0x80 | ((code >> 6) & 0x3F));
        bytes[n++] = char(0x80 | (code & 0x3F));
    } else {
        bytes[n++] = char(0xF0 | (code >> 18));
        bytes[n++] = char(0x80 | ((code >> 12) & 0x3F));
        bytes[n++] = char(0x80 | ((code >> 6) & 0x3F));
        bytes[n++] = char(0x80 | (code & 0x3F));
    }
    Put(bytes, n);
    // Drops the oldest 2048 lengths, since Backspace takes them from the newest end.
    if (lengths.size() >= MaxRemembered)
        lengths.erase(lengths.begin(), lengths.begin() + MaxRemembered / 2);
    // A printed LF (a C0 byte shown as a character) is stored as two bytes.
    lengths.push_back(uint8_t(n == 1 && bytes[0] == '\n' ? 2 : n));
}

void TermLog::WriteAscii(const uint8_t *data, size_t length)
{
    if (failed)
        return;
    Put(reinterpret_cast<const char *>(data), length);
    // With 4000 lengths remembered, 200 more bytes clear the list and leave just those 200. One
    // length per byte is right only for data without LF, which Put stores as two bytes.
    if (lengths.size() + length > MaxRemembered)
        lengths.clear();
    if (length <= MaxRemembered)
        lengths.insert(lengths.end(), length, uint8_t(1));
}

void TermLog::LineEnd()
{
    if (failed)
        return;
    // Put expands the LF again, so the file gets CR LF with noCR and CR CR LF without it.
    Put(noCR ? "\n" : "\r\n", noCR ? 1 : 2);
    lengths.clear();
    // The log keeps up with the session line by line, and a full disk shows
    // at once rather than at the close.
    Check(std::fflush(file) == 0);
}

void TermLog::Backspace()
{
    if (failed)
        return;
    long back = 1;
    if (!lengths.empty()) {
        back = lengths.back();
        lengths.pop_back();
    }
    // Before the start of the file there is nothing to overwrite. What
    // follows the new position goes, so that a shorter character written
    // next leaves no stray bytes of a longer one.
    if (std::fflush(file) != 0)
        return Check(false);
    // The flush above must come first, because ftruncate works on the descriptor beneath the
    // stream's buffer. At offset 10 with a length of 3, the position and the file's end both move
    // to 7. A failed ftell gives -1, which is below any length, so nothing is cut.
    const long at = std::ftell(file);
    if (at >= back && std::fseek(file, -back, SEEK_CUR) == 0)
        Check(::ftruncate(fileno(file), at - back) == 0);
}

// ---------------------------------------------------------------------------
// The emulator's side

void vt100base::StartLogging(const QString &pathTemplate, const QString &host, const QString &userName,
                             const QString &sessionName, int sessionNumber, uint32_t port)
{
    // A log already running gets its stop lines before it is replaced.
    if (log_)
        StopLogging();
    const QString fileName = ExpandLogPath(pathTemplate, host, false, sessionName);
    TermLog::OpenError error;
    QString folder;
    // The UTF-8 and line-end settings are fixed here for the life of this log; a later change
    // affects only the next one opened.
    log_ = TermLog::Open(fileName, parser_.IsUTF8(), TestGlobalFlag(GlobalFlag::NoCRInLogs), error, folder);
    if (!log_) {
        // Without a window the failure is silent, and log_ stays null.
        if (!window_)
            return;
        switch (error) {
        case TermLog::OpenError::NoFolder:
            window_->ShowMessage(QStringLiteral("No directory is specified for log files.  No log will be created."),
                                 QStringLiteral("No log directory - Corvantel"), MB::IconWarning);
            break;
        case TermLog::OpenError::FolderFailed:
            window_->ShowMessage(QStringLiteral("Could not create the directory ") + folder +
                                     QStringLiteral(".  No log will be created."),
                                 QStringLiteral("Couldn't create log directory - Corvantel"), MB::IconWarning);
            break;
        default:
            window_->ShowMessage(QStringLiteral("Could not create the log file ") + fileName,
                                 QStringLiteral("Couldn't create log file - Corvantel"), MB::IconWarning);
            break;
        }
        return;
    }
    // The parser writes the log: a message box there would run a nested
    // event loop in the middle of a received buffer, so a failed write is
    // told in the status bar, once.
    log_->SetFailureHandler([this] {
        if (window_ && log_)
            window_->SetStatusMessage(QStringLiteral("Could not write to the log file ") + log_->FileName() +
                                      QStringLiteral("; logging stopped"));
    });
    log_->WriteHeader(sessionNumber, sessionName, userName, host, port);
}

void vt100base::StopLogging()
{
    if (!log_)
        return;
    // Must precede the reset, which closes the file. After a failed write it adds nothing.
    log_->WriteStop();
    log_.reset();
}

bool vt100base::IsLogging() const
{
    // A failed log stays in log_ until it is stopped or replaced, so a non-null pointer alone does
    // not mean that output is being recorded.
    return log_ && !log_->Failed();
}

QString vt100base::GetLogFileName(const QString &host, const QString &sessionName) const
{
    if (log_)
        return log_->FileName();
    return ExpandLogPath(Options::Get().LogPath, host, true, sessionName);
}

// Needs an open log: log_ is used unchecked. CR ends the line, while an LF is logged like a
// printed character.
void vt100base::LogChar(uint32_t code)
{
    if (code == '\r')
        log_->LineEnd();
    else
        log_->WriteChar(code);
}
