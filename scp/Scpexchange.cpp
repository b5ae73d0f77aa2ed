/*
 * Drives the SCP exchange of a transfer over its SSH connection, in both directions.
 * TransferStarted opens it, and TransferData then feeds the server's bytes to a download state
 * machine or to the counter of upload answers. A download writes to a hidden part file that takes
 * its real name after the source's zero end byte. An upload sends a header once the answers
 * received match those expected, while SCPTransferInput hands file data to the connection when
 * asked. Both directions keep their progress in the scptransfer; local failures and refused lines
 * or names end in EndTransfer, which closes the files and shuts the connection.
 */
#include "scp/Scpexchange.h"

#include "core/Profile.h"
#include "core/Util.h"
#include "protocols/Sshprotocol.h"
#include "scp/Scphandler.h"
#include "session/Termengine.h"

#include <QFile>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// Limit on server-sent text and names put into messages, so that a long line cannot flood the
// display.
constexpr int MaxShownText = 256;
// Most bytes handed to the connection per call of the input callback.
constexpr int MaxPiece = 1 << 20;

// Without a profile the answer is false, and names are then decoded as Windows-1252.
bool IsUtf8Profile(const _conprofile *profile) { return profile && (profile->flags & ProfileFlag::UTF8); }

// Windows-1252 at 0x80..0x9F; 0 keeps the C1 control of the same value.
const char16_t Cp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

QChar FromCp1252(uint8_t byte)
{
    // The table covers 0x80 to 0x9F: byte 0x80 gives U+20AC, while 0x81 has a 0 entry and stays
    // U+0081. Bytes outside that range equal their Latin-1 code points.
    if (byte >= 0x80 && byte < 0xA0 && Cp1252High[byte - 0x80])
        return QChar(Cp1252High[byte - 0x80]);
    return QChar(byte);
}

// Received names and texts, as the profile's names are encoded.
QString FromCString(const QByteArray &bytes, const _conprofile *profile)
{
    if (IsUtf8Profile(profile))
        return QString::fromUtf8(bytes);
    QString text;
    text.reserve(bytes.size());
    for (const char c : bytes)
        text.append(FromCp1252(uint8_t(c)));
    return text;
}

// An error line's text: what follows its first byte, without the line end.
QString ErrorText(const QByteArray &line, const _conprofile *profile)
{
    // The first byte is the 1 or 2 that marks an error line. The cut is made in bytes, before
    // decoding.
    QByteArray text = line.mid(1, MaxShownText);
    while (text.endsWith('\n') || text.endsWith('\r'))
        text.chop(1);
    return FromCString(text, profile);
}

bool WriteAll(int fd, const uint8_t *data, size_t length)
{
    // A write may take fewer bytes than offered, so the loop goes on from where it stopped. A
    // signal is retried; a result of 0 counts as failure, as it would otherwise loop without end.
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// Fills the whole length or fails. Reaching the end of the file early is a failure too, which is
// how a file that shrank after its size was announced is noticed.
bool ReadAll(int fd, uint8_t *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::read(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

QByteArray LocalPath(const QString &path) { return QFile::encodeName(path); }

// Drops the last "name/" of a walk's sub-folder.
void DropLastLevel(QString &subdir)
{
    if (subdir.isEmpty())
        return;
    // The search starts before the closing slash: "a/b/" finds the slash at 1 and becomes "a/";
    // "a/" finds none, so cut is -1 and the result is empty.
    const qsizetype cut = subdir.lastIndexOf(QLatin1Char('/'), subdir.size() - 2);
    subdir.truncate(cut + 1);
}

// Follows symbolic links, so a link to a folder counts as a folder. On success `info` holds the
// target's device and inode, which the upload walk compares to find loops.
bool IsFolderEntry(const QString &path, struct stat &info)
{
    return ::stat(LocalPath(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

// Takes a "C" or "D" line without its line feed, such as "C0644 5 a": four octal digits, a decimal
// size and the name. That example, nine bytes long, is the shortest valid form. On false, `header`
// may be partly filled and must not be used.
bool ParseSCPHeader(const QByteArray &line, SCPHeader &header)
{
    if (line.size() < 9 || line.size() > SCPHandler::MaxLine || (line[0] != 'C' && line[0] != 'D'))
        return false;
    header.folder = line[0] == 'D';
    header.mode = 0;
    for (int i = 1; i <= 4; ++i) {
        if (line[i] < '0' || line[i] > '7')
            return false;
        // Octal digits are gathered from the left: "0644" gives 6*64 + 4*8 + 4 = 420.
        header.mode = header.mode * 8 + uint32_t(line[i] - '0');
    }
    if (line[5] != ' ')
        return false;
    qsizetype at = 6;
    header.size = 0;
    const qsizetype digits = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
        const uint64_t digit = uint64_t(line[at] - '0');
        // Tested before multiplying, so the size stays within INT64_MAX and cannot wrap. At
        // 922337203685477580 a further digit 7 is taken and an 8 is refused.
        if (header.size > (uint64_t(INT64_MAX) - digit) / 10)
            return false;
        header.size = header.size * 10 + digit;
        ++at;
    }
    if (at == digits || at >= line.size() || line[at] != ' ')
        return false;
    // The name is the whole rest of the line, so spaces in it are kept. A zero byte is refused
    // because it would cut the path short in the system calls.
    header.name = line.mid(at + 1);
    return !header.name.isEmpty() && !header.name.contains('\0');
}

// ---------------------------------------------------------------- names

QString SCPHandler::EscapeLocalName(const QString &name)
{
    // Turns eight characters into "%XX", so "a:b" is stored as "a%3Ab"; UnescapeLocalName turns it
    // back on upload. A slash passes through unchanged, so callers must still check for it, as
    // DownloadLine does.
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        switch (c.unicode()) {
        case '\\': out += QLatin1String("%5C"); break;
        case ':': out += QLatin1String("%3A"); break;
        case '*': out += QLatin1String("%2A"); break;
        case '?': out += QLatin1String("%3F"); break;
        case '"': out += QLatin1String("%22"); break;
        case '<': out += QLatin1String("%3C"); break;
        case '>': out += QLatin1String("%3E"); break;
        case '|': out += QLatin1String("%7C"); break;
        default: out += c; break;
        }
    }
    return out;
}

QString SCPHandler::UnescapeLocalName(const QString &name)
{
    const auto hex = [](QChar c) {
        const char16_t u = c.unicode();
        return u >= '0' && u <= '9' ? int(u - '0')
               : u >= 'a' && u <= 'f' ? int(u - 'a' + 10)
               : u >= 'A' && u <= 'F' ? int(u - 'A' + 10)
                                      : -1;
    };
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        // Both hex digits must be there; a lone "%" or one followed by other text is copied as it
        // stands. Digits of either case are taken.
        if (name[i] == QLatin1Char('%') && i + 2 < name.size() && hex(name[i + 1]) >= 0 && hex(name[i + 2]) >= 0) {
            const int value = hex(name[i + 1]) * 16 + hex(name[i + 2]);
            // A name sent in a header never turns into a path, an empty
            // string or a second line.
            if (value != '/' && value != 0 && value != '\r' && value != '\n') {
                // Skips the two digits here and the "%" through the loop's own step. "%3A" thus
                // yields ":" while "%2F" falls through and stays three characters.
                out += FromCp1252(uint8_t(value));
                i += 2;
                continue;
            }
        }
        out += name[i];
    }
    return out;
}

// ---------------------------------------------------------------- common

void SCPHandler::Send(scptransfer *transfer, const QByteArray &bytes)
{
    if (transfer->protocol && !bytes.isEmpty())
        transfer->protocol->SendRaw(reinterpret_cast<const uint8_t *>(bytes.constData()), int(bytes.size()));
}

// For callers that have no use for the result of the close; where a failed close means lost data,
// EndOfData calls CloseNoted itself.
void SCPHandler::CloseLocalFile(scptransfer *transfer)
{
    if (transfer->localhandle.IsOpen())
        CloseNoted(transfer);
}

bool SCPHandler::CloseNoted(scptransfer *transfer)
{
    SCPLocalFile file = std::move(transfer->localhandle);
    struct stat info {};
    // Notes what the download left on disk while the descriptor still names it for certain. The
    // later rename changes neither inode, size nor modification time, so the notes also fit the
    // file under its final name.
    if (transfer->download && ::fstat(file.Get(), &info) == 0) {
        transfer->closenoted = true;
        transfer->closedsize = uint64_t(info.st_size);
        transfer->closedinode = uint64_t(info.st_ino);
        transfer->closeddevice = uint64_t(info.st_dev);
        transfer->closedmtime = int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    }
    transfer->lastclose = time(nullptr);
    return file.Close();
}

void SCPHandler::CloseSearches(scptransfer *transfer)
{
    transfer->searchstack.clear();
}

// Ends a transfer in a final state. The part file is removed here, so a broken download leaves an
// existing file of that name untouched. A null `error` keeps the servererror already set. Callers
// return right afterwards, as the handle, the searches and the line buffer are gone.
void SCPHandler::EndTransfer(scptransfer *transfer, int32_t state, const QString &error)
{
    CloseLocalFile(transfer);
    DiscardPart(transfer);
    CloseSearches(transfer);
    transfer->state = state;
    transfer->rowchanged = true;
    if (!error.isNull())
        transfer->servererror = error;
    transfer->linebuf.clear();
    if (transfer->protocol)
        transfer->protocol->Shutdown();
}

void SCPHandler::LocalFailure(scptransfer *transfer, const QString &path)
{
    transfer->failedfile = path;
    EndTransfer(transfer, SCPState::LocalFileFailed);
}

void SCPHandler::NameRefused(scptransfer *transfer, const QString &name)
{
    EndTransfer(transfer, SCPState::ServerError,
                QStringLiteral("The server sent a name that is not allowed: '") + name.left(MaxShownText) +
                    QLatin1Char('\''));
}

// ---------------------------------------------------------------- a download's temporary file

bool SCPHandler::OpenPart(scptransfer *transfer, const QString &path, uint32_t mode)
{
    // A folder of that name could never be replaced by the file; a file of
    // that name hands its mode on, as writing over it would have kept it.
    struct stat existing {};
    // lstat looks at a link itself: a link in the file's place is not a regular file, so its mode
    // is not taken over, and the rename replaces the link rather than its target.
    const bool exists = ::lstat(LocalPath(path).constData(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        return false;
    const bool keepMode = exists && S_ISREG(existing.st_mode);
    const QString folder = path.left(path.lastIndexOf(QLatin1Char('/')) + 1);
    QByteArray base = LocalPath(path.mid(folder.size()));
    // Hidden, in the same folder (so that the final rename cannot cross a
    // file system), and short enough for any name.
    if (base.size() > 200) {
        // Steps back over UTF-8 continuation bytes (10xxxxxx), so the cut never splits a
        // character. With the dots, eight hex digits and ".part", the name has at most 215 bytes,
        // within the usual limit of 255.
        qsizetype cut = 200;
        while (cut > 0 && (uint8_t(base[cut]) & 0xC0) == 0x80)
            --cut;
        base.truncate(cut);
    }
    const QByteArray prefix = LocalPath(folder) + '.' + base + '.';
    for (int tries = 0; tries < 100; ++tries) {
        const QByteArray part =
            prefix + QByteArray::number(QRandomGenerator::global()->generate(), 16).rightJustified(8, '0') + ".part";
        // Made with the final mode, so that the kernel applies the umask to
        // it; nobody else may read the file while it is being written.
        SCPLocalFile file(
            ::open(part.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode_t(mode)));
        if (!file.IsOpen()) {
            // O_EXCL refuses a name that exists, whatever it is, so another random suffix is
            // tried; other errors would only repeat.
            if (errno == EEXIST)
                continue;
            return false;
        }
        struct stat info {};
        // fstat must come before fchmod: it reads the mode after the umask, so 0666 under umask
        // 022 is noted as 0644. The file then stays at 0600 until EndOfData sets the noted mode.
        if (::fstat(file.Get(), &info) != 0 || ::fchmod(file.Get(), 0600) != 0) {
            file.Close();
            ::unlink(part.constData());
            return false;
        }
        // Only a hint to the kernel, so its result does not matter.
        posix_fadvise(file.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        transfer->localhandle = std::move(file);
        transfer->partpath = part;
        transfer->partfinal = path;
        // The replaced file's permissions win over the server's: a 0640 file stays 0640 even if
        // the header says 0644.
        transfer->partmode = uint32_t(keepMode ? existing.st_mode & 0777 : info.st_mode & 07777);
        return true;
    }
    return false;
}

bool SCPHandler::FinishPart(scptransfer *transfer)
{
    if (transfer->partpath.isEmpty())
        return true;
    // The rename replaces an old file in one step. If it fails, partpath stays set, so that the
    // EndTransfer that follows still removes the part file.
    if (::rename(transfer->partpath.constData(), LocalPath(transfer->partfinal).constData()) != 0)
        return false;
    transfer->partpath.clear();
    return true;
}

// Does nothing once FinishPart has cleared partpath, so ending a transfer later does not delete a
// finished file.
void SCPHandler::DiscardPart(scptransfer *transfer)
{
    if (transfer->partpath.isEmpty())
        return;
    transfer->localhandle.Close();
    ::unlink(transfer->partpath.constData());
    transfer->partpath.clear();
}

// Turns an error line whose line feed has not come into the transfer's result. Unlike EndTransfer
// it neither closes files nor shuts the connection down. Returns false, changing nothing, when the
// collected text is not an error line.
bool SCPHandler::TakePendingErrorLine(scptransfer *transfer)
{
    const QByteArray &line = transfer->linebuf;
    if (line.isEmpty() || (line[0] != '\1' && line[0] != '\2'))
        return false;
    transfer->state = SCPState::ServerError;
    transfer->servererror = ErrorText(line, transfer->profile);
    transfer->linebuf.clear();
    return true;
}

// Shows the refused line itself, first byte included, since it is not a marked error line as
// ErrorText expects.
void SCPHandler::Refused(scptransfer *transfer, const QByteArray &line)
{
    EndTransfer(transfer, SCPState::ServerError, FromCString(line.left(MaxShownText), transfer->profile));
}

void SCPHandler::TransferStarted(scptransfer *transfer)
{
    transfer->channelopen = true;
    if (!transfer->filestart)
        transfer->filestart = time(nullptr);
    if (transfer->download) {
        // A zero byte tells the source to begin. An upload sends nothing here: it waits for the
        // server's first zero, which UploadAnswers meets with the first header.
        Send(transfer, QByteArray(1, '\0'));
        return;
    }
    const QString source = transfer->localbase.size() > 1 && transfer->localbase.endsWith(QLatin1Char('/'))
                               ? transfer->localbase.chopped(1)
                               : transfer->localbase;
    // Splits the source so that localbase plus subdir plus a name gives a path. The file
    // "/home/u/a.txt" leaves "/home/u/", and the folder "/home/u/docs" becomes "/home/u/docs/".
    if (transfer->isfolder)
        transfer->localbase = source + QLatin1Char('/');
    else
        transfer->localbase = source.left(source.lastIndexOf(QLatin1Char('/')) + 1);
}

void SCPHandler::TransferData(scptransfer *transfer, const uint8_t *data, size_t length)
{
    // Bytes arriving after the end are dropped, as the files and buffers they belonged to are
    // closed.
    if (!transfer || !data || length == 0 || IsFinalState(transfer->state))
        return;
    if (transfer->download)
        DownloadData(transfer, data, length);
    else
        UploadAnswers(transfer, data, length);
    // The transfer was not final on entry, so it ended during this call, and waiting transfers get
    // their chance to start.
    if (IsFinalState(transfer->state))
        StartTransfers();
}

// ---------------------------------------------------------------- download

void SCPHandler::DownloadData(scptransfer *transfer, const uint8_t *data, size_t length)
{
    // Data comes in pieces cut anywhere, so state, linebuf and filedone carry a half-read line or
    // file over to the next call. One piece may also hold the end of a file, its end byte and the
    // next header.
    const uint8_t *at = data;
    const uint8_t *const end = data + length;
    while (at < end && !IsFinalState(transfer->state)) {
        switch (transfer->state) {
        case SCPState::Transferring: {
            if (!transfer->localhandle.IsOpen()) {
                transfer->state = SCPState::Connecting;
                break;
            }
            // Takes no more than the file still lacks; what follows is the end byte and must not
            // be written. With 100 of 120 bytes done and 50 at hand, 20 are written.
            const size_t count = size_t(std::min<uint64_t>(uint64_t(end - at), transfer->filesize - transfer->filedone));
            if (!WriteAll(transfer->localhandle.Get(), at, count)) {
                LocalFailure(transfer, transfer->partfinal);
                return;
            }
            at += count;
            transfer->filedone += count;
            transfer->totaldone += count;
            if (transfer->filedone == transfer->filesize && !EndOfData(transfer))
                return;
            break;
        }
        case SCPState::FileDone: {
            // The source's own verdict on the file it sent.
            const uint8_t verdict = *at++;
            if (verdict == 0) {
                // Only now is the file whole: it takes its name.
                if (!FinishPart(transfer)) {
                    LocalFailure(transfer, transfer->partfinal);
                    return;
                }
                // Answered after the rename, so the source is not told that a file was taken
                // before it has its name.
                Send(transfer, QByteArray(1, '\0'));
                transfer->entryname.clear();
                transfer->filedone = 0;
                transfer->state = SCPState::Connecting;
                // Inside a folder more entries or its "E" are still to come, so just a file at the
                // top completes the exchange.
                transfer->exchangecomplete = transfer->depth == 0;
            } else if (verdict == 1 || verdict == 2) {
                // The byte opens an error line: it is put back as the line's first byte, so that
                // DownloadLine recognises it once the text has been read.
                transfer->linebuf = QByteArray(1, char(verdict));
                transfer->state = SCPState::ReadingHeader;
            } else {
                // Only 0, 1 and 2 mean something here; the byte itself may
                // be any control character, so it is told as a number.
                EndTransfer(transfer, SCPState::ServerError,
                            QStringLiteral("The server ended the data of '") + transfer->entryname.left(MaxShownText) +
                                QStringLiteral("' with an unknown answer (byte %1)").arg(verdict));
            }
            break;
        }
        case SCPState::SkippingLine: {
            const uint8_t *lf = static_cast<const uint8_t *>(std::memchr(at, '\n', size_t(end - at)));
            at = lf ? lf + 1 : end;
            if (lf)
                transfer->state = SCPState::Connecting;
            break;
        }
        case SCPState::ReadingHeader:
        case SCPState::ReadingSize: {
            const uint8_t *lf = static_cast<const uint8_t *>(std::memchr(at, '\n', size_t(end - at)));
            const uint8_t *stop = lf ? lf : end;
            transfer->linebuf.append(reinterpret_cast<const char *>(at), qsizetype(stop - at));
            at = lf ? lf + 1 : end;
            // Bounds what a server that sends no line feed can make us store.
            if (transfer->linebuf.size() > MaxLine) {
                Refused(transfer, transfer->linebuf);
                return;
            }
            if (lf)
                DownloadLine(transfer);
            break;
        }
        default: {
            // At the start of a line: a shell's or a log-in's message is
            // skipped, anything else is read as a whole line first.
            if (*at >= 'a' && *at <= 'z') {
                // Neither branch moves `at`, so the new state reads this byte again as the first
                // of its line. Headers start with a capital and error lines with 1 or 2, so
                // skipping lines with a small first letter loses none of them.
                transfer->state = SCPState::SkippingLine;
            } else {
                transfer->linebuf.clear();
                transfer->state = SCPState::ReadingHeader;
            }
            break;
        }
        }
    }
}

void SCPHandler::DownloadLine(scptransfer *transfer)
{
    // A copy, because linebuf is cleared here and again by EndTransfer, while the line is still
    // needed for messages.
    const QByteArray line = transfer->linebuf;
    transfer->linebuf.clear();
    transfer->state = SCPState::Connecting;
    transfer->rowchanged = true;
    if (!line.isEmpty() && (line[0] == '\1' || line[0] == '\2')) {
        EndTransfer(transfer, SCPState::ServerError, ErrorText(line, transfer->profile));
        return;
    }
    if (line == "E") {
        // An "E" with no folder open would take the depth below zero.
        if (transfer->depth == 0) {
            Refused(transfer, line);
            return;
        }
        --transfer->depth;
        DropLastLevel(transfer->subdir);
        transfer->exchangecomplete = transfer->depth == 0;
        return;
    }
    SCPHeader header;
    if (!ParseSCPHeader(line, header)) {
        Refused(transfer, line);
        return;
    }
    const QString name = FromCString(header.name, transfer->profile);
    const QString local = EscapeLocalName(name);
    // Each name must be one plain level below the current folder; a slash or ".." would lead the
    // write out of it.
    if (local.isEmpty() || local == QLatin1String(".") || local == QLatin1String("..") ||
        local.contains(QLatin1Char('/'))) {
        NameRefused(transfer, name);
        return;
    }
    if (transfer->depth == 0) {
        // The source names exactly what was asked for, once; it never picks
        // other local names.
        QString asked = transfer->remotename;
        // Reduces the requested path to its last part, so "/srv/docs/" asks for "docs". The
        // comparison uses the name before escaping, as the server spells it.
        while (asked.size() > 1 && asked.endsWith(QLatin1Char('/')))
            asked.chop(1);
        asked = asked.mid(asked.lastIndexOf(QLatin1Char('/')) + 1);
        if (transfer->topseen || name != asked) {
            NameRefused(transfer, name);
            return;
        }
        // What is opened and watched afterwards is what is written now.
        transfer->localfile = transfer->localbase + local;
        // Keeps the folder part of watchname and replaces the name, so "TMP1.$$$/x" becomes
        // "TMP1.$$$/" plus the escaped name.
        const qsizetype cut = transfer->watchname.lastIndexOf(QLatin1Char('/'));
        transfer->watchname = transfer->watchname.left(cut + 1) + local;
    }
    transfer->topseen = true;
    transfer->filesize = header.folder ? 0 : header.size;
    // The total grows as headers arrive; for a folder it covers just the files announced so far.
    transfer->totalsize += transfer->filesize;
    transfer->filestart = time(nullptr);
    transfer->entryname = name;
    const QString path = transfer->localbase + transfer->subdir + local;
    if (header.folder) {
        transfer->isfolder = true;
        struct stat info {};
        // The owner's bits are added so that entries can be written into a folder sent as, say,
        // 0555. A folder that is already there is used, and the new entries join its contents.
        if (::mkdir(LocalPath(path).constData(), mode_t((header.mode & 0777) | 0700)) != 0 &&
            !(errno == EEXIST && IsFolderEntry(path, info))) {
            LocalFailure(transfer, path);
            return;
        }
        transfer->subdir += local + QLatin1Char('/');
        ++transfer->depth;
        transfer->isfolder = false;
        transfer->entryname.clear();
        // Two answers at once: one for this header and one ahead of time for the folder's "E",
        // which is taken above without sending anything. The source can thus go on without waiting
        // a round trip.
        Send(transfer, QByteArray(2, '\0'));
        return;
    }
    transfer->filemode = header.mode;
    // Execute and special bits are dropped and the owner may read and write: 0755 becomes 0644,
    // before the umask. The file is opened before the zero below is sent, since that zero asks for
    // the data.
    if (!OpenPart(transfer, path, (header.mode & 0666) | 0600)) {
        LocalFailure(transfer, path);
        return;
    }
    ++transfer->filesopened;
    transfer->filedone = 0;
    transfer->state = SCPState::Transferring;
    Send(transfer, QByteArray(1, '\0'));
    // With no data to wait for, the empty file is closed now and the next byte is read as its end
    // byte.
    if (transfer->filesize == 0)
        EndOfData(transfer);
}

bool SCPHandler::EndOfData(scptransfer *transfer)
{
    // The file keeps its temporary name until the source's end byte says
    // that it sent it whole.
    if (::fchmod(transfer->localhandle.Get(), mode_t(transfer->partmode)) != 0 || !CloseNoted(transfer)) {
        // Reached also when the close fails, as some file systems report a failed write only then.
        // The part file is deleted.
        LocalFailure(transfer, transfer->partfinal);
        return false;
    }
    transfer->state = SCPState::FileDone;
    return true;
}

// ---------------------------------------------------------------- upload

void SCPHandler::UploadAnswers(scptransfer *transfer, const uint8_t *data, size_t length)
{
    for (size_t i = 0; i < length && !IsFinalState(transfer->state); ++i) {
        const uint8_t byte = data[i];
        // A non-empty linebuf means an error line is being collected, up to its line feed or
        // MaxLine bytes. Either way it ends the upload.
        if (!transfer->linebuf.isEmpty()) {
            if (byte == '\n' || transfer->linebuf.size() >= MaxLine) {
                EndTransfer(transfer, SCPState::ServerError, ErrorText(transfer->linebuf, transfer->profile));
                return;
            }
            transfer->linebuf.append(char(byte));
            continue;
        }
        if (byte == 1 || byte == 2) {
            // Closing the file stops the data, and SCPTransferInput hands out nothing while
            // linebuf holds the started error line.
            CloseLocalFile(transfer);
            transfer->linebuf = QByteArray(1, char(byte));
            continue;
        }
        if (byte != 0)
            continue;
        // Zeros are counted against acksexpected. For a single file: the greeting makes 1 and the
        // header goes out, raising the expected count to 3; the answers to the header and to the
        // end byte make 2 and 3.
        ++transfer->acksreceived;
        if (transfer->acksreceived == 1) {
            SendUploadHeader(transfer, transfer->remotename);
        } else if (transfer->acksreceived == transfer->acksexpected && !transfer->headerpending &&
                   !transfer->searchstack.empty() && !transfer->searchstack.back().entry.isEmpty()) {
            // The folder walk left an entry whose header had to wait for answers; the last of them
            // is in, so it goes out now.
            const QString entry = transfer->searchstack.back().entry;
            SendUploadHeader(transfer, entry);
        }
    }
    if (transfer->state < SCPState::Transferring)
        transfer->state = SCPState::Transferring;
}

bool SCPHandler::OpenUploadFile(scptransfer *transfer, const QString &path)
{
    // Regular files only: a pipe or a device would block this thread.
    SCPLocalFile file(::open(LocalPath(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    // O_NONBLOCK lets the open of a pipe return at once so that it can be refused here; the flag
    // is then cleared for ordinary reads. Checking the descriptor rather than the path judges the
    // very file that will be read.
    if (!file.IsOpen() || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::fcntl(file.Get(), F_SETFL, 0) != 0)
        return false;
    posix_fadvise(file.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    transfer->localhandle = std::move(file);
    transfer->uploadpath = path;
    // The size is fixed here, as the header announces it: bytes added to the file later are not
    // sent, and a file that became shorter fails in ReadAll.
    transfer->filesize = uint64_t(info.st_size);
    transfer->entrymode = uint32_t(info.st_mode);
    return true;
}

void SCPHandler::SendUploadHeader(scptransfer *transfer, const QString &name)
{
    // With answers outstanding nothing is sent and nothing is lost: the entry stays in the search,
    // and UploadAnswers calls again when the counts meet.
    if (transfer->acksreceived != transfer->acksexpected || IsFinalState(transfer->state))
        return;
    // For the first header the name is the remote path, so a single local file is looked up in
    // localbase under the last part of that path. Entries of a walk have no slash and pass
    // unchanged.
    const QString local = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    // A line feed in a name would end the header early, and the rest would
    // be read as a header of our choosing.
    if (local.contains(QLatin1Char('\n'))) {
        // The file itself is fine: what fails is saying its name.
        const QString path = transfer->localbase + transfer->subdir + (transfer->isfolder ? QString() : local);
        QString shown = path.left(MaxShownText);
        shown.replace(QLatin1Char('\n'), QLatin1String("\\n"));
        transfer->localreason =
            QStringLiteral("Can't send '") + shown + QStringLiteral("': SCP cannot carry a line feed in a name");
        LocalFailure(transfer, path);
        return;
    }
    // Only the header gets the unescaped name; the file is opened under its escaped one. "a%3Ab"
    // on disk is sent as "a:b".
    const QString remote = UnescapeLocalName(local);
    QByteArray header;
    if (transfer->isfolder) {
        const QString folder = transfer->localbase + transfer->subdir;
        struct stat info {};
        if (!IsFolderEntry(folder, info)) {
            LocalFailure(transfer, folder);
            return;
        }
        // Group and others get no write permission: a 0775 folder is sent as "D0755 0 name". The
        // zero size is a filler, as a folder has none.
        header = QByteArray("D") + QByteArray::number(0755 & info.st_mode, 8).rightJustified(4, '0') + " 0 ";
        ++transfer->acksexpected;
    } else {
        ++transfer->filesopened;
        transfer->filestart = time(nullptr);
        if (!OpenUploadFile(transfer, transfer->localbase + transfer->subdir + local)) {
            LocalFailure(transfer, transfer->localbase + transfer->subdir + local);
            return;
        }
        header = QByteArray("C") + QByteArray::number(0644 & transfer->entrymode, 8).rightJustified(4, '0') + ' ' +
                 QByteArray::number(qulonglong(transfer->filesize)) + ' ';
        transfer->totalsize += transfer->filesize;
        transfer->filedone = 0;
        transfer->state = SCPState::Transferring;
        // One answer for the header and one for the end byte. The data itself does not wait for
        // the first of them.
        transfer->acksexpected += 2;
    }
    Send(transfer, header + ToCString(remote, transfer->profile) + '\n');
    transfer->filestart = time(nullptr);
    // Marks the current entry's header as sent. Otherwise the answer to the file's end byte would
    // make the counts meet and UploadAnswers would send the same header again.
    transfer->headerpending = true;
    if (!transfer->isfolder)
        return;

    const QString folder = transfer->localbase + transfer->subdir;
    SCPFolderSearch search;
    struct stat info {};
    search.handle.reset(::opendir(LocalPath(folder).constData()));
    if (!search.handle || ::fstat(dirfd(search.handle.get()), &info) != 0) {
        LocalFailure(transfer, folder);
        return;
    }
    // The identity of the open folder, kept so that NextUploadEntry can recognise a link leading
    // back to it.
    search.device = info.st_dev;
    search.inode = info.st_ino;
    transfer->searchstack.push_back(std::move(search));
    transfer->headerpending = false;
    transfer->state = SCPState::Transferring;
    // Picks the first entry now, but its header waits for the answer to this folder's. An empty
    // folder gets its "E" at once.
    NextUploadEntry(transfer, false);
}

namespace {

// Moves the search to its next entry; false when it has none left.
bool NextEntry(SCPFolderSearch &search)
{
    search.entry.clear();
    while (dirent *entry = ::readdir(search.handle.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        search.entry = QFile::decodeName(entry->d_name);
        return true;
    }
    return false;
}

} // namespace

// Brings the walk to its next entry and tries to send its header. `ended` says that the innermost
// search was already moved and found empty. Returns true when the whole walk is over, false when
// an entry is sent, waiting or failed.
bool SCPHandler::NextUploadEntry(scptransfer *transfer, bool ended)
{
    for (;;) {
        if (transfer->searchstack.empty())
            return true;
        SCPFolderSearch &search = transfer->searchstack.back();
        if (search.entry.isEmpty() && !ended)
            ended = !NextEntry(search);
        if (ended) {
            Send(transfer, QByteArray("E\n"));
            ++transfer->acksexpected;
            transfer->searchstack.pop_back();
            // The top folder is part of localbase and added no level, so for it subdir is already
            // empty and stays so.
            DropLastLevel(transfer->subdir);
            if (transfer->searchstack.empty())
                return true;
            // The parent still stands on the folder just closed, so it moves on before the loop
            // looks at it.
            ended = !NextEntry(transfer->searchstack.back());
            transfer->headerpending = false;
            continue;
        }
        const QString path = transfer->localbase + transfer->subdir + search.entry;
        struct stat info {};
        transfer->isfolder = IsFolderEntry(path, info);
        if (transfer->isfolder) {
            // A link back to a folder being walked would never end.
            const bool loop = std::any_of(transfer->searchstack.begin(), transfer->searchstack.end(),
                                          [&info](const SCPFolderSearch &open) {
                                              return open.device == info.st_dev && open.inode == info.st_ino;
                                          });
            // A looping link is passed over silently and the walk goes on with the next entry of
            // the same folder.
            if (loop) {
                ended = !NextEntry(search);
                continue;
            }
            transfer->subdir += search.entry + QLatin1Char('/');
        }
        // The search may move in memory while the header is sent.
        const QString entry = search.entry;
        SendUploadHeader(transfer, entry);
        return false;
    }
}

// Asked by the connection for upload bytes: `length` comes in as the room and goes out as the
// bytes given. `buffer` is made with new[] and passes to the caller. `done` means nothing will
// follow, `more` that another call is worthwhile at once; false reports a local failure. Zero
// bytes without `done` means waiting for the server.
bool SCPHandler::SCPTransferInput(SSHProtocol *protocol, int &length, bool &done, bool &more, uint8_t *&buffer)
{
    buffer = nullptr;
    done = false;
    more = false;
    const int asked = length;
    length = 0;
    scptransfer *transfer = FindTransfer(protocol);
    if (!transfer || transfer->download || transfer->uploadfinished) {
        if (transfer)
            transfer->uploadfinished = true;
        done = true;
        return true;
    }
    if (transfer->state <= SCPState::FileDone || !transfer->linebuf.isEmpty())
        return true;
    if (!transfer->localhandle.IsOpen()) {
        // The next file or folder is begun only after the server has answered everything sent so
        // far.
        if (transfer->acksreceived != transfer->acksexpected)
            return true;
        if (transfer->searchstack.empty()) {
            done = true;
        } else {
            transfer->state = SCPState::Connecting;
            SCPFolderSearch &search = transfer->searchstack.back();
            const bool ended = !NextEntry(search);
            transfer->headerpending = false;
            done = NextUploadEntry(transfer, ended);
            if (IsFinalState(transfer->state)) {
                done = true;
                return false;
            }
        }
        if (done) {
            transfer->uploadfinished = true;
            // Undoes the Connecting set before the last step of the walk.
            transfer->state = SCPState::Transferring;
            return true;
        }
        // The next entry is a folder, or its header still waits for answers; there is no data to
        // give yet.
        if (!transfer->localhandle.IsOpen())
            return true;
    }
    // The source's end byte goes out with the file's last bytes, within what
    // the connection takes.
    const uint64_t left = transfer->filesize - transfer->filedone;
    const uint64_t room = uint64_t(std::clamp(asked, 0, MaxPiece));
    if (room == 0)
        return true;
    // Strictly less, to leave room for the end byte. With 10 bytes left, a room of 11 takes them
    // and the zero; a room of 10 takes the data alone, and the next call sends just the zero. An
    // empty file gives one zero byte.
    const bool last = left < room;
    const size_t count = size_t(last ? left : room);
    auto *piece = new uint8_t[count + (last ? 1 : 0)];
    if (!ReadAll(transfer->localhandle.Get(), piece, count)) {
        delete[] piece;
        transfer->uploadfinished = true;
        done = true;
        LocalFailure(transfer, transfer->uploadpath);
        return false;
    }
    transfer->filedone += count;
    transfer->totaldone += count;
    if (last) {
        piece[count] = 0;
        CloseLocalFile(transfer);
        // While answers are due the next call would return nothing, so the connection is not urged
        // to ask again.
        more = transfer->acksreceived == transfer->acksexpected;
    } else {
        more = true;
    }
    buffer = piece;
    length = int(count + (last ? 1 : 0));
    return true;
}
